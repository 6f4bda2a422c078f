#include "test_runner/target_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <variant>

#include "base/call_context.h"
#include "base/path_text.h"
#include "base/quoted.h"
#include "base/text_lines.h"
#include "exec/captured.h"
#include "platform/environment.h"
#include "platform/file_status.h"
#include "test_runner/cargo_settings.h"
#include "test_runner/cargo_version.h"
#include "test_runner/cfg_expr.h"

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

/// The steps a call's timeout answer names.
constexpr std::string_view kConfigStep = "configuration query";
constexpr std::string_view kVersionStep = "cargo version query";
constexpr std::string_view kRustcStep = "rustc query";

const std::vector<std::string> kVersionArgs = {"-vV"};
const std::vector<std::string> kValuesForm = {"--format", "json"};
// `--format json` refuses `--show-origin`, so the origins come as TOML.
const std::vector<std::string> kOriginsForm = {"--show-origin"};
const ConfigKey kBuildTarget = {"build", "target"};

/// What one call's cargo would see.
struct CargoView {
  std::string cwd;  // absolute, no links: cargo's own working directory
  const ChildEnv& env;
  const std::optional<std::string>& toolchain;
  CargoSettings settings;
  RunnerProbes::Started& probes;
  const StepBudget& budget;
  std::optional<std::string> host;    // the host's triple, once asked
  std::string rustc = "rustc";        // as cargo finds it: see `configured_rustc`
  std::optional<CargoVersion> cargo;  // the cargo in use, when it says
};

/// A target as cargo names it, and as rustc's --target takes it.
struct Target {
  std::string name;
  std::string rustc_arg;  // the triple, or the path of its JSON file
};

std::optional<std::string> env_value(const ChildEnv& env, const std::string& name) {
  auto found = env.find(name);
  if (found == env.end()) return std::nullopt;
  return found->second;
}

std::string absolute_in(const std::string& dir, const std::string& path) {
  return path.starts_with('/') ? path : join_path(dir, path);
}

