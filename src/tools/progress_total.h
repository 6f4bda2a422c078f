#pragma once
/// The number of packages in a call's dependency graph, told once to the
/// progress display so it can show how far a build has come.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "exec/run_types.h"
#include "tools/flags.h"

namespace tarnwick {

/// The package count of `cargo metadata` output: the length of
/// /resolve/nodes, else of "packages"; nothing when the text is not one JSON
/// document or the count does not fit 32 bits.
std::optional<uint32_t> progress_total_from_metadata(std::string_view stdout_text);

/// cargo counts at once; the limit is for one that hangs. Without it, a call
/// with no time limit of its own would wait for ever for a number only the
/// progress display uses.
inline const Duration kProgressCountLimit = Duration::from_secs(120);

/// Without `sink`, does nothing. Otherwise counts the packages (once per
/// working directory, toolchain selector, manifest path and lock switches,
/// for the whole process) and writes
/// {"reason":"x-tarnwick-progress-total","total_units":N} into the sink. The
/// counting run carries the call's own manifest and lock flags, so it never
/// rewrites Cargo.lock or goes online where the call would not. It runs
/// under the call's `deadline` and cancel flag, with its output bounded.
/// Never fails; a failed count writes nothing, and a count cut short by the
/// deadline or a cancellation is not remembered, so the call's own run then
/// answers for the deadline or the cancellation. A count that passes
/// `count_limit` is stopped and remembered as failed, so no later call
/// waits for it again.
void compute_progress_total(const ProgressSink* sink, const std::optional<std::string>& cwd,
                            const std::optional<std::string>& selector,
                            const std::optional<std::string>& manifest_path,
                            const LockSwitches& locks, const Deadline& deadline,
                            Duration count_limit = kProgressCountLimit);

}  // namespace tarnwick
