#pragma once
/// Where tarnwick's runner is named for a target so that the cargo in use
/// takes it over the user's own runner.

#include <optional>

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

}  // namespace tarnwick
