#pragma once
/// The processes the runner lookup asks: `cargo -V`, cargo's own reading of
/// its configuration (`config get`: the values, and the file each came
/// from) and rustc. Each runs as one step of a call, under the call's budget
/// and cancel flag; the first of them can start ahead of the call's build,
/// to run beside it.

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

/// The steps a call's timeout answer names.
inline constexpr std::string_view kConfigStep = "configuration query";
inline constexpr std::string_view kVersionStep = "cargo version query";
inline constexpr std::string_view kRustcStep = "rustc query";

/// `rustc -vV`, which names the host.
inline const std::vector<std::string> kRustcVersionArgs = {"-vV"};
/// The two forms of cargo's `config get`: the values as JSON, and, as
/// `--format json` refuses `--show-origin`, their origins as TOML.
inline const std::vector<std::string> kValuesForm = {"--format", "json"};
inline const std::vector<std::string> kOriginsForm = {"--show-origin"};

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

/// Whether `env` holds a `CARGO_UNSTABLE_*` variable.
bool has_unstable_variables(const ChildEnv& env);

/// cargo's own working directory for a run in `cwd`: absolute, with no
/// links; the server's own when none is given.
Result<std::string> physical_cwd(const std::optional<std::string>& cwd);

/// The rustc of `RUSTC`, else from PATH: the one cargo runs unless its
/// configuration names another.
std::string rustc_before_settings(const ChildEnv& env);

/// `rustc` run with `args` as cargo would run it.
ChildCommand rustc_command(const std::string& cwd, const ChildEnv& env,
                           const std::optional<std::string>& toolchain,
                           const std::vector<std::string>& args, const std::string& rustc);

/// `cargo [+toolchain] -Zunstable-options config get` in `form`, with the
/// cargo the server runs, `cargo` (see `config_query_env`). RUSTC_BOOTSTRAP=1
/// lets a stable cargo answer the unstable query; only this process sees it.
ChildCommand config_command(const std::string& cwd, const ChildEnv& env,
                            const std::optional<std::string>& toolchain,
                            const std::vector<std::string>& form,
                            const std::optional<CargoVersion>& cargo);

/// Logs a cargo query as every cargo run is logged.
void log_cargo_query(const ChildCommand& command);

/// Runs `command` now as `step`, under the call's budget: its standard
/// output, or why there is none (from a failed run, its own message from
/// its first `error:` line on, when it has one).
Result<std::string> run_probe_step(ChildCommand command, const StepBudget& budget,
                                   std::string_view step);

/// Finishes `probe` when it was started early, else runs `command` now.
Result<std::string> finish_probe(std::optional<StartedProbe>& probe, ChildCommand command,
                                 const StepBudget& budget, std::string_view step);

/// The cargo in use; none when `cargo -V` does not say. Fails only when the
/// call's time runs out or it is cancelled.
Result<std::optional<CargoVersion>> cargo_version(const std::string& cwd, const ChildEnv& env,
                                                  const std::optional<std::string>& toolchain,
                                                  RunnerProbes::Started& probes,
                                                  const StepBudget& budget);

}  // namespace tarnwick