/// "CARGO_TARGET_" + `triple` upper-cased with "-" and "." as "_" + "_" + `setting`.
std::string target_variable(std::string_view triple, std::string_view setting) {
  std::string variable = "CARGO_TARGET_";
  for (char c : triple) {
    variable += c == '-' || c == '.' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  return fmt::format("{}_{}", variable, setting);
}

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

/// The rustc of `RUSTC`, else from PATH: the one cargo runs unless its
/// configuration names another.
std::string rustc_before_settings(const ChildEnv& env) {
  std::optional<std::string> rustc = env_value(env, "RUSTC");
  return rustc && !rustc->empty() ? *rustc : "rustc";
}

/// `rustc` run with `args` as cargo would run it.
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

/// `cargo [+toolchain] -Zunstable-options config get` in `form`, with the
/// cargo the server runs, `cargo` (see `config_query_env`). RUSTC_BOOTSTRAP=1
/// lets a stable cargo answer the unstable query; only this process sees it.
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

std::optional<StartedProbe> start_probe(const ChildCommand& command) {
  auto started = start_call_probe(command);
  if (!started) return std::nullopt;
  return std::move(*started);
}

/// Logs a cargo query as every cargo run is logged.
void log_cargo_query(const ChildCommand& command) {
  ResolvedProgram cargo = resolve_toolchain_program("cargo", "CARGO");
  log_invocation(cargo.path, cargo.source, command.cwd, command.args);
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
  if (!run) return budget.failed(std::move(run).error(), step);
  return probe_answer(std::move(run), command);
}

/// Runs `command` now as `step`, under the call's budget.
Result<std::string> run_probe_step(ChildCommand command, const StepBudget& budget,
                                   std::string_view step) {
  Result<CapturedOutput> run = run_call_probe(command, budget.limit_for(kProbeLimit));
  return step_answer(std::move(run), command, budget, step);
}

/// Finishes `probe` when it was started early, else runs `command` now.
Result<std::string> finish_probe(std::optional<StartedProbe>& probe, ChildCommand command,
                                 const StepBudget& budget, std::string_view step) {
  if (!probe) return run_probe_step(std::move(command), budget, step);
  Result<CapturedOutput> run = probe->finish(budget.limit_for(kProbeLimit));
  probe.reset();
  return step_answer(std::move(run), command, budget, step);
}

/// The failure of the query of cargo's configuration as the call tells it:
/// what failed, cargo's reason, and what it does not hold up. A timeout or
/// a cancellation stays as it is.
Error config_query_failed(Error error) {
  if (!is_error_kind<MessageError>(error) && !is_error_kind<IoError>(error)) return error;
  return make_error(fmt::format(
      "tarnwick's query of cargo's configuration (which test_filter and bisect use to find "
      "the runner of each target) failed: {}\nPlain cargo_test, without test_filter or bisect, "
      "does not ask it and is not affected.",
      error_text(error)));
}

/// cargo's values, and their origins when a value names a relative path.
Result<CargoSettings> ask_cargo_settings(const std::string& cwd, const ChildEnv& env,
                                         const std::optional<std::string>& toolchain,
                                         const std::optional<CargoVersion>& cargo,
                                         RunnerProbes::Started& probes, const StepBudget& budget) {
  ChildCommand values_command = config_command(cwd, env, toolchain, kValuesForm, cargo);
  if (!probes.values) {
    log_cargo_query(values_command);
    probes.values = run_probe_step(values_command, budget, kConfigStep);
  }
  if (!*probes.values) return config_query_failed(probes.values->error());
  auto settings = CargoSettings::from_values(**probes.values);
  if (!settings) return config_query_failed(settings.error());
  if (!settings->names_relative_paths()) return settings;
  ChildCommand origins_command = config_command(cwd, env, toolchain, kOriginsForm, cargo);
  log_cargo_query(origins_command);
  auto origins = finish_probe(probes.origins, std::move(origins_command), budget, kConfigStep);
  if (!origins) return config_query_failed(origins.error());
  settings->set_origins(std::move(*origins));
  return settings;
}

Result<std::string> host_triple(CargoView& view) {
  if (view.host) return *view.host;
  // The probe started early asked the rustc of RUSTC or PATH.
  if (view.rustc != rustc_before_settings(view.env)) view.probes.host.reset();
  auto version = finish_probe(
      view.probes.host, rustc_command(view.cwd, view.env, view.toolchain, kVersionArgs, view.rustc),
      view.budget, kRustcStep);
  if (!version) return version.error();
  for (std::string_view line : split_lines(*version)) {
    if (line.starts_with("host: ")) {
      view.host = std::string(trim(line.substr(6)));
      return *view.host;
    }
  }
  return make_error("`rustc -vV` names no host");
}

/// The target cargo takes `value` for: `host-tuple` is the host; a custom
/// target's JSON file (relative to `root`) is named by its stem.
Result<Target> target_named(CargoView& view, const std::string& value, const std::string& root) {
  if (value == kHostTuple) {
    auto host = host_triple(view);
    if (!host) return host.error();
    return Target{*host, *host};
  }
  if (!value.ends_with(".json")) return Target{value, value};
  std::string path = absolute_in(root, value);
  std::string file = path.substr(path.rfind('/') + 1);
  return Target{file.substr(0, file.size() - 5), path};
}

/// Element `index` of build.target as a target, a relative file's path
/// starting where cargo starts it.
Result<Target> configured_target(CargoView& view, const std::string& value, size_t index) {
  std::string root = view.cwd;
  if (is_relative_target_file(value)) {
    auto from = view.settings.root_of(kBuildTarget, index, view.cwd);
    if (!from) return from.error();
    root = std::move(*from);
  }
  return target_named(view, value, root);
}

/// build.target and CARGO_BUILD_TARGET: the variable over a string, but
/// added to a list, as cargo merges lists.
Result<std::vector<Target>> configured_targets(CargoView& view) {
  std::optional<std::string> variable = env_value(view.env, "CARGO_BUILD_TARGET");
  auto setting = view.settings.words(kBuildTarget);
  if (!setting) return setting.error();
  std::vector<std::string> from_files;
  std::vector<std::string> from_variable;
  if (*setting && std::holds_alternative<std::vector<std::string>>(**setting)) {
    from_files = std::get<std::vector<std::string>>(**setting);
    from_variable = split_white_space(variable.value_or(""));
  } else if (variable) {
    from_variable = {*variable};
  } else if (*setting) {
    from_files = {std::get<std::string>(**setting)};
  }
  std::vector<Target> targets;
  for (size_t i = 0; i < from_files.size(); ++i) {
    auto target = configured_target(view, from_files[i], i);
    if (!target) return target.error();
    targets.push_back(std::move(*target));
  }
  for (const std::string& value : from_variable) {
    auto target = target_named(view, value, view.cwd);
    if (!target) return target.error();
    targets.push_back(std::move(*target));
  }
  return targets;
}

Result<std::vector<Target>> find_targets(CargoView& view,
                                         const std::vector<std::string>& selection_targets) {
  std::vector<Target> targets;
  for (const std::string& value : selection_targets) {
    auto target = target_named(view, value, view.cwd);
    if (!target) return target.error();
    targets.push_back(std::move(*target));
  }
  if (targets.empty()) {
    auto configured = configured_targets(view);
    if (!configured) return configured.error();
    targets = std::move(*configured);
  }
  if (targets.empty()) {
    auto host = target_named(view, std::string(kHostTuple), view.cwd);
    if (!host) return host.error();
    targets.push_back(std::move(*host));
  }
  std::vector<Target> distinct;
  for (Target& target : targets) {
    if (target.name.empty()) return make_error("cargo's build target is empty");
    auto same = [&](const Target& seen) { return seen.name == target.name; };
    if (std::none_of(distinct.begin(), distinct.end(), same)) distinct.push_back(std::move(target));
  }
  return distinct;
}

/// A list setting: the files' words, then those of its variable, as cargo
/// appends them.
Result<std::vector<std::string>> list_setting(const CargoView& view, const ConfigKey& key,
                                              const std::string& variable) {
  auto setting = view.settings.words(key);
  if (!setting) return setting.error();
  std::vector<std::string> words = *setting ? words_of(**setting) : std::vector<std::string>{};
  for (std::string& word : split_white_space(env_value(view.env, variable).value_or("")))
    words.push_back(std::move(word));
  return words;
}

/// The pieces of `text` between the `separator`s.
std::vector<std::string> split_at(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  for (size_t from = 0;;) {
    size_t end = text.find(separator, from);
    pieces.emplace_back(text.substr(from, end == std::string_view::npos ? end : end - from));
    if (end == std::string_view::npos) return pieces;
    from = end + 1;
  }
}

/// RUSTFLAGS as cargo splits it: at spaces, each word trimmed.
std::vector<std::string> split_rustflags(std::string_view text) {
  std::vector<std::string> flags;
  for (const std::string& word : split_at(text, ' ')) {
    if (!trim(word).empty()) flags.emplace_back(trim(word));
  }
  return flags;
}

/// The rustflags cargo passes to `target`'s binaries, in cargo's order:
/// CARGO_ENCODED_RUSTFLAGS, else RUSTFLAGS, else target.<name>.rustflags
/// with those of each `cfg(...)` table that holds under `cfg` (when known),
/// else build.rustflags.
Result<std::vector<std::string>> target_rustflags(const CargoView& view, const Target& target,
                                                  const std::vector<CfgEntry>* cfg) {
  if (auto encoded = env_value(view.env, "CARGO_ENCODED_RUSTFLAGS")) {
    if (encoded->empty()) return std::vector<std::string>{};
    return split_at(*encoded, '\x1f');
  }
  if (auto plain = env_value(view.env, "RUSTFLAGS")) return split_rustflags(*plain);
  auto flags = list_setting(view, {"target", target.name, "rustflags"},
                            target_variable(target.name, "RUSTFLAGS"));
  if (!flags) return flags.error();
  for (const std::string& key : view.settings.tables_setting("target", "rustflags")) {
    if (!cfg || !is_cfg_key(key)) continue;
    Result<bool> holds = cfg_matches(key, *cfg);
    if (!holds || !*holds) continue;
    auto words = view.settings.words({"target", key, "rustflags"});
    if (!words) return words.error();
    for (std::string& word : words_of(**words)) flags->push_back(std::move(word));
  }
  if (!flags->empty()) return flags;
  return list_setting(view, {"build", "rustflags"}, "CARGO_BUILD_RUSTFLAGS");
}

/// A program as cargo takes it from a variable: a path with a slash starts
/// at the working directory; a bare name is left for PATH.
std::string program_from_variable(const CargoView& view, const std::string& program) {
  return is_relative_program(program) ? join_path(view.cwd, program) : program;
}

/// A program as cargo takes it from the setting at `key`: a path with a
/// slash starts at the folder that holds the `.cargo` folder of the file
/// that set it; a bare name is left for PATH.
Result<std::string> program_from_setting(const CargoView& view, const ConfigKey& key,
                                         const std::string& program) {
  if (!is_relative_program(program)) return program;
  auto root = view.settings.root_of(key, 0, view.cwd);
  if (!root) return root.error();
  return absolute_in(*root, program);
}

/// A rustc wrapper: the variable `variable`, else `build.<setting>` (its
/// variable over the files); none when unset or empty.
Result<std::optional<std::string>> rustc_wrapper(const CargoView& view, const std::string& variable,
                                                 const std::string& setting) {
  std::optional<std::string> value = env_value(view.env, variable);
  if (!value) value = env_value(view.env, "CARGO_BUILD_" + variable);
  if (value) {
    if (value->empty()) return std::optional<std::string>();
    return std::optional<std::string>(program_from_variable(view, *value));
  }
  const ConfigKey key = {"build", setting};
  auto words = view.settings.words(key);
  if (!words) return words.error();
  if (!*words || !std::holds_alternative<std::string>(**words) ||
      std::get<std::string>(**words).empty())
    return std::optional<std::string>();
  auto program = program_from_setting(view, key, std::get<std::string>(**words));
  if (!program) return program.error();
  return std::optional<std::string>(std::move(*program));
}

/// The rustc cargo runs: `RUSTC`, else `build.rustc` (its variable over the
/// files), else the one on PATH.
Result<std::string> configured_rustc(const CargoView& view) {
  if (auto rustc = env_value(view.env, "RUSTC"); rustc && !rustc->empty()) return *rustc;
  if (auto variable = env_value(view.env, "CARGO_BUILD_RUSTC"); variable && !variable->empty())
    return program_from_variable(view, *variable);
  const ConfigKey key = {"build", "rustc"};
  auto words = view.settings.words(key);
  if (!words) return words.error();
  if (!*words || !std::holds_alternative<std::string>(**words) ||
      std::get<std::string>(**words).empty())
    return std::string("rustc");
  return program_from_setting(view, key, std::get<std::string>(**words));
}

/// rustc with `args`, started as cargo starts it to learn about a target:
/// through the rustc wrapper, then the workspace wrapper, when set.
Result<std::string> run_wrapped_rustc(const CargoView& view, const std::vector<std::string>& args) {
  ChildCommand command = rustc_command(view.cwd, view.env, view.toolchain, args, view.rustc);
  for (auto [variable, setting] : {std::pair{"RUSTC_WORKSPACE_WRAPPER", "rustc-workspace-wrapper"},
                                   std::pair{"RUSTC_WRAPPER", "rustc-wrapper"}}) {
    auto wrapper = rustc_wrapper(view, variable, setting);
    if (!wrapper) return wrapper.error();
    if (!*wrapper) continue;
    command.args.insert(command.args.begin(), command.program);
    command.program = **wrapper;
  }
  return run_probe_step(std::move(command), view.budget, kRustcStep);
}

Result<std::vector<CfgEntry>> print_cfg(const CargoView& view, const Target& target,
                                        const std::vector<std::string>& rustflags) {
  std::vector<std::string> args = {"--print", "cfg", "--target", target.rustc_arg};
  args.insert(args.end(), rustflags.begin(), rustflags.end());
  auto printed = run_wrapped_rustc(view, args);
  if (!printed) return printed.error();
  return parse_rustc_cfg(*printed);
}

/// The target's cfg as cargo evaluates it: rustc asked with the target's
/// rustflags. Those can themselves hang on the cfg, so, as cargo does from
/// 1.66 on, it is asked once more when they change with it, and that answer
/// holds; an older cargo keeps the first answer.
Result<std::vector<CfgEntry>> target_cfg(const CargoView& view, const Target& target) {
  auto flags = target_rustflags(view, target, nullptr);
  if (!flags) return flags.error();
  auto cfg = print_cfg(view, target, *flags);
  if (!cfg) return cfg.error();
  if (!asks_cfg_again(view.cargo)) return cfg;
  auto again = target_rustflags(view, target, &*cfg);
  if (!again) return again.error();
  if (*again == *flags) return cfg;
  return print_cfg(view, target, *again);
}

ConfigKey runner_key(const std::string& table) { return {"target", table, "runner"}; }

Result<std::vector<std::string>> runner_words(const ConfigWords& words, std::string_view where) {
  std::vector<std::string> runner = words_of(words);
  if (runner.empty()) return make_error(fmt::format("{}: the runner is empty", where));
  return runner;
}

/// `target.<table>.runner`, its program resolved as cargo resolves it.
Result<std::vector<std::string>> configured_runner(const CargoView& view, const std::string& table,
                                                   const ConfigWords& words) {
  auto runner = runner_words(words, fmt::format("target.{}.runner", table));
  if (!runner) return runner.error();
  auto program = program_from_setting(view, runner_key(table), runner->front());
  if (!program) return program.error();
  runner->front() = std::move(*program);
  return runner;
}

/// The one `target.'cfg(...)'.runner` whose expression holds for the target;
/// like cargo, an expression that does not parse matches nothing.
Result<std::vector<std::string>> cfg_runner(const CargoView& view, const Target& target) {
  std::vector<std::string> keys = view.settings.tables_setting("target", "runner");
  std::erase_if(keys, [](const std::string& key) { return !is_cfg_key(key); });
  if (keys.empty()) return std::vector<std::string>{};
  auto cfg = target_cfg(view, target);
  if (!cfg) return cfg.error();
  std::vector<std::string> matches;
  for (const std::string& key : keys) {
    Result<bool> holds = cfg_matches(key, *cfg);
    if (holds && *holds) matches.push_back(key);
  }
  if (matches.empty()) return std::vector<std::string>{};
  if (matches.size() > 1) {
    auto where = [&view](const std::string& key) {
      auto origin = view.settings.origin_of(runner_key(key), 0);
      return origin ? fmt::format("`{}` in {}", key, *origin) : fmt::format("`{}`", key);
    };
    return make_error(fmt::format(
        "several `target.'cfg(..)'.runner` settings match target {}, and cargo refuses to "
        "choose: {} and {}",
        target.name, where(matches[0]), where(matches[1])));
  }
  auto words = view.settings.words(runner_key(matches[0]));
  if (!words) return words.error();
  return configured_runner(view, matches[0], **words);
}

/// The variable, else `target.<name>.runner`, else a matching cfg runner.
Result<std::vector<std::string>> user_runner(const CargoView& view, const Target& target,
                                             const TargetRunner& runner) {
  if (runner.variable_value) {
    auto words = runner_words(*runner.variable_value, runner.variable);
    if (!words) return words.error();
    words->front() = program_from_variable(view, words->front());
    return words;
  }
  auto named = view.settings.words(runner_key(target.name));
  if (!named) return named.error();
  if (*named) return configured_runner(view, target.name, **named);
  return cfg_runner(view, target);
}

/// The cargo in use; none when `cargo -V` does not say. Fails only when the
/// call's time runs out or it is cancelled.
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

/// Where tarnwick's runner goes for `runner`'s target, whose runner cargo's
/// files set as `configured` (if they do), under `cargo` (unknown: as the
/// oldest cargo would need it).
TargetRunner::Slot runner_slot(const TargetRunner& runner,
                               const std::optional<ConfigWords>& configured,
                               const std::optional<CargoVersion>& cargo) {
  using Slot = TargetRunner::Slot;
  if (!cargo) return Slot::Variable;
  if (runner.variable_value && !cargo->at_least(1, 93)) return Slot::Variable;
  if (!configured) return Slot::ConfigList;
  if (std::holds_alternative<std::string>(*configured)) return Slot::ConfigString;
  return cargo->at_least(1, 86) ? Slot::ConfigList : Slot::Variable;
}

}  // namespace

