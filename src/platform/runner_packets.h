#pragma once
/// The packets on the private channel between the server and tarnwick's
/// test runner: a run of text fields, each ended by a NUL byte. What the
/// fields say is the test runner's protocol (test_runner/runner_messages.h).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

/// The largest packet either side sends (the arguments of a test binary).
inline constexpr size_t kMaxRunnerMessage = size_t{1} << 20;

inline std::string encode_fields(const std::vector<std::string>& fields) {
  std::string message;
  for (const std::string& field : fields) {
    message += field;
    message.push_back('\0');
  }
  return message;
}

/// The fields of a packet; a last field without its NUL is dropped.
inline std::vector<std::string> decode_fields(std::string_view message) {
  std::vector<std::string> fields;
  for (size_t end = message.find('\0'); end != std::string_view::npos; end = message.find('\0')) {
    fields.emplace_back(message.substr(0, end));
    message.remove_prefix(end + 1);
  }
  return fields;
}

}  // namespace tarnwick::platform
