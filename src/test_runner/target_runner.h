#pragma once
/// For one tool call: the targets its test binaries are built for, and the
/// runner cargo itself would start each target's binaries with.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/call_context.h"
#include "base/error.h"
#include "exec/captured.h"
#include "exec/step_budget.h"
#include "exec/toolchain.h"
#include "test_runner/cargo_version.h"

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
};

/// "CARGO_TARGET_" + `triple` upper-cased with "-" and "." as "_" + "_RUNNER".
std::string runner_variable(std::string_view triple);

/// The probes `find_target_runners` asks, started ahead of the call's build
/// so that they run beside it. A thread of their own starts them (each
/// start costs the server tens of milliseconds that the build's own start
/// need not wait for): cargo's values and their origins first, as the
/// origins follow the values on the way to the first launch, then the rest.
/// It waits for the values and keeps the origins only when a value names a
/// relative path. Those left unused are killed when it is dropped.
class RunnerProbes {
 public:
  struct Started {
    std::optional<StartedProbe> version;  // `cargo -V`
    /// Its answer, where the query of the values waited for it.
    std::optional<Result<std::string>> version_answer;
    std::optional<StartedProbe> host;  // `rustc -vV`
    /// cargo's values as JSON, or why there are none; missing when the
    /// query could not be started.
    std::optional<Result<std::string>> values;
    /// The file each value came from, when a value needs it.
    std::optional<StartedProbe> origins;
  };

  /// Where and with what the query of cargo's configuration runs.
  struct ConfigQuery {
    std::string cwd;
    ChildEnv env;
    std::optional<std::string> toolchain;
  };

  /// None started.
  RunnerProbes();
  /// Starts `query`'s values and origins, `version` and `host` (when given)
  /// on a thread of its own, each under `budget`. The query waits for
  /// `version` when its environment depends on the cargo in use (see
  /// `config_query_env`).
  RunnerProbes(ChildCommand version, std::optional<ChildCommand> host, ConfigQuery query,
               StepBudget budget);
  RunnerProbes(RunnerProbes&&) noexcept;
  RunnerProbes& operator=(RunnerProbes&&) = delete;
  /// Stops the thread's wait, then kills every probe not finished.
  ~RunnerProbes();

  /// The probes once the thread is done (the call's cancellation ends its
  /// wait); a probe that could not be started is missing.
  Started& started();

 private:
  std::unique_ptr<Started> started_;
  CancelFlag stop_;  // the thread's own cancel flag
  std::thread starter_;
};

/// Starts the probes for a cargo run in `cwd` with `env` and `toolchain`:
/// `rustc -vV` only when `host_needed`. `budget` bounds them all.
RunnerProbes start_runner_probes(const std::optional<std::string>& cwd, const ChildEnv& env,
                                 const std::optional<std::string>& toolchain, bool host_needed,
                                 const StepBudget& budget);

/// The environment of the query of cargo's configuration, which runs with
/// RUSTC_BOOTSTRAP=1: without the `CARGO_UNSTABLE_*` variables where the
/// build's own cargo ignores them (a cargo known not to be a nightly, with
/// no RUSTC_BOOTSTRAP=1 of the user's), as the query's cargo would refuse
/// values that only a nightly checks.
ChildEnv config_query_env(ChildEnv env, const std::optional<CargoVersion>& cargo);

/// Whether `cargo` matches a target's `cfg(...)` runners against rustc's cfg
/// asked again with the `target.'cfg(...)'.rustflags` the first answer
/// selects (1.66 on, and an unknown cargo); an older one keeps the first
/// answer, from the rustflags without them.
bool asks_cfg_again(const std::optional<CargoVersion>& cargo);

/// Whether `env` holds a `CARGO_UNSTABLE_*` variable.
bool has_unstable_variables(const ChildEnv& env);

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
