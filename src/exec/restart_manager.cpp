/*
 * Finds which processes hold each busy file named in a run's standard error and standard output,
 * through the session calls that `HolderListApi` carries. `find_file_holders` gathers the paths,
 * standard error's first, and keeps each key once. It asks about each file under its resolved
 * final form but reports it as the output named it, with one `lookup_path_holders` call per path.
 * Each lookup starts a session, registers the file, reads the list by a sizing call then fetch
 * calls, and ends the session whenever the start succeeded. Failures become text in
 * `PathHolders::error`, worded by `win32_api_error`.
 */
#include "exec/restart_manager.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <climits>
#include <unordered_set>

#include "base/quoted.h"
#include "base/settings.h"
#include "exec/busy_files.h"

namespace tarnwick {
namespace {

/// Never ask for more entries than this, whatever the list claims to need.
constexpr uint32_t kSanityLimit = 65536;

// Raw values 1 to 5 keep their number and 1000 becomes 6, following the list on
// `FileHolder::app_type`; any other value, 0 included, becomes 0 (unknown).
uint8_t map_app_type(uint32_t raw) {
  if (raw >= 1 && raw <= 5) return static_cast<uint8_t>(raw);
  if (raw == 1000) return 6;  // critical process
  return 0;
}

std::string sanity_limit_error(uint32_t needed) {
  return fmt::format("RmGetList reported {} affected processes (exceeds sanity limit {})", needed,
                     kSanityLimit);
}

/// The final absolute form of an existing file, links followed.
std::optional<std::string> resolve_final_path(const std::string& path) {
  char buffer[PATH_MAX];
  // Fails for a missing or unreachable file; the caller then asks about the path as found.
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

FileHolder make_holder(const platform::HolderProcess& entry, const HolderListApi& api) {
  FileHolder holder{entry.pid, to_valid_utf8(entry.app_name), std::nullopt,
                    map_app_type(entry.app_type)};
  // The image path is kept only when the lookup returns a non-empty one, and it is taken out of
  // verbatim form, so "\\?\C:\x" becomes "C:\x".
  if (auto image = api.image_path(entry.pid); image && !image->empty())
    holder.image_path = simplify_windows_path(to_valid_utf8(*image));
  return holder;
}

/// Asks the open session for its list; fills `result` with holders or an error.
void read_holder_list(platform::HolderSession* session, const HolderListApi& api,
                      PathHolders& result) {
  uint32_t needed = 0, count = 0;
  // The first call passes no buffer and only learns the size; a 0 result means nobody holds the
  // file, so `holders` stays empty.
  int code = api.get_list(session, &needed, &count, nullptr);
  if (code == 0) return;
  if (code != platform::kHolderListMoreData) {
    result.error = win32_api_error("RmGetList probe", code);
    return;
  }
  // More-data with a need of zero also leaves `holders` empty.
  if (needed == 0) return;
  if (needed > kSanityLimit) {
    result.error = sanity_limit_error(needed);
    return;
  }
  uint32_t capacity = needed;
  // The list can grow between calls, so each pass allocates `capacity` entries and asks again
  // until a call fits.
  while (true) {
    std::vector<platform::HolderProcess> buffer(capacity);
    count = capacity;
    needed = capacity;
    code = api.get_list(session, &needed, &count, buffer.data());
    if (code == 0) {
      // Bounded by `capacity` as well as `count`, so a count above the buffer's size never reads
      // past it.
      for (uint32_t i = 0; i < count && i < capacity; ++i)
        result.holders.push_back(make_holder(buffer[i], api));
      return;
    }
    if (code != platform::kHolderListMoreData) {
      result.error = win32_api_error("RmGetList fetch", code);
      return;
    }
    // A more-data answer that needs no more than the buffer already offers would repeat forever,
    // so the loop stops with an error.
    if (needed <= capacity) {
      result.error = fmt::format(
          "RmGetList kept asking for more space without growing the request (stuck at {} entries)",
          needed);
      return;
    }
    if (needed > kSanityLimit) {
      result.error = sanity_limit_error(needed);
      return;
    }
    capacity = needed;
  }
}

}  // namespace

PathHolders lookup_path_holders(const std::string& path, const std::string& query_path,
                                const HolderListApi& api) {
  PathHolders result{path, {}, std::nullopt};
  platform::HolderSession* session = nullptr;
  // No session exists after a failed start, so this return skips `end_session`; a registration
  // failure below still ends the session.
  if (int code = api.start_session(&session); code != 0) {
    result.error = win32_api_error("RmStartSession", code);
    return result;
  }
  if (int code = api.register_file(session, query_path); code != 0) {
    result.error = win32_api_error("RmRegisterResources", code);
  } else {
    read_holder_list(session, api, result);
  }
  api.end_session(session);
  return result;
}

std::vector<PathHolders> find_file_holders(std::string_view stderr_text,
                                           std::string_view stdout_text) {
  // Returns nothing unless the unsafe_windows_rm setting is on, so no session is ever opened by
  // default.
  if (!runtime_settings().unsafe_windows_rm) return {};
  std::vector<BusyPath> paths = extract_busy_paths(stderr_text);
  for (BusyPath& path : extract_busy_paths(stdout_text)) paths.push_back(std::move(path));
  if (paths.empty()) return {};

  std::vector<PathHolders> list;
  std::unordered_set<std::string> seen;
  for (const BusyPath& path : paths) {
    // `busy_path_key` decides duplicates; the first occurrence is kept, so a file named in both
    // texts is reported under standard error's spelling.
    if (!seen.insert(busy_path_key(path)).second) continue;
    std::string query = path;
    if (auto resolved = resolve_final_path(path)) query = simplify_windows_path(*resolved);
    list.push_back(lookup_path_holders(path, query));
  }
  return list;
}

std::string simplify_windows_path(std::string_view path) {
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // Example: "\\?\c:\a\\b" becomes "C:\a\b", with the drive letter upper-cased and empty
  // components dropped; "\\?\UNC\srv\share\x" becomes "\\srv\share\x". Any other verbatim form
  // comes back unchanged.
  if (!path.starts_with(kVerbatim)) return std::string(path);
  std::string_view rest = path.substr(kVerbatim.size());

  auto components_of = [](std::string_view text) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    // Empty pieces from repeated or leading separators are skipped; for "c:" alone no piece is
    // found and the result is "C:\".
    while (pos <= text.size()) {
      size_t end = text.find('\\', pos);
      if (end == std::string_view::npos) end = text.size();
      if (end > pos) parts.push_back(text.substr(pos, end - pos));
      pos = end + 1;
    }
    return parts;
  };
  auto join = [](std::string head, const std::vector<std::string_view>& parts) {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) head.push_back('\\');
      head.append(parts[i]);
    }
    return head;
  };

  bool drive = rest.size() >= 2 && rest[1] == ':' &&
               ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'));
  if (drive) {
    char letter = static_cast<char>(rest[0] >= 'a' ? rest[0] - 'a' + 'A' : rest[0]);
    return join(fmt::format("{}:\\", letter), components_of(rest.substr(2)));
  }
  if (rest.starts_with("UNC\\")) {
    std::vector<std::string_view> parts = components_of(rest.substr(4));
    // A UNC form needs a server and a share; with fewer components the input is returned as it
    // came.
    if (parts.size() < 2) return std::string(path);
    std::string head = fmt::format("\\\\{}\\{}\\", parts[0], parts[1]);
    return join(std::move(head), {parts.begin() + 2, parts.end()});
  }
  return std::string(path);
}

std::string win32_api_error(std::string_view label, int code) {
  if (auto message = platform::os_error_message(code)) {
    std::string_view text = *message;
    // Trailing spaces, tabs and line ends are removed; a message that is only white space falls
    // back to the no-message form.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\t'))
      text.remove_suffix(1);
    if (!text.empty()) return fmt::format("{} failed: {} (code {})", label, text, code);
  }
  return fmt::format("{} failed: code {} (no system message)", label, code);
}

}  // namespace tarnwick
