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
}  // namespace

void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
  // Setting the size fixes it: the library no longer moves it. A library
  // that refuses keeps its default, which costs memory, not correctness.
  (void)::mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes);
#endif
}

}  // namespace tarnwick::platform