std::string runner_variable(std::string_view triple) { return target_variable(triple, "RUNNER"); }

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
  try {
    starter_ = std::thread(std::move(start));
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
    host = rustc_command(*dir, env, toolchain, kVersionArgs, rustc_before_settings(env));
  // Logged here: the line keeps its place before the build's.
  log_cargo_query(config_command(*dir, env, toolchain, kValuesForm, std::nullopt));
  return RunnerProbes(version_command(*dir, env, toolchain), std::move(host),
                      RunnerProbes::ConfigQuery{*dir, env, toolchain}, budget);
}

bool asks_cfg_again(const std::optional<CargoVersion>& cargo) {
  return !cargo || cargo->at_least(1, 66);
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

Result<std::vector<TargetRunner>> find_target_runners(
    const std::optional<std::string>& cwd, const ChildEnv& env,
    const std::optional<std::string>& toolchain, const std::vector<std::string>& selection_targets,
    const StepBudget& budget, RunnerProbes* early) {
  auto dir = physical_cwd(cwd);
  if (!dir) return dir.error();
  RunnerProbes::Started own;
  RunnerProbes::Started& probes = early ? early->started() : own;
  auto cargo = cargo_version(*dir, env, toolchain, probes, budget);
  if (!cargo) return cargo.error();
  auto settings = ask_cargo_settings(*dir, env, toolchain, *cargo, probes, budget);
  if (!settings) return settings.error();
  CargoView view{*dir,         env,     toolchain, std::move(*settings), probes, budget,
                 std::nullopt, "rustc", *cargo};
  auto rustc = configured_rustc(view);
  if (!rustc) return rustc.error();
  view.rustc = std::move(*rustc);
  auto targets = find_targets(view, selection_targets);
  if (!targets) return targets.error();
  std::vector<TargetRunner> runners;
  for (const Target& target : *targets) {
    TargetRunner runner;
    runner.triple = target.name;
    runner.variable = runner_variable(target.name);
    runner.variable_value = env_value(env, runner.variable);
    auto user = user_runner(view, target, runner);
    if (!user) return user.error();
    runner.user_runner = std::move(*user);
    auto configured = view.settings.words(runner_key(target.name));
    if (!configured) return configured.error();
    runner.slot = runner_slot(runner, *configured, *cargo);
    runners.push_back(std::move(runner));
  }
  return runners;
}

}  // namespace tarnwick
