#include "test_runner/runner_slot.h"

#include <variant>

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

}  // namespace tarnwick
