/*
 * Turns each line of a cargo run's output into a readable progress message and sends it as a
 * notifications/progress notification. ProgressReporter builds a ProgressState from the tool name
 * and arguments, then passes every line to progress_message. That function lets "tarnwick:" lines
 * and non-JSON text through unchanged, formats compiler messages, build results and rebuilt
 * artifacts, and quietly folds phase and total-unit records into the state. The state carries
 * across lines: a phase record changes how a later build-finished line reads, and a total record
 * sets the denominator of later artifact counters.
 */
#include "server/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "base/duration.h"
#include "base/json_scan.h"
#include "base/quoted.h"
#include "tools/args.h"

namespace tarnwick {
namespace {

/// The public registry's index, and the name users know it by.
constexpr std::string_view kPublicIndexName = "crates.io-index";
constexpr std::string_view kPublicShortName = "crates.io";

/// Compiler messages are cut to this many characters.
constexpr size_t kMessageChars = 120;

// None both when the key is missing and when its value is not a string, so a number under the key
// reads as absent.
std::optional<std::string> string_member(const json& object, const char* key) {
  const json* value = find_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A target "t" gives " (t)"; no target gives an empty suffix, so the messages below need no
// separate case for it.
std::string target_suffix(const ProgressState& state) {
  return state.target ? fmt::format(" ({})", *state.target) : std::string();
}

// Success only when "success" is literally true; a missing or non-boolean member counts as
// failure. The last phase record picks the wording: label "test", "[dev]", no target, phase
// "build", success gives "Cargo test: build phase [dev] finished", and with no phase "Cargo test
// [dev] finished".
std::string build_finished_message(const ProgressState& state, const json& record) {
  const json* success_value = find_member(record, "success");
  bool success = success_value && success_value->is_boolean() && success_value->get<bool>();
  const char* status = success ? "finished" : "failed";
  std::string suffix = target_suffix(state);
  const std::string& label = state.label;
  const std::string& profile = state.profile_label;
  if (state.phase == "build")
    return fmt::format("Cargo {}: build phase {}{} {}", label, profile, suffix, status);
  if (state.phase == "doc test")
    return fmt::format("Cargo {}: doc test {}{} {}", label, profile, suffix, status);
  if (state.phase == "test execution") {
    if (success)
      return fmt::format("Cargo {}: build cached {}{} \u2014 executing tests now", label, profile,
                         suffix);
    return fmt::format("Cargo {}: unexpected build failure before test execution {}{}", label,
                       profile, suffix);
  }
  return fmt::format("Cargo {} {}{} {}", label, profile, suffix, status);
}

std::optional<std::string> compiler_message(const ProgressState& state, const json& record) {
  const json* diagnostic = find_member(record, "message");
  if (!diagnostic) return std::nullopt;
  std::string text = string_member(*diagnostic, "message").value_or("");
  if (text.empty()) return std::nullopt;
  std::string level = string_member(*diagnostic, "level").value_or("note");
  return fmt::format("Cargo {}: [{}] {}", state.label, level, first_chars(text, kMessageChars));
}

// Same output as the json overload, read from a quickly read node; the scratch strings hold
// unescaped values the views point into, so they must live until the format call.
std::optional<std::string> compiler_message(const ProgressState& state, const JsonNode& record) {
  std::optional<JsonNode> diagnostic = record.find("message");
  if (!diagnostic) return std::nullopt;
  std::string text_scratch, level_scratch;
  std::optional<JsonNode> text = diagnostic->find("message");
  std::string_view message = text && text->is_string() ? text->string_value(text_scratch) : "";
  if (message.empty()) return std::nullopt;
  std::optional<JsonNode> level = diagnostic->find("level");
  std::string_view level_text =
      level && level->is_string() ? level->string_value(level_scratch) : "note";
  return fmt::format("Cargo {}: [{}] {}", state.label, level_text,
                     first_chars(message, kMessageChars));
}

// Every artifact is counted, but only those with "fresh": false are reported. While a total is
// known the denominator is the larger of total and seen, so with total 10 the 12th artifact shows
// (12/12) rather than (12/10); without one it is always (n/n).
std::optional<std::string> artifact_message(ProgressState& state, const json& record) {
  ++state.artifacts_seen;
  const json* fresh = find_member(record, "fresh");
  if (!fresh || !fresh->is_boolean() || fresh->get<bool>()) return std::nullopt;
  std::string package_id = string_member(record, "package_id").value_or("");
  std::optional<std::string> registry = registry_short_name(package_id);
  auto [name, version] = split_package_id(package_id, record);
  uint32_t denominator =
      state.has_total ? std::max(state.total, state.artifacts_seen) : state.artifacts_seen;
  std::string counter = fmt::format("({}/{})", state.artifacts_seen, denominator);
  if (registry)
    return fmt::format("Cargo {}: Building {} v{} {} {} [{}]", state.label, name, version, counter,
                       state.profile_label, *registry);
  return fmt::format("Cargo {}: Building {} v{} {} {}", state.label, name, version, counter,
                     state.profile_label);
}

void take_progress_total(ProgressState& state, const json& record) {
  const json* units = find_member(record, "total_units");
  // Only a plain non-negative integer counts; -1, 1.5 and strings change nothing.
  if (!units || !units->is_number_unsigned()) return;
  uint64_t n = units->get<uint64_t>();
  // A total too large for 32 bits clears has_total, so counters fall back to (n/n) and the
  // truncated value stored next is never read.
  state.has_total = n <= UINT32_MAX;
  state.total = static_cast<uint32_t>(n);
}

/// Waits `ms` milliseconds, or less when `cancel` is set meanwhile: a
/// cancelled call is not held up by the delay.
void wait_unless_cancelled(uint64_t ms, const CancelFlag& cancel) {
  std::mutex mutex;
  std::condition_variable woken;
  bool cancelled = false;
  // The wake callback sets the flag under the same mutex the wait holds, so a cancellation cannot
  // land between the predicate check and the sleep and be missed.
  CancelWakeScope wake(cancel, [&] {
    std::lock_guard guard(mutex);
    cancelled = true;
    woken.notify_all();
  });
  // A delay beyond the clock's range never ends, as a sleep that long would not.
  Deadline deadline = Deadline::after(Duration::from_millis(ms));
  std::unique_lock lock(mutex);
  auto done = [&] { return cancelled; };
  if (deadline.infinite) {
    woken.wait(lock, done);
  } else {
    woken.wait_until(lock, deadline.at, done);
  }
}

}  // namespace

// "cargo_build" becomes label "build". Profile "debug" or "dev" gives "[dev]", any other profile p
// gives "[p]", and without a profile the "release" argument picks "[release]" or "[dev]".
ProgressState make_progress_state(std::string_view tool_name, const json& arguments) {
  ProgressState state;
  std::string_view label = tool_name;
  if (label.starts_with("cargo_")) label.remove_prefix(6);
  state.label = std::string(label);
  state.target = string_member(arguments, "target");
  if (std::optional<std::string> profile = string_member(arguments, "profile")) {
    state.profile_label =
        (*profile == "debug" || *profile == "dev") ? "[dev]" : fmt::format("[{}]", *profile);
  } else {
    state.profile_label = parse_bool_arg(arguments, "release") ? "[release]" : "[dev]";
  }
  return state;
}

std::optional<std::string> progress_message(ProgressState& state, std::string_view line,
                                            JsonLineReader& reader) {
  // Plain text skips parsing altogether and is shown as it is.
  if (line.starts_with("tarnwick:") || certainly_not_json(line)) return std::string(line);
  // Compiler messages read quickly; the few other records, and whatever the
  // quick reader cannot vouch for, go to the library's parser.
  std::optional<JsonNode> record = reader.read(line);
  std::optional<JsonNode> reason = record ? record->find("reason") : std::nullopt;
  std::string scratch;
  if (reason && reason->is_string() && reason->string_value(scratch) == "compiler-message")
    return compiler_message(state, *record);
  // The slower overload gets the raw line again, so a line the quick reader could not read is
  // still parsed, or shown as text if that fails too.
  return progress_message(state, line);
}

std::optional<std::string> progress_message(ProgressState& state, std::string_view line) {
  if (line.starts_with("tarnwick:")) return std::string(line);
  json record = json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded()) return std::string(line);
  std::optional<std::string> reason = string_member(record, "reason");
  // A record without a string reason is shown as nothing, not as its text.
  if (!reason) return std::nullopt;
  if (*reason == "build-finished") return build_finished_message(state, record);
  if (*reason == "compiler-message") return compiler_message(state, record);
  if (*reason == "compiler-artifact") return artifact_message(state, record);
  // Phase and total records only update the state and produce no message of their own.
  if (*reason == "x-tarnwick-phase") {
    state.phase = string_member(record, "phase");
  } else if (*reason == "x-tarnwick-progress-total") {
    take_progress_total(state, record);
  }
  return std::nullopt;
}

std::optional<std::string> registry_short_name(std::string_view package_id) {
  constexpr std::string_view prefix = "registry+";
  if (!package_id.starts_with(prefix)) return std::nullopt;
  std::string_view location = package_id.substr(prefix.size());
  location = location.substr(0, location.find('#'));
  while (location.ends_with('/')) location.remove_suffix(1);
  size_t slash = location.rfind('/');
  std::string_view last = slash == std::string_view::npos ? location : location.substr(slash + 1);
  if (last == kPublicIndexName) return std::string(kPublicShortName);
  return std::string(last);
}

std::pair<std::string, std::string> split_package_id(std::string_view package_id,
                                                     const json& record) {
  std::string_view fragment;
  if (size_t hash = package_id.find('#'); hash != std::string_view::npos) {
    fragment = package_id.substr(hash + 1);
    fragment = fragment.substr(0, fragment.find('#'));
  }
  if (size_t at = fragment.rfind('@'); at != std::string_view::npos)
    return {std::string(fragment.substr(0, at)), std::string(fragment.substr(at + 1))};
  std::string name = "?";
  if (const json* target = find_member(record, "target"))
    name = string_member(*target, "name").value_or("?");
  return {std::move(name), std::string(fragment)};
}

ProgressReporter::ProgressReporter(std::string_view tool_name, const json& arguments,
                                   std::string progress_token_text, uint64_t progress_delay_ms,
                                   NotificationWriter writer, CancelFlag cancel)
    : state_(make_progress_state(tool_name, arguments)),
      progress_token_text_(std::move(progress_token_text)),
      progress_delay_ms_(progress_delay_ms),
      writer_(std::move(writer)),
      cancel_(std::move(cancel)) {}

void ProgressReporter::report_cargo_progress(std::string_view line) {
  // Once closed_ is set, later lines are dropped without being read.
  if (closed_) return;
  std::optional<std::string> message = progress_message(state_, line, reader_);
  if (!message || message->empty()) return;
  // The keys in sorted order, as every object written as a value has them.
  std::string params = "{\"message\":";
  append_json_string(params, *message);
  params += ",\"progress\":";
  params += std::to_string(counter_);
  params += ",\"progressToken\":";
  // The token text is spliced in as it stands, so it must already be JSON text.
  params += progress_token_text_;
  params += '}';
  // The counter advances only after a notification was written, so the progress values sent stay
  // consecutive, and the delay follows sent notifications only.
  if (!writer_("notifications/progress", params)) return;
  ++counter_;  // wraps at 2^32
  if (progress_delay_ms_ != 0) wait_unless_cancelled(progress_delay_ms_, cancel_);
}

}  // namespace tarnwick
