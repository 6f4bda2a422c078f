#include "test_runner/cargo_version.h"

#include <charconv>

#include "base/text_lines.h"

namespace tarnwick {
namespace {

/// The decimal number at the front of `text`, which it then leaves.
std::optional<unsigned> take_number(std::string_view& text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

/// The version `line` names, when it starts "cargo MAJOR.MINOR".
std::optional<CargoVersion> version_of_line(std::string_view line) {
  constexpr std::string_view kPrefix = "cargo ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  line.remove_prefix(kPrefix.size());
  CargoVersion version;
  std::optional<unsigned> major = take_number(line);
  if (!major || !line.starts_with('.')) return std::nullopt;
  line.remove_prefix(1);
  std::optional<unsigned> minor = take_number(line);
  if (!minor) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  // The release ends at the first blank: "1.97.0-nightly".
  std::string_view release = line.substr(0, line.find(' '));
  version.nightly = release.ends_with("-nightly") || release.ends_with("-dev");
  return version;
}

}  // namespace

std::optional<CargoVersion> parse_cargo_version(std::string_view text) {
  std::optional<CargoVersion> found;
  for (std::string_view line : split_lines(text)) {
    std::optional<CargoVersion> version = version_of_line(line);
    if (!version) continue;
    // Two versions: which one is the build's cargo cannot be told.
    if (found && *found != *version) return std::nullopt;
    found = version;
  }
  return found;
}

}  // namespace tarnwick
