#pragma once
/// How the process takes memory from the system and gives it back.

namespace tarnwick::platform {

/// Sets the C library's allocator up for a server that holds long texts for
/// a while and then lets them go:
/// - every large block comes straight from the system and goes back to it
///   as soon as it is freed. By default the library raises that size each
///   time a large block is freed, so that the next blocks below it stay in
///   its heaps, counted against the process after they are freed: a long
///   answer's text, grown and copied once, would hold its old room too;
/// - the threads share two heaps. By default each thread that allocates
///   while the others do gets a heap of its own, and each heap keeps 64 MiB
///   of address space for good: a server whose address space is limited
///   (`ulimit -v`) would run out of it after a few calls, with its memory
///   free.
void keep_memory_footprint_low();

}  // namespace tarnwick::platform
