#pragma once
/// Where tarnwick's runner is named for a target so that the cargo in use
/// takes it over the user's own runner.

#include <optional>
#include <string>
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

/// Where `cargo -V` (its answer in `probes`) names no version of cargo: a
/// note that says so, and where tarnwick's runner was named for `targets`
/// as the oldest cargo needs it.
std::optional<std::string> unknown_version_note(const RunnerProbes::Started& probes,
                                                const std::vector<TargetRunner>& targets);

}  // namespace tarnwick
