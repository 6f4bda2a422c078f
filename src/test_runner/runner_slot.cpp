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
