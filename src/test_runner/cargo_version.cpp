#include "test_runner/cargo_version.h"

#include <charconv>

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

}  // namespace

std::optional<CargoVersion> parse_cargo_version(std::string_view text) {
  constexpr std::string_view kPrefix = "cargo ";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  CargoVersion version;
  std::optional<unsigned> major = take_number(text);
  if (!major || !text.starts_with('.')) return std::nullopt;
  text.remove_prefix(1);
  std::optional<unsigned> minor = take_number(text);
  if (!minor) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  // The release ends at the first blank or line end: "1.97.0-nightly".
  std::string_view release = text.substr(0, text.find_first_of(" \n"));
  version.nightly = release.ends_with("-nightly") || release.ends_with("-dev");
  return version;
}

}  // namespace tarnwick
