#pragma once
/// Which `target.'cfg(...)'` tables hold for a target, as cargo decides it:
/// rustc's `--print cfg` for the target, asked through the wrappers cargo
/// runs it through and with the rustflags cargo passes to the target.

#include <optional>
#include <string>

#include "base/error.h"
#include "test_runner/cargo_config.h"
#include "test_runner/cargo_version.h"

namespace tarnwick {

/// Whether `cargo` matches a target's `cfg(...)` runners against rustc's cfg
/// asked again with the `target.'cfg(...)'.rustflags` the first answer
/// selects (1.66 on, and an unknown cargo); an older one keeps the first
/// answer, from the rustflags without them.
bool asks_cfg_again(const std::optional<CargoVersion>& cargo);

/// The one `target.'cfg(...)'` table with a runner whose expression holds
/// for `target`; none when none does. Like cargo, an expression that does
/// not parse matches nothing; fails, as cargo does, where several match.
Result<std::optional<std::string>> cfg_runner_table(const CargoView& view, const Target& target);

}  // namespace tarnwick
