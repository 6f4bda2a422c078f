/*
 * Works out, for each target cargo would build for, the user's own runner and where tarnwick's
 * runner must be named so that cargo takes it. find_target_runners asks cargo for its version and
 * settings and gathers them, with the environment and probes, into one CargoView. It resolves
 * rustc before anything that may run it, then picks the targets: the selection's, else
 * build.target and CARGO_BUILD_TARGET, else the host. For each distinct target it resolves the
 * user's runner (variable, named table, then cfg table) and the slot runner_slot chooses. The view
 * is passed mutably so that host_triple can cache the host once found.
 */
#include "test_runner/target_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "base/quoted.h"
#include "base/text_lines.h"
#include "test_runner/cargo_config.h"
#include "test_runner/cargo_settings.h"
#include "test_runner/runner_slot.h"
#include "test_runner/target_cfg.h"

namespace tarnwick {
namespace {

const ConfigKey kBuildTarget = {"build", "target"};

// Answers from view.host once set, so rustc is asked for the host at most once per view. Otherwise
// it reads the `host: ` line of `rustc -vV`, e.g. `host: x86_64-unknown-linux-gnu` gives
// `x86_64-unknown-linux-gnu`, trimmed.
Result<std::string> host_triple(CargoView& view) {
  if (view.host) return *view.host;
  // The probe started early asked the rustc of RUSTC or PATH.
  if (view.rustc != rustc_before_settings(view.env)) view.probes.host.reset();
  // With the early answer dropped, the probe is finished with the rustc the settings name, so the
  // host matches the compiler cargo will use.
  auto version =
      finish_probe(view.probes.host,
                   rustc_command(view.cwd, view.env, view.toolchain, kRustcVersionArgs, view.rustc),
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
  // A plain triple serves both as the name and as rustc's `--target` argument.
  if (!value.ends_with(".json")) return Target{value, value};
  std::string path = absolute_in(root, value);
  // For `/w/specs/my-target.json` the name is `my-target` (the stem, ".json" being 5 chars) and
  // rustc is given the absolute path.
  std::string file = path.substr(path.rfind('/') + 1);
  return Target{file.substr(0, file.size() - 5), path};
}

/// Element `index` of build.target as a target, a relative file's path
/// starting where cargo starts it.
Result<Target> configured_target(CargoView& view, const std::string& value, size_t index) {
  std::string root = view.cwd;
  // A relative JSON file is resolved against the root that belongs to the config file which set
  // element `index`, not against the current directory.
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
  // With a list in the files, the variable is split at white space and appended, e.g. files ["a",
  // "b"] and variable "c d" give a, b, c, d. A string setting is replaced by the whole variable as
  // one target.
  if (*setting && std::holds_alternative<std::vector<std::string>>(**setting)) {
    from_files = std::get<std::vector<std::string>>(**setting);
    from_variable = split_white_space(variable.value_or(""));
  } else if (variable) {
    from_variable = {*variable};
  } else if (*setting) {
    from_files = {std::get<std::string>(**setting)};
  }
  std::vector<Target> targets;
  // File targets keep their index, which configured_target needs to find each one's root; variable
  // targets come after them.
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
  // Only an empty selection falls back to configuration, and only an empty configuration falls
  // back to the host.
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
  // Duplicates are removed by name, keeping the first. Two JSON files with the same stem in
  // different directories are therefore one target, the first one's path winning.
  std::vector<Target> distinct;
  for (Target& target : targets) {
    if (target.name.empty()) return make_error("cargo's build target is empty");
    auto same = [&](const Target& seen) { return seen.name == target.name; };
    if (std::none_of(distinct.begin(), distinct.end(), same)) distinct.push_back(std::move(target));
  }
  return distinct;
}

// Fails for a runner with no words. `where` names the setting or variable in the message.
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
  // Only the program word is resolved; the words after it pass to the runner unchanged.
  auto program = program_from_setting(view, runner_key(table), runner->front());
  if (!program) return program.error();
  runner->front() = std::move(*program);
  return runner;
}

/// The one `target.'cfg(...)'.runner` whose expression holds for the target.
Result<std::vector<std::string>> cfg_runner(const CargoView& view, const Target& target) {
  auto table = cfg_runner_table(view, target);
  if (!table) return table.error();
  // No matching cfg table means the target has no user runner: an empty list, not an error.
  if (!*table) return std::vector<std::string>{};
  auto words = view.settings.words(runner_key(**table));
  if (!words) return words.error();
  return configured_runner(view, **table, **words);
}

/// Whether `cargo` takes the files' runner over a runner variable of no
/// words: before it replaced a runner from one place by one from another,
/// cargo put the two together, and the files' runner stood. An unknown
/// cargo may be newer, and refuse the variable.
bool blank_variable_yields(const std::optional<CargoVersion>& cargo, const std::string& value) {
  // For example, an older cargo with the variable "  " takes the files' runner. A newer or unknown
  // one uses the variable and so fails on it.
  return cargo && !cargo->at_least(kRunnerListsReplaced) && split_white_space(value).empty();
}

/// The variable, else `target.<name>.runner`, else a matching cfg runner.
Result<std::vector<std::string>> user_runner(const CargoView& view, const Target& target,
                                             const TargetRunner& runner) {
  const bool variable =
      runner.variable_value && !blank_variable_yields(view.cargo, *runner.variable_value);
  if (variable) {
    auto words = runner_words(*runner.variable_value, runner.variable);
    if (!words) return words.error();
    words->front() = program_from_variable(view, words->front());
    return words;
  }
  auto named = view.settings.words(runner_key(target.name));
  if (!named) return named.error();
  if (*named) return configured_runner(view, target.name, **named);
  // cargo refuses a variable of no words where its files set no runner.
  if (runner.variable_value) return runner_words(*runner.variable_value, runner.variable);
  return cfg_runner(view, target);
}

}  // namespace

std::string runner_variable(std::string_view triple) { return target_variable(triple, "RUNNER"); }

Result<std::vector<TargetRunner>> find_target_runners(
    const std::optional<std::string>& cwd, const ChildEnv& env,
    const std::optional<std::string>& toolchain, const std::vector<std::string>& selection_targets,
    const StepBudget& budget, RunnerProbes* early) {
  auto dir = physical_cwd(cwd);
  if (!dir) return dir.error();
  RunnerProbes::Started own;
  // Probes started early by the caller are finished here; without them a local set is started.
  RunnerProbes::Started& probes = early ? early->started() : own;
  auto cargo = cargo_version(*dir, env, toolchain, probes, budget);
  if (!cargo) return cargo.error();
  auto settings = ask_cargo_settings(*dir, env, toolchain, *cargo, probes, budget);
  if (!settings) return settings.error();
  // The host starts unknown. rustc is set to "rustc" only until configured_rustc resolves it,
  // which must happen before find_targets because both the host and cfg lookups run rustc through
  // view.rustc.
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
    // The variable's value is read from the child environment given, not from this process's.
    runner.variable_value = env_value(env, runner.variable);
    runner.env_entry = view.settings.env_entry(runner.variable);
    auto user = user_runner(view, target, runner);
    if (!user) return user.error();
    runner.user_runner = std::move(*user);
    // The named table is read again in its raw form: runner_slot needs to know whether it is a
    // string or a list, not the resolved runner.
    auto configured = view.settings.words(runner_key(target.name));
    if (!configured) return configured.error();
    runner.slot = runner_slot(runner, *configured, *cargo);
    runners.push_back(std::move(runner));
  }
  return runners;
}

}  // namespace tarnwick
