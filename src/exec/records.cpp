#include "exec/records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

#include "base/json_text.h"
#include "base/quoted.h"
#include "base/text_lines.h"
#include "exec/output_filters.h"

namespace tarnwick {
namespace {

constexpr char kEscape = '\x1b';

/// The record that wraps a line of text: {"reason":R,"text":L}, keys in
/// byte order.
void append_wrapped_line(std::string& out, std::string_view reason, std::string_view line) {
  out += "{\"reason\":\"";
  out += reason;
  out += "\",\"text\":";
  append_json_string(out, line);
  out += '}';
}

/// What a byte of a line costs in a record that wraps it: its escape, and
/// for the line end the record around the line.
const std::array<uint8_t, 256>& record_costs() {
  static const std::array<uint8_t, 256> costs = [] {
    constexpr std::string_view kLongestWrap = R"({"reason":"x-tarnwick-nextest-output","text":""})";
    std::array<uint8_t, 256> built{};
    built.fill(1);
    for (size_t c = 0; c < 0x20; ++c) built[c] = 6;
    for (char c : {'"', '\\', '\b', '\f', '\r', '\t'}) built[static_cast<uint8_t>(c)] = 2;
    built['\n'] = static_cast<uint8_t>(kLongestWrap.size() + 1);
    return built;
  }();
  return costs;
}

/// A test run's result text for the whole of `output`.
std::string test_run_text(TestRunText::Lines lines, const RunOutput& output,
                          const std::vector<std::string>& argv,
                          const std::optional<std::string>& cwd) {
  std::string text;
  TestRunText writer(text, lines, argv, cwd);
  writer.reserve(TestRunText::room_for(output.stdout_text) + output.stderr_text.size() + 4096);
  writer.add_output(output.stdout_text);
  writer.finish(output.exit_code, output.stderr_text);
  return text;
}

/// Moves the lines at `places` (offset and size in `text`, in order, cut by
/// the line rule; a place may hold several lines that follow each other,
/// with their line ends) to follow the first `head` bytes of `text`, each
/// but the last followed by its `line_end_for`, and returns where they end. The
/// first `head` bytes are left for the caller to write. No line end is
/// longer than the one the line had in `text`, so each line moves once,
/// down, except that all of them move up together when the first one starts
/// before `head`.
size_t gather_lines(std::string& text, const std::vector<std::pair<size_t, size_t>>& places,
                    size_t head) {
  size_t gathered = 0;
  for (size_t i = 0; i < places.size(); ++i) {
    gathered += places[i].second;
    if (i + 1 < places.size())
      gathered +=
          line_end_for(std::string_view(text).substr(places[i].first, places[i].second)).size();
  }
  size_t start = places.empty() ? head : std::min(head, places.front().first);
  if (text.size() < head + gathered) text.resize(head + gathered);
  size_t write = start;
  for (size_t i = 0; i < places.size(); ++i) {
    if (i > 0) {
      std::string_view end = line_end_for(
          std::string_view(text).substr(write - places[i - 1].second, places[i - 1].second));
      end.copy(text.data() + write, end.size());
      write += end.size();
    }
    if (write != places[i].first)
      std::memmove(text.data() + write, text.data() + places[i].first, places[i].second);
    write += places[i].second;
  }
  if (start != head) std::memmove(text.data() + head, text.data() + start, gathered);
  return head + gathered;
}

/// nextest's list output as records: one whole JSON document re-serialised,
/// otherwise line by line with plain text wrapped.
std::string nextest_list_records(std::string_view stdout_text) {
  while (stdout_text.ends_with('\n')) stdout_text.remove_suffix(1);
  if (stdout_text.empty()) return "";
  if (std::optional<json> document = parse_json_line(stdout_text)) return to_json_text(*document);
  return join_lines(nextest_lines_to_json(stdout_text));
}

}  // namespace

std::string error_status_line(int32_t exit_code) {
  return fmt::format("{{\"status\":\"error\",\"exit_code\":{}}}", exit_code);
}

std::string status_line(int32_t exit_code) {
  return exit_code == 0 ? std::string(kSuccessStatusLine) : error_status_line(exit_code);
}

std::string invocation_record(const std::vector<std::string>& argv,
                              const std::optional<std::string>& cwd) {
  json record = {{"argv", json::array()},
                 {"cwd", cwd ? *cwd : std::string(".")},
                 {"reason", "x-tarnwick-invocation"}};
  for (const std::string& arg : argv) record["argv"].push_back(arg);
  return to_json_text(record) + "\n";
}

std::optional<std::string> stderr_record(std::string_view filtered_stderr) {
  if (filtered_stderr.empty()) return std::nullopt;
  json record = {{"reason", "x-tarnwick-stderr"}, {"text", std::string(filtered_stderr)}};
  return to_json_text(record);
}

std::string build_diagnostics_result(const RunOutput& output, const std::vector<std::string>& argv,
                                     const std::optional<std::string>& cwd) {
  return build_diagnostics_answer(output, argv, cwd, DiagnosticsReading(false)).text;
}

void DiagnosticsReading::take_line(std::string_view line, size_t offset, size_t readable_after) {
  if (offset == 0) {
    kept_.clear();
    suggestions_.clear();
    kept_end_ = 0;
  }
  const size_t line_end = offset + line.size() + line_end_for(line).size();
  if (sorter_.sort(line, readable_after) == LineKind::Kept) {
    // A line right after the last kept one extends its run: the answer
    // moves the run whole.
    if (!kept_.empty() && offset == kept_end_)
      kept_.back().second = offset + line.size() - kept_.back().first;
    else
      kept_.emplace_back(offset, line.size());
    kept_end_ = line_end;
  }
  if (with_suggestions_) collect_line_suggestions(line, sorter_.value(), suggestions_);
  seen_ = line_end;
}

DiagnosticsAnswer build_diagnostics_answer(RunOutput output, const std::vector<std::string>& argv,
                                           const std::optional<std::string>& cwd,
                                           DiagnosticsReading reading) {
  DiagnosticsAnswer answer;
  std::string record = invocation_record(argv, cwd);
  // cargo's own build-finished record tells the outcome when there is output.
  if (output.exit_code == 0 && output.stdout_text.empty()) {
    answer.text = std::move(record);
    answer.text += kSuccessStatusLine;
    return answer;
  }
  if (!reading.covers(output.stdout_text)) {
    DiagnosticsReading again(reading.with_suggestions());
    std::string_view text = output.stdout_text;
    for (std::string_view line : split_lines(text)) {
      size_t offset = static_cast<size_t>(line.data() - text.data());
      again.take_line(line, offset, text.size() - offset - line.size());
    }
    reading = std::move(again);
  }
  answer.suggestions = reading.take_suggestions();
  std::string& text = output.stdout_text;
  size_t end = gather_lines(text, reading.kept(), record.size());
  record.copy(text.data(), record.size());
  if (output.exit_code != 0) {
    std::string_view messages =
        trim_end(std::string_view(text).substr(record.size(), end - record.size()));
    end = record.size() + messages.size();
    text.resize(end);
    if (!messages.empty()) text += '\n';
    text += error_status_line(output.exit_code);
    if (auto stderr_line = stderr_record(strip_incremental_noise_lines(output.stderr_text))) {
      text += '\n';
      text += *stderr_line;
    }
  } else {
    text.resize(end);
  }
  // Spare room for the suggestion sections the answer may append, so they
  // do not move a long text again; room never written costs no memory.
  text.reserve(text.size() + text.size() / 4);
  answer.text = std::move(text);
  return answer;
}

TestRunText::TestRunText(std::string& out, Lines lines, const std::vector<std::string>& argv,
                         const std::optional<std::string>& cwd)
    : out_(out), lines_(lines) {
  out_ += invocation_record(argv, cwd);
  body_start_ = out_.size();
}

void TestRunText::reserve(size_t bytes) {
  // The room is a guess: where memory is tight, the text grows as it must.
  try {
    out_.reserve(out_.size() + bytes);
  } catch (const std::bad_alloc&) {
  }
}

size_t TestRunText::room_for(std::string_view stdout_text) {
  const std::array<uint8_t, 256>& costs = record_costs();
  size_t room = costs['\n'];  // a last line without its line feed
  for (char c : stdout_text) room += costs[static_cast<uint8_t>(c)];
  return room;
}

void TestRunText::add_output(std::string_view stdout_text, bool line_feed_follows) {
  for (size_t start = 0; start < stdout_text.size();) {
    size_t newline = stdout_text.find('\n', start);
    std::string_view line;
    if (newline == std::string_view::npos) {
      line = stdout_text.substr(start);
      if (line_feed_follows && line.ends_with('\r')) line.remove_suffix(1);
      start = stdout_text.size();
    } else {
      line = stdout_text.substr(start, line_content_end(stdout_text, start, newline) - start);
      start = newline + 1;
    }
    add_line(line, stdout_text.size() - static_cast<size_t>(line.data() - stdout_text.data()) -
                       line.size());
  }
}

void TestRunText::separate() {
  if (any_) out_ += last_ends_in_cr_ ? "\r\n" : "\n";
  any_ = true;
}

void TestRunText::add_line(std::string_view line, size_t readable_after) {
  LineKind kind = sorter_.sort(line, readable_after);
  bool wrapped = lines_ == Lines::Run ? kind == LineKind::NotJson
                                      : kind == LineKind::NotJson || kind == LineKind::NoReason ||
                                            kind == LineKind::Other;
  if (kind == LineKind::Kept) {
    separate();
    out_ += line;
    last_ends_in_cr_ = line.ends_with('\r');
  } else if (wrapped) {
    separate();
    append_wrapped_line(
        out_, lines_ == Lines::Run ? "x-tarnwick-test-output" : "x-tarnwick-nextest-output", line);
    last_ends_in_cr_ = false;
  }
}

void TestRunText::finish(int32_t exit_code, std::string_view stderr_text) {
  std::string_view body = std::string_view(out_).substr(body_start_);
  size_t kept = trim_end(body).size();
  out_.resize(body_start_ + kept);
  if (kept != 0) out_ += '\n';
  out_ += status_line(exit_code);
  if (auto record = stderr_record(strip_incremental_noise_lines(stderr_text))) {
    out_ += '\n';
    out_ += *record;
  }
}

std::string build_run_result(const RunOutput& output, const std::vector<std::string>& argv,
                             const std::optional<std::string>& cwd) {
  return test_run_text(TestRunText::Lines::Run, output, argv, cwd);
}

std::string build_nextest_run_result(const RunOutput& output, const std::vector<std::string>& argv,
                                     const std::optional<std::string>& cwd) {
  return test_run_text(TestRunText::Lines::Nextest, output, argv, cwd);
}

std::string nextest_list_result(const RunOutput& output, const std::vector<std::string>& argv,
                                const std::optional<std::string>& cwd) {
  std::vector<std::string> pieces;
  if (std::string records = nextest_list_records(output.stdout_text); !records.empty())
    pieces.push_back(std::move(records));
  pieces.push_back(status_line(output.exit_code));
  // Unlike a run, the list keeps its standard error whole, only trimmed.
  if (auto record = stderr_record(trim(output.stderr_text))) pieces.push_back(std::move(*record));
  return invocation_record(argv, cwd) + join_lines(pieces);
}

std::string plain_run_result(const RunOutput& output, const std::vector<std::string>& argv,
                             const std::optional<std::string>& cwd) {
  // Written once into room made for all of it: the output is not copied
  // into a combined text first.
  std::string text = invocation_record(argv, cwd);
  std::string exit_line;
  if (output.exit_code != 0) exit_line = fmt::format("(exit code {})\n", output.exit_code);
  text.reserve(text.size() + exit_line.size() + output.stdout_text.size() +
               output.stderr_text.size() + 32);
  text += exit_line;
  text += output.stdout_text;
  if (!output.stdout_text.empty() && !output.stderr_text.empty()) text += '\n';
  text += output.stderr_text;
  if (output.exit_code == 0 && output.stdout_text.empty() && output.stderr_text.empty())
    text += "(success, no output)";
  return text;
}

std::string plain_run_result(const RunOutput& output, const std::vector<std::string>& argv,
                             const std::optional<std::string>& cwd, bool strip_ansi) {
  std::string text = plain_run_result(output, argv, cwd);
  return strip_ansi ? strip_ansi_sequences(text) : text;
}

std::string strip_ansi_sequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == kEscape && i + 1 < text.size() && text[i + 1] == '[') {
      // Skip to just past the final byte of the control sequence (or the end).
      i += 2;
      while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i++]);
        if (c >= 0x40 && c <= 0x7E) break;
      }
      continue;
    }
    out += text[i++];
  }
  return out;
}

}  // namespace tarnwick
