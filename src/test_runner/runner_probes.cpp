#include "test_runner/runner_probes.h"

#include <fmt/format.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "base/call_context.h"
#include "base/quoted.h"
#include "platform/environment.h"
#include "platform/file_status.h"
#include "test_runner/cargo_settings.h"

namespace tarnwick {
namespace {

/// rustc and cargo answer these at once; the limit is for one that hangs,
/// where the call has no deadline of its own.
const Duration kProbeLimit = Duration::from_secs(120);

/// Whether an entry of a child environment is one of cargo's unstable
/// switches.
bool is_unstable_variable(const ChildEnv::value_type& entry) {
  return entry.first.starts_with("CARGO_UNSTABLE_");
}

std::optional<StartedProbe> start_probe(const ChildCommand& command) {
  auto started = start_call_probe(command);
  if (!started) return std::nullopt;
  return std::move(*started);
}

/// The probe's standard output, or why there is none: from a failed run,
/// its own message (from its first `error:` line on, when it has one).
Result<std::string> probe_answer(Result<CapturedOutput> run, const ChildCommand& command) {
  std::string shown = fmt::format("{} {}", command.program, fmt::join(command.args, " "));
  if (!run) {
    if (!is_error_kind<IoError>(run.error())) return run.error();
    return make_error(fmt::format("cannot run `{}`: {}", shown, error_text(run.error())));
  }
  if (run->exit_code != 0) {
    std::string_view message = run->stderr_text;
    if (!message.starts_with("error:")) {
      size_t error = message.find("\nerror:");
      if (error != std::string_view::npos) message.remove_prefix(error + 1);
    }
    return make_error(
        fmt::format("`{}` failed with exit code {}: {}", shown, run->exit_code, trim(message)));
  }
  return std::move(run->stdout_text);
}

/// The answer of `command`, run as `step` of a call under `budget`.
Result<std::string> step_answer(Result<CapturedOutput> run, const ChildCommand& command,
                                const StepBudget& budget, std::string_view step) {
  if (!run) return budget.failed(std::move(run).error(), step, kProbeLimit);
  return probe_answer(std::move(run), command);
}

/// `cargo [+toolchain] -V`, with the cargo the server runs.
ChildCommand version_command(const std::string& cwd, const ChildEnv& env,
                             const std::optional<std::string>& toolchain) {
  ChildCommand command;
  command.program = resolve_toolchain_program("cargo", "CARGO").path;
  if (toolchain) command.args.push_back(*toolchain);
  command.args.push_back("-V");
  command.env = env;
  command.cwd = cwd;
  return command;
}

}  // namespace

Result<std::string> physical_cwd(const std::optional<std::string>& cwd) {
  if (!cwd || cwd->empty()) {
    std::optional<std::string> here = platform::current_directory();
    if (!here) return make_error("cannot read the server's working directory");
    return *here;
  }
  std::optional<std::string> real = platform::real_path(*cwd);
  if (!real) return make_error(fmt::format("working directory {} does not exist", *cwd));
  return *real;
}

std::string rustc_before_settings(const ChildEnv& env) {
  auto rustc = env.find("RUSTC");
  return rustc != env.end() && !rustc->second.empty() ? rustc->second : "rustc";
}

ChildCommand rustc_command(const std::string& cwd, const ChildEnv& env,
                           const std::optional<std::string>& toolchain,
                           const std::vector<std::string>& args, const std::string& rustc) {
  ChildCommand command;
  command.program = rustc;
  command.args = args;
  command.env = env;
  if (toolchain) {
    std::string_view name = *toolchain;
    if (name.starts_with('+')) name.remove_prefix(1);
    (*command.env)["RUSTUP_TOOLCHAIN"] = std::string(name);
  }
  command.cwd = cwd;
  return command;
}

ChildCommand config_command(const std::string& cwd, const ChildEnv& env,
                            const std::optional<std::string>& toolchain,
                            const std::vector<std::string>& form,
                            const std::optional<CargoVersion>& cargo) {
  ChildCommand command;
  command.program = resolve_toolchain_program("cargo", "CARGO").path;
  if (toolchain) command.args.push_back(*toolchain);
  command.args.insert(command.args.end(), {"-Zunstable-options", "config", "get"});
  command.args.insert(command.args.end(), form.begin(), form.end());
  command.env = config_query_env(env, cargo);
  (*command.env)["RUSTC_BOOTSTRAP"] = "1";
  command.cwd = cwd;
  return command;
}

void log_cargo_query(const ChildCommand& command) {
  ResolvedProgram cargo = resolve_toolchain_program("cargo", "CARGO");
  log_invocation(cargo.path, cargo.source, command.cwd, command.args);
}

Result<std::string> run_probe_step(ChildCommand command, const StepBudget& budget,
                                   std::string_view step) {
  Result<CapturedOutput> run = run_call_probe(command, budget.limit_for(kProbeLimit));
  return step_answer(std::move(run), command, budget, step);
}

Result<std::string> finish_probe(std::optional<StartedProbe>& probe, ChildCommand command,
                                 const StepBudget& budget, std::string_view step) {
  if (!probe) return run_probe_step(std::move(command), budget, step);
  Result<CapturedOutput> run = probe->finish(budget.limit_for(kProbeLimit));
  probe.reset();
  return step_answer(std::move(run), command, budget, step);
}

Result<std::optional<CargoVersion>> cargo_version(const std::string& cwd, const ChildEnv& env,
                                                  const std::optional<std::string>& toolchain,
                                                  RunnerProbes::Started& probes,
                                                  const StepBudget& budget) {
  if (!probes.version_answer)
    probes.version_answer =
        finish_probe(probes.version, version_command(cwd, env, toolchain), budget, kVersionStep);
  const Result<std::string>& printed = *probes.version_answer;
  if (!printed) {
    const Error& error = printed.error();
    if (is_error_kind<PhaseTimeoutError>(error) || is_error_kind<CancelledError>(error))
      return error;
    return std::optional<CargoVersion>();
  }
  return parse_cargo_version(*printed);
}

RunnerProbes::RunnerProbes() : started_(std::make_unique<Started>()) {}

RunnerProbes::RunnerProbes(ChildCommand version, std::optional<ChildCommand> host,
                           ConfigQuery query, StepBudget budget)
    : started_(std::make_unique<Started>()), stop_(make_cancel_flag()) {
  auto start = [started = started_.get(), stop = stop_, version = std::move(version),
                host = std::move(host), query = std::move(query), budget] {
    // The thread's own flag ends its wait for cargo, so that neither the
    // call's end nor its cancellation waits for this thread.
    set_cancel_token(stop);
    std::optional<CargoVersion> cargo;
    if (has_unstable_variables(query.env)) {
      // Which variables the build's cargo reads depends on that cargo.
      started->version_answer = finish_probe(started->version, version, budget, kVersionStep);
      if (*started->version_answer) cargo = parse_cargo_version(**started->version_answer);
    }
    ChildCommand values_query =
        config_command(query.cwd, query.env, query.toolchain, kValuesForm, cargo);
    // The values and then, when a value names a relative path, their
    // origins are the longest chain the launches wait for: both start
    // first, the origins before it is known whether they are needed.
    std::optional<StartedProbe> values_run = start_probe(values_query);
    std::optional<StartedProbe> origins_run =
        start_probe(config_command(query.cwd, query.env, query.toolchain, kOriginsForm, cargo));
    if (!started->version_answer) started->version = start_probe(version);
    if (host) started->host = start_probe(*host);
    if (!values_run) return;
    started->values = step_answer(values_run->finish(budget.limit_for(kProbeLimit)), values_query,
                                  budget, kConfigStep);
    if (!*started->values) return;
    auto settings = CargoSettings::from_values(**started->values);
    // Not needed: dropped here, it is killed.
    if (settings && settings->names_relative_paths()) started->origins = std::move(origins_run);
  };
  // Memory running out on this thread fails the call's query, not the
  // server: an exception that left the thread would end the process.
  auto guarded = [started = started_.get(), start = std::move(start)] {
    try {
      start();
    } catch (const std::bad_alloc&) {
      started->values = Result<std::string>(OutOfMemoryError{});
    }
  };
  try {
    starter_ = std::thread(std::move(guarded));
  } catch (const std::system_error&) {
    // No thread to spare: the queries run when they are needed.
  }
}

RunnerProbes::RunnerProbes(RunnerProbes&&) noexcept = default;

RunnerProbes::~RunnerProbes() {
  if (stop_) stop_->store(true);
  if (starter_.joinable()) starter_.join();
}

RunnerProbes::Started& RunnerProbes::started() {
  if (starter_.joinable()) {
    CancelWakeScope forward([stop = stop_] { stop->store(true); });
    starter_.join();
  }
  return *started_;
}

RunnerProbes start_runner_probes(const std::optional<std::string>& cwd, const ChildEnv& env,
                                 const std::optional<std::string>& toolchain, bool host_needed,
                                 const StepBudget& budget) {
  auto dir = physical_cwd(cwd);
  if (!dir) return RunnerProbes();
  std::optional<ChildCommand> host;
  if (host_needed)
    host = rustc_command(*dir, env, toolchain, kRustcVersionArgs, rustc_before_settings(env));
  // Logged here: the line keeps its place before the build's.
  log_cargo_query(config_command(*dir, env, toolchain, kValuesForm, std::nullopt));
  return RunnerProbes(version_command(*dir, env, toolchain), std::move(host),
                      RunnerProbes::ConfigQuery{*dir, env, toolchain}, budget);
}

ChildEnv config_query_env(ChildEnv env, const std::optional<CargoVersion>& cargo) {
  auto bootstrap = env.find("RUSTC_BOOTSTRAP");
  // cargo takes itself for a nightly under RUSTC_BOOTSTRAP=1 alone.
  bool reads_unstable =
      !cargo || cargo->nightly || (bootstrap != env.end() && bootstrap->second == "1");
  if (reads_unstable) return env;
  std::erase_if(env, is_unstable_variable);
  return env;
}

bool has_unstable_variables(const ChildEnv& env) {
  return std::any_of(env.begin(), env.end(), is_unstable_variable);
}

}  // namespace tarnwick
