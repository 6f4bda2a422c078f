#pragma once
/// Which cargo a call runs, as its own `cargo -V` names it.

#include <optional>
#include <string_view>

namespace tarnwick {

/// A release of cargo, by its major and minor numbers.
struct CargoRelease {
  unsigned major = 0;
  unsigned minor = 0;
};

/// cargo 1.66 (cargo PR #11114) matches `target.'cfg(...)'` tables against
/// rustc's cfg asked once more with the `target.'cfg(...)'.rustflags` the
/// first answer selects; before, the first answer held.
inline constexpr CargoRelease kCfgAskedWithCfgRustflags{1, 66};
/// cargo 1.86 (cargo PR #15066) replaces a runner set in one place by one
/// set in a place that wins over it; before, it joined two lists, so a
/// runner list on the command line went after one from the files.
inline constexpr CargoRelease kRunnerListsReplaced{1, 86};
/// cargo 1.93 (cargo PR #16220) takes a runner list on its command line
/// over `CARGO_TARGET_<TRIPLE>_RUNNER`; before, the variable won.
inline constexpr CargoRelease kCommandLineRunnerWins{1, 93};

struct CargoVersion {
  unsigned major = 0;
  unsigned minor = 0;
  /// A nightly or development build, which reads unstable settings.
  bool nightly = false;

  bool at_least(unsigned want_major, unsigned want_minor) const {
    return major > want_major || (major == want_major && minor >= want_minor);
  }
  bool at_least(CargoRelease release) const { return at_least(release.major, release.minor); }
  friend bool operator==(const CargoVersion&, const CargoVersion&) = default;
};

/// From `cargo -V`: "cargo 1.95.0 (f2d3ce0bd 2026-03-21)", "cargo
/// 1.97.0-nightly (4d1f98451 2026-05-15)" or "cargo 1.65.0", on the line
/// that starts so among any a wrapper around cargo prints. None when no
/// line does, or lines name two versions.
std::optional<CargoVersion> parse_cargo_version(std::string_view text);

}  // namespace tarnwick
