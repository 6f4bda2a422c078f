#pragma once
/// Which cargo a call runs, as its own `cargo -V` names it.

#include <optional>
#include <string_view>

namespace tarnwick {

struct CargoVersion {
  unsigned major = 0;
  unsigned minor = 0;
  /// A nightly or development build, which reads unstable settings.
  bool nightly = false;

  bool at_least(unsigned want_major, unsigned want_minor) const {
    return major > want_major || (major == want_major && minor >= want_minor);
  }
};

/// From `cargo -V`: "cargo 1.95.0 (f2d3ce0bd 2026-03-21)", "cargo
/// 1.97.0-nightly (4d1f98451 2026-05-15)" or "cargo 1.65.0". None when the
/// text does not start so.
std::optional<CargoVersion> parse_cargo_version(std::string_view text);

}  // namespace tarnwick
