#pragma once
/// For one tool call: the targets its test binaries are built for, and the
/// runner cargo itself would start each target's binaries with.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exec/step_budget.h"
#include "exec/toolchain.h"
#include "test_runner/cargo_settings.h"
#include "test_runner/runner_probes.h"

namespace tarnwick {

/// The runner cargo would use for the test binaries of one target.
struct TargetRunner {
  /// "x86_64-unknown-linux-gnu", or the stem of a custom target's JSON file.
  std::string triple;
  /// "CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUNNER".
  std::string variable;
  /// The user's runner: program, then its arguments; empty when none. A
  /// program holding a slash is absolute, resolved as cargo resolves it; a
  /// bare name stays bare, to be looked up on PATH when started.
  std::vector<std::string> user_runner;
  /// The value `variable` has in the child environment, if any.
  std::optional<std::string> variable_value;

  /// Where tarnwick's runner is named so that cargo takes it over the
  /// user's: a `--config target.<triple>.runner` setting on cargo's command
  /// line, as a list or, where cargo's files set this runner as one string
  /// (which a list may not replace), as a string; or `variable`, where this
  /// cargo lets the user's variable win over the command line (before 1.93)
  /// or joins a list from its files to the command line's (before 1.86).
  enum class Slot { ConfigList, ConfigString, Variable };
  Slot slot = Slot::Variable;

  /// The entry of cargo's `[env]` table for `variable`, if its files set
  /// one: the processes cargo starts get its value where the entry is
  /// forced or `variable_value` is unset.
  std::optional<CargoSettings::EnvEntry> env_entry = std::nullopt;
};

/// "CARGO_TARGET_" + `triple` upper-cased with "-" and "." as "_" + "_RUNNER".
std::string runner_variable(std::string_view triple);

/// For a cargo run in `cwd` (the server's directory when none) with `env`,
/// the complete child environment (`build_child_env`), the toolchain
/// selector `toolchain` ("+nightly") and the call's own `--target` values:
/// each target the test binaries are built for, with its runner, found as
/// cargo finds them. cargo itself (the one the server runs) is asked for
/// its configuration; rustc (`RUSTC` in `env`, else from PATH) is asked for
/// the host only when nothing names a target or a name is `host-tuple`, and
/// for a target's cfg values (with the rustflags cargo would pass) only when
/// a `cfg(...)` runner is configured. All run under the call's cancel flag.
/// Fails where cargo would refuse (with cargo's own message when cargo
/// refuses its configuration): an empty runner, several `cfg(...)` runners
/// that match. `early`, when given, holds probes started for the same run.
/// Every query runs under `budget`: one that runs out of it fails with the
/// call's timeout naming the query.
Result<std::vector<TargetRunner>> find_target_runners(
    const std::optional<std::string>& cwd, const ChildEnv& env,
    const std::optional<std::string>& toolchain, const std::vector<std::string>& selection_targets,
    const StepBudget& budget, RunnerProbes* early = nullptr);

/// "host-tuple": the target name cargo takes for the host's own.
inline constexpr std::string_view kHostTuple = "host-tuple";

}  // namespace tarnwick
