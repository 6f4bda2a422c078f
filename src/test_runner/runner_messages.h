#pragma once
/// The messages between the server and tarnwick's test runner on their
/// private channel. Each message is one packet of text fields (see
/// platform/runner_packets.h), the first field naming the message.
///
///   runner: "hello" target cwd threads binary args...   threads is "-" when
///           RUST_TEST_THREADS is unset, else "=" and its value
///   server: "skip"   a binary of the build this run does not start
///           "own"    not the build's binary: the runner starts it as if
///                    the server were not there
///           "run"    with the binary's two output descriptors
///   runner: "started" pid | "unstarted" reason
///   runner: "exited" code | "signalled" signal
///
/// A connection carries one binary's exchange. The server turns away,
/// unanswered, a connection from a process outside the run's own tree.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

/// The first argument that puts a program into the part of the test runner.
inline constexpr std::string_view kTestRunnerMode = "tarnwick-test-runner";

inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kSkip = "skip";
inline constexpr std::string_view kOwn = "own";
inline constexpr std::string_view kRun = "run";
inline constexpr std::string_view kStarted = "started";
inline constexpr std::string_view kUnstarted = "unstarted";
inline constexpr std::string_view kExited = "exited";
inline constexpr std::string_view kSignalled = "signalled";

/// The number a field holds in decimal, when it is one no larger than `max`.
inline std::optional<unsigned long> number_field(std::string_view field, unsigned long max) {
  if (field.empty() || field.size() > 10) return std::nullopt;
  unsigned long value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

/// A variable's state as a field: "-" when unset, else "=" and the value.
inline std::string variable_field(const char* value) {
  return value ? "=" + std::string(value) : std::string("-");
}

}  // namespace tarnwick
