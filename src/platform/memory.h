#pragma once
/// How the process takes memory from the system and gives it back.

namespace tarnwick::platform {

/// Makes every large block come straight from the system and go back to it
/// as soon as it is freed. By default the C library raises that size each
/// time a large block is freed, so that the next blocks below it stay in
/// its heaps, counted against the process after they are freed: a long
/// answer's text, grown and copied once, would hold its old room too.
void return_large_blocks_when_freed();

}  // namespace tarnwick::platform
