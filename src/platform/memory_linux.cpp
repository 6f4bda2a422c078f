#include <cstdlib>  // the C library's own macros, __GLIBC__ among them

#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwick::platform {

namespace {
/// Blocks from this size on are mapped on their own: far above the size of
/// the many small strings a call makes, below that of the pieces a long
/// output is kept in.
constexpr int kMappedBlockBytes = 256 * 1024;
/// The main thread and a run's readers allocate most; they share these.
constexpr int kHeaps = 2;
}  // namespace

void keep_memory_footprint_low() {
#if defined(__GLIBC__)
  // Setting a value fixes it: the library no longer moves it. A library
  // that refuses keeps its default, which costs memory, not correctness.
  (void)::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
  (void)::mallopt(M_ARENA_MAX, kHeaps);
#endif
}

}  // namespace tarnwick::platform
