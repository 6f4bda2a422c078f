/*
 * Resolves settings the way the call's cargo would read them. cargo's merged file values come from
 * the `config get` query, reusing a probe started earlier when there is one; origins are fetched
 * with a second query only when a value names a relative path. Programs such as rustc and its
 * wrappers are resolved with environment variables ahead of the files. A relative program from a
 * variable starts at cargo's working directory, while one from a setting starts at the folder
 * above its `.cargo` folder.
 */
#include "test_runner/cargo_config.h"

#include <fmt/format.h>

#include <variant>

#include "base/path_text.h"
#include "base/quoted.h"

namespace tarnwick {
namespace {

/// The failure of the query of cargo's configuration as the call tells it:
/// what failed, cargo's reason, and what it does not hold up. A timeout or
/// a cancellation stays as it is.
Error config_query_failed(Error error) {
  // Only message and I/O errors are rewritten with the explanation; any other kind of error is
  // returned unchanged.
  if (!is_error_kind<MessageError>(error) && !is_error_kind<IoError>(error)) return error;
  return make_error(fmt::format(
      "tarnwick's query of cargo's configuration (which test_filter and bisect use to find "
      "the runner of each target) failed: {}\nPlain cargo_test, without test_filter or bisect, "
      "does not ask it and is not affected.",
      error_text(error)));
}

}  // namespace

std::optional<std::string> env_value(const ChildEnv& env, const std::string& name) {
  auto found = env.find(name);
  if (found == env.end()) return std::nullopt;
  return found->second;
}

std::string absolute_in(const std::string& dir, const std::string& path) {
  // Only a leading slash makes a path absolute: "tools/run" from "/w" gives "/w/tools/run".
  return path.starts_with('/') ? path : join_path(dir, path);
}

std::string target_variable(std::string_view triple, std::string_view setting) {
  std::string variable = "CARGO_TARGET_";
  for (char c : triple) {
    // "x86_64-unknown-linux-gnu" with "RUNNER" gives
    // "CARGO_TARGET_X86_64_UNKNOWN_LINUX_GNU_RUNNER"; only ASCII lower-case letters are shifted,
    // and digits and other characters are kept.
    variable += c == '-' || c == '.' ? '_' : (c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  }
  return fmt::format("{}_{}", variable, setting);
}

ConfigKey runner_key(const std::string& table) { return {"target", table, "runner"}; }

Result<CargoSettings> ask_cargo_settings(const std::string& cwd, const ChildEnv& env,
                                         const std::optional<std::string>& toolchain,
                                         const std::optional<CargoVersion>& cargo,
                                         RunnerProbes::Started& probes, const StepBudget& budget) {
  ChildCommand values_command = config_command(cwd, env, toolchain, kValuesForm, cargo);
  // The query runs here only when no probe started it; its result is stored in `probes`, so a
  // later call reuses it instead of asking cargo again.
  if (!probes.values) {
    log_cargo_query(values_command);
    probes.values = run_probe_step(values_command, budget, kConfigStep);
  }
  if (!*probes.values) return config_query_failed(probes.values->error());
  auto settings = CargoSettings::from_values(**probes.values);
  if (!settings) return config_query_failed(settings.error());
  // Without a relative path no origin is ever read, so the second cargo query is skipped.
  if (!settings->names_relative_paths()) return settings;
  ChildCommand origins_command = config_command(cwd, env, toolchain, kOriginsForm, cargo);
  log_cargo_query(origins_command);
  auto origins = finish_probe(probes.origins, std::move(origins_command), budget, kConfigStep);
  if (!origins) return config_query_failed(origins.error());
  settings->set_origins(std::move(*origins));
  return settings;
}

Result<std::vector<std::string>> list_setting(const CargoView& view, const ConfigKey& key,
                                              const std::string& variable) {
  auto setting = view.settings.words(key);
  if (!setting) return setting.error();
  // A string setting is split at white space and a list is kept as it is; the variable's words
  // follow. For example, "a b" plus " c " gives a, b, c, and an unset variable adds nothing.
  std::vector<std::string> words = *setting ? words_of(**setting) : std::vector<std::string>{};
  for (std::string& word : split_white_space(env_value(view.env, variable).value_or("")))
    words.push_back(std::move(word));
  return words;
}

std::string program_from_variable(const CargoView& view, const std::string& program) {
  // "bin/run" becomes cwd/bin/run, while "run" and "/opt/run" stay as given.
  return is_relative_program(program) ? join_path(view.cwd, program) : program;
}

Result<std::string> program_from_setting(const CargoView& view, const ConfigKey& key,
                                         const std::string& program) {
  if (!is_relative_program(program)) return program;
  // Index 0: the program is the setting's whole string.
  auto root = view.settings.root_of(key, 0, view.cwd);
  if (!root) return root.error();
  return absolute_in(*root, program);
}

Result<std::optional<std::string>> rustc_wrapper(const CargoView& view, const std::string& variable,
                                                 const std::string& setting) {
  std::optional<std::string> value = env_value(view.env, variable);
  // The plain variable wins over its CARGO_BUILD_ form. If either is set, even to an empty value,
  // the files are never read.
  if (!value) value = env_value(view.env, "CARGO_BUILD_" + variable);
  if (value) {
    if (value->empty()) return std::optional<std::string>();
    return std::optional<std::string>(program_from_variable(view, *value));
  }
  const ConfigKey key = {"build", setting};
  auto words = view.settings.words(key);
  if (!words) return words.error();
  // Only a non-empty string setting names a wrapper; a list or an empty string gives none.
  if (!*words || !std::holds_alternative<std::string>(**words) ||
      std::get<std::string>(**words).empty())
    return std::optional<std::string>();
  auto program = program_from_setting(view, key, std::get<std::string>(**words));
  if (!program) return program.error();
  return std::optional<std::string>(std::move(*program));
}

Result<std::string> configured_rustc(const CargoView& view) {
  // RUSTC is used verbatim, unlike CARGO_BUILD_RUSTC, which is resolved against the working
  // directory. An empty value falls through to the next source.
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

}  // namespace tarnwick
