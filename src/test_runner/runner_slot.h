#pragma once
/// Where tarnwick's runner is named for a target so that the cargo in use
/// takes it over the user's own runner.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_runner/cargo_settings.h"
#include "test_runner/cargo_version.h"
#include "test_runner/target_runner.h"

namespace tarnwick {

/// Where tarnwick's runner goes for `runner`'s target, whose runner cargo's
/// files set as `configured` (if they do), under `cargo` (unknown: as the
/// oldest cargo would need it).
TargetRunner::Slot runner_slot(const TargetRunner& runner,
                               const std::optional<ConfigWords>& configured,
                               const std::optional<CargoVersion>& cargo);

/// `text` as a TOML basic string: quoted, with quotes, backslashes and
/// control characters escaped. `text` must be UTF-8.
std::string toml_string(std::string_view text);

/// Where tarnwick's runner is named in `target`'s variable, how the
/// processes cargo starts (build scripts, rustc and, through the runner,
/// the tests) get that variable as plain cargo gives it to them.
struct VariableForProcesses {
  /// `--config` settings of cargo's `[env]` table, forced, so that cargo
  /// gives them that value over tarnwick's runner itself.
  std::vector<std::string> config_args;
  /// Whether tarnwick's runner puts the variable back before it starts a
  /// program (where cargo cannot give the value), and the value (none:
  /// unset).
  bool put_back = true;
  std::optional<std::string> value;
};
VariableForProcesses variable_for_processes(const TargetRunner& target);

/// Where `cargo -V` (its answer in `probes`) names no version of cargo: a
/// note that says so, and where tarnwick's runner was named for `targets`
/// as the oldest cargo needs it.
std::optional<std::string> unknown_version_note(const RunnerProbes::Started& probes,
                                                const std::vector<TargetRunner>& targets);

}  // namespace tarnwick
