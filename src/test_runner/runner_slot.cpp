#include "test_runner/runner_slot.h"

#include <fmt/format.h>

#include <variant>

#include "base/quoted.h"

namespace tarnwick {

TargetRunner::Slot runner_slot(const TargetRunner& runner,
                               const std::optional<ConfigWords>& configured,
                               const std::optional<CargoVersion>& cargo) {
  using Slot = TargetRunner::Slot;
  if (!cargo) return Slot::Variable;
  if (runner.variable_value && !cargo->at_least(kCommandLineRunnerWins)) return Slot::Variable;
  if (!configured) return Slot::ConfigList;
  if (std::holds_alternative<std::string>(*configured)) return Slot::ConfigString;
  return cargo->at_least(kRunnerListsReplaced) ? Slot::ConfigList : Slot::Variable;
}

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{:04X}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

VariableForProcesses variable_for_processes(const TargetRunner& target) {
  const std::optional<CargoSettings::EnvEntry>& entry = target.env_entry;
  const std::optional<std::string>& user = target.variable_value;
  VariableForProcesses given;
  // A forced entry wins over every environment, tarnwick's runner included.
  if (entry && entry->forced) {
    given.put_back = false;
    return given;
  }
  const std::string key = "env." + toml_string(target.variable);
  // Where cargo's files set a table (whose value cargo resolves itself) or
  // nothing, the command line can force the table's value or the user's.
  const bool forceable = (!entry || entry->table) && is_valid_utf8(target.variable);
  if (forceable && !user && entry) {
    given.config_args = {"--config", key + ".force=true"};
    given.put_back = false;
    return given;
  }
  if (forceable && user && is_valid_utf8(*user)) {
    given.config_args = {"--config", key + ".value=" + toml_string(*user),
                         "--config", key + ".force=true",
                         "--config", key + ".relative=false"};
  }
  // The runner puts the value back for the tests all the same. Where cargo
  // cannot be made to give it (a string entry takes no `force`, TOML holds
  // no invalid UTF-8, and nothing unsets a variable), build scripts and
  // rustc see tarnwick's runner.
  if (user)
    given.value = *user;
  else if (entry)
    given.value = entry->value;
  return given;
}

std::optional<std::string> unknown_version_note(const RunnerProbes::Started& probes,
                                                const std::vector<TargetRunner>& targets) {
  if (!probes.version_answer) return std::nullopt;
  const Result<std::string>& answer = *probes.version_answer;
  if (answer && parse_cargo_version(*answer)) return std::nullopt;
  std::string why = answer
                        ? "printed no line `cargo <version>`: " + quoted(first_chars(*answer, 200))
                        : "failed: " + error_text(answer.error());
  std::vector<std::string> variables;
  for (const TargetRunner& target : targets)
    if (target.slot == TargetRunner::Slot::Variable) variables.push_back(target.variable);
  return fmt::format(
      "tarnwick: the version of cargo is unknown (`cargo -V` {}), so tarnwick's test runner was "
      "named as the oldest cargo needs it, in {}, where build scripts and rustc can see it",
      why, fmt::join(variables, ", "));
}

}  // namespace tarnwick
