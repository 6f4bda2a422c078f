#pragma once
/// cargo_diagnostic: which cargo and rustc a run would start for a working
/// directory and why, their versions, the toolchain file that applies and
/// the environment variables that steer the choice.

#include "base/duration.h"
#include "base/error.h"
#include "base/json_text.h"

namespace tarnwick {

/// cargo and rustc answer `--version --verbose` at once; the limit is for
/// one that hangs, which would otherwise hold the server for good.
inline const Duration kVersionReportLimit = Duration::from_secs(30);

/// The report as pretty JSON (two-space indentation, keys in byte order, no
/// final line feed). Everything observed is a value of the report, a
/// version query stopped at `version_limit` included; only a failure to
/// serialise it, or the call's cancellation, is an error.
Result<std::string> handle_cargo_diagnostic(const json& arguments,
                                            Duration version_limit = kVersionReportLimit);

/// The nearest "rust-toolchain.toml" or "rust-toolchain" (in that order)
/// that is a regular file, from `start` upwards; nothing when none is found.
std::optional<std::string> find_toolchain_file(const std::string& start);

}  // namespace tarnwick
