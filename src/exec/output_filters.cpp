/*
 * Sorts each line of cargo's output into a `LineKind` and builds the output filters on those
 * kinds. `LineSorter::sort` first rejects blank lines and lines that cannot be JSON, then tries
 * the quick `JsonLineReader`, and leaves anything that reader cannot read to the library parser
 * through `parse_json_line` and `classify_parsed`. Both routes pass the `reason` to
 * `kind_of_reason`, and both check for incremental-session noise in the same way. `hide_noise`
 * reads the runtime settings on every call. Standard error is handled apart from this: it is
 * filtered line by line on plain text.
 */
#include "exec/output_filters.h"

#include "base/json_scan.h"
#include "base/quoted.h"
#include "base/settings.h"
#include "base/text_lines.h"

namespace tarnwick {
namespace {

// The two phrases of rustc's incremental-session notes, looked for as substrings in a message's
// text and in plain standard-error lines.
constexpr std::string_view kFinalizeErrorText =
    "error finalizing incremental compilation session directory";
constexpr std::string_view kFinalizeNotDoneText =
    "did not finalize incremental compilation session directory";

/// Deeper nesting is refused, as cargo's own JSON readers do; copying or
/// writing such a value would recurse that deep.
constexpr int kMaxJsonDepth = 127;

bool nesting_too_deep(std::string_view text) { return json_nesting_exceeds(text, kMaxJsonDepth); }

// With exceptions disabled, bad input yields a discarded value, which becomes nothing; any
// exception still thrown is turned into nothing too.
std::optional<json> parse_valid_utf8(std::string_view text) {
  try {
    json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool mentions_session_noise(std::string_view text) {
  return has_substring(text, kFinalizeErrorText) || has_substring(text, kFinalizeNotDoneText);
}

// Read on each call, so a changed setting applies from the next line on.
bool hide_noise() { return !runtime_settings().show_incremental_notes; }

std::string wrap_line(std::string_view reason, std::string_view line) {
  json record = {{"reason", reason}, {"text", std::string(line)}};
  return to_json_text(record);
}

/// How a line's reason sorts it, for a line that is JSON.
LineKind kind_of_reason(std::string_view reason, bool is_noise) {
  // The filters differ over `Other`: the run filter drops it, the nextest filter wraps it.
  if (reason == "build-finished") return LineKind::Kept;
  if (reason == "compiler-message") return is_noise ? LineKind::Artifact : LineKind::Kept;
  if (reason == "compiler-artifact" || reason == "build-script-executed") return LineKind::Artifact;
  return LineKind::Other;
}

/// `LineSorter::sort` with the line's whole tree built.
LineKind classify_parsed(std::string_view line) {
  // For example, {"reason":"compiler-artifact"} gives Artifact, [1,2] gives NoReason, and "hello"
  // gives NotJson.
  std::optional<json> value = parse_json_line(line);
  if (!value) return LineKind::NotJson;
  std::optional<std::string> reason = line_reason(*value);
  if (!reason) return LineKind::NoReason;
  // The message text is only scanned for a compiler-message while the notes are hidden.
  bool noise =
      *reason == "compiler-message" && hide_noise() && is_incremental_session_noise(*value);
  return kind_of_reason(*reason, noise);
}

/// `is_incremental_session_noise` for a compiler message read quickly.
bool node_is_session_noise(const JsonNode& value) {
  // The rendered text is preferred; the plain message is used when rendered is missing or not a
  // string.
  std::optional<JsonNode> message = value.find("message");
  if (!message || !message->is_object()) return false;
  std::optional<JsonNode> text = message->find("rendered");
  if (!text || !text->is_string()) text = message->find("message");
  if (!text || !text->is_string()) return false;
  // Both texts hold "finaliz", whose 'z' is rare: looked for first. A long
  // text is read where it lies, never copied.
  return text->string_holds("finaliz") &&
         (text->string_holds(kFinalizeErrorText) || text->string_holds(kFinalizeNotDoneText));
}

}  // namespace

std::optional<json> parse_json_line(std::string_view line) {
  // The JSON library stops reading at a NUL byte and skips a leading byte
  // order mark; neither can be part of one JSON value, so such a line is text.
  if (line.find('\0') != std::string_view::npos || line.starts_with("\xEF\xBB\xBF"))
    return std::nullopt;
  // Checked before parsing, so the parser never recurses deeper than 127 levels.
  if (nesting_too_deep(line)) return std::nullopt;
  if (std::optional<json> value = parse_valid_utf8(line)) return value;
  // The second attempt is made only when the replacement changed some bytes; otherwise the first
  // failure was not an encoding problem.
  std::string repaired = to_valid_utf8(line);
  if (repaired == line) return std::nullopt;
  return parse_valid_utf8(repaired);
}

std::optional<std::string> line_reason(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("reason");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_incremental_session_noise(const json& value) {
  // A value with no string reason yields nothing, which never equals the literal, so non-objects
  // are not noise.
  if (line_reason(value) != "compiler-message") return false;
  const json* text = nullptr;
  auto message = value.find("message");
  if (message != value.end() && message->is_object()) {
    auto rendered = message->find("rendered");
    if (rendered != message->end() && rendered->is_string()) {
      text = &*rendered;
    } else {
      auto plain = message->find("message");
      if (plain != message->end() && plain->is_string()) text = &*plain;
    }
  }
  return text && mentions_session_noise(text->get_ref<const std::string&>());
}

LineKind LineSorter::sort(std::string_view line, size_t readable_after) {
  // Cleared first, so `value()` never reports the previous line's value for a blank or non-JSON
  // line.
  value_.reset();
  if (is_blank(line)) return LineKind::Blank;
  if (certainly_not_json(line)) return LineKind::NotJson;
  value_ = reader_.read(line, readable_after);
  // Whatever the quick readers cannot vouch for, the library's parser decides.
  if (!value_) return classify_parsed(line);
  std::optional<JsonNode> reason = value_->find("reason");
  if (!reason || !reason->is_string()) return LineKind::NoReason;
  // `name` may view `scratch`, so `scratch` stays in scope while `name` is used.
  std::string scratch;
  std::string_view name = reason->string_value(scratch);
  bool noise = name == "compiler-message" && hide_noise() && node_is_session_noise(*value_);
  return kind_of_reason(name, noise);
}

// The views point into `text`, which must outlive the result.
std::vector<std::string_view> filter_build_message_lines(std::string_view text) {
  std::vector<std::string_view> kept;
  LineSorter sorter;
  for (std::string_view line : split_lines(text))
    if (sorter.sort(line) == LineKind::Kept) kept.push_back(line);
  return kept;
}

std::string collect_build_message_lines(std::string_view text) {
  return join_lines(filter_build_message_lines(text));
}

std::vector<std::string> filter_run_output_lines(std::string_view text) {
  std::vector<std::string> out;
  LineSorter sorter;
  for (std::string_view line : split_lines(text)) {
    // Only NotJson lines are wrapped; JSON without a known reason is dropped with the artifacts.
    switch (sorter.sort(line)) {
      case LineKind::Kept:
        out.emplace_back(line);
        break;
      case LineKind::NotJson:
        out.push_back(wrap_line("x-tarnwick-test-output", line));
        break;
      default:
        break;
    }
  }
  return out;
}

std::vector<std::string> filter_nextest_run_lines(std::string_view text) {
  std::vector<std::string> out;
  LineSorter sorter;
  for (std::string_view line : split_lines(text)) {
    // Unlike the run filter, JSON lines with no reason or an unknown reason are kept, wrapped as
    // text.
    switch (sorter.sort(line)) {
      case LineKind::Blank:
      case LineKind::Artifact:
        break;
      case LineKind::Kept:
        out.emplace_back(line);
        break;
      case LineKind::NotJson:
      case LineKind::NoReason:
      case LineKind::Other:
        out.push_back(wrap_line("x-tarnwick-nextest-output", line));
        break;
    }
  }
  return out;
}

// Every line that parses is re-serialised whatever its reason, so build artifacts are kept here.
std::vector<std::string> nextest_lines_to_json(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : split_lines(text)) {
    if (is_blank(line)) continue;
    std::optional<json> value = parse_json_line(line);
    if (!value) {
      out.push_back(wrap_line("x-tarnwick-nextest-output", line));
      continue;
    }
    out.push_back(to_json_text(*value));
  }
  return out;
}

std::string strip_incremental_noise_lines(std::string_view stderr_text) {
  // When the notes are shown, the text is only trimmed.
  if (!hide_noise()) return std::string(trim(stderr_text));
  std::vector<std::string_view> kept;
  bool previous_dropped = false;
  for (std::string_view line : split_lines(stderr_text)) {
    if (mentions_session_noise(line)) {
      previous_dropped = true;
      continue;
    }
    // Only a single blank line directly after a dropped line goes: "error finalizing…", "",
    // "warning: x" gives "warning: x", while a second blank line is kept.
    bool drop = previous_dropped && is_blank(line);
    previous_dropped = false;
    if (!drop) kept.push_back(line);
  }
  return std::string(trim(join_lines(kept)));
}

RunOutput merge_build_diagnostics(const RunOutput& build, const RunOutput& test) {
  return merge_build_diagnostics(build, RunOutput(test));
}

RunOutput merge_build_diagnostics(const RunOutput& build, RunOutput&& test) {
  RunOutput merged;
  for (std::string_view line : split_lines(build.stdout_text)) {
    // A raw substring match: only the compact form, with no space around the colon, is taken.
    if (line.find("\"reason\":\"compiler-message\"") == std::string_view::npos) continue;
    append_line(merged.stdout_text, line);
  }
  // The test phase's output, the long part, is taken over when nothing goes
  // in front of it.
  if (merged.stdout_text.empty())
    merged.stdout_text = std::move(test.stdout_text);
  else
    merged.stdout_text += test.stdout_text;
  // Blank build stderr is left out; otherwise it ends with a line feed before the test stderr
  // follows.
  if (!is_blank(build.stderr_text)) {
    merged.stderr_text = build.stderr_text;
    if (merged.stderr_text.back() != '\n') merged.stderr_text += '\n';
  }
  merged.stderr_text += test.stderr_text;
  merged.exit_code = test.exit_code;
  return merged;
}

}  // namespace tarnwick
