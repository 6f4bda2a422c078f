/*
 * Turns a tools/call request into its JSON result. run_tools_call takes the tool name, arguments
 * and progress token from the params, makes a ProgressReporter when there is a token, claims the
 * in-flight slot, and runs the backend's tool inside a RunningCall guard. answer_of then maps the
 * outcome to content: cancellation and failures become error text, and suggestions are split into
 * machine-applicable fixes and ones needing review, which may be put to the client in a review
 * dialog. Running out of memory in the tool or in the answer gives a failed result instead of
 * ending the server.
 */
#include "server/envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <new>

#include "base/quoted.h"
#include "platform/stdio.h"
#include "server/call_log.h"
#include "server/line_reader.h"
#include "server/progress.h"
#include "suggest/review_dialog.h"

namespace tarnwick {
namespace {

// A content item of the form {"type":"text","text":...}.
json text_item(std::string text) {
  json item = json::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  return item;
}

json one_text(std::string text) { return json::array({text_item(std::move(text))}); }

/// Keeps the request in flight and the reporter open exactly while the tool
/// runs, even if the tool should throw.
class RunningCall {
 public:
  // Made only after slot.begin has succeeded, since finishing clears the slot.
  RunningCall(InFlightSlot& slot, std::shared_ptr<ProgressReporter> reporter)
      : slot_(slot), reporter_(std::move(reporter)) {}
  RunningCall(const RunningCall&) = delete;
  RunningCall& operator=(const RunningCall&) = delete;
  ~RunningCall() { finish(); }

  // finished_ makes a second call a no-op, so an explicit finish and the destructor clear the slot
  // only once.
  void finish() {
    if (finished_) return;
    finished_ = true;
    slot_.clear();
    // A sink copied by the tool must not report after the response.
    if (reporter_) reporter_->close();
  }

 private:
  InFlightSlot& slot_;
  std::shared_ptr<ProgressReporter> reporter_;
  bool finished_ = false;
};

/// The progress token as the client wrote it in `params_text`, so that it
/// is echoed digit for digit; `token` is its value, written anew when the
/// text is not at hand.
std::string token_as_written(std::string_view params_text, const json& token) {
  // Looks into the raw params text, so a token whose parsed value would print differently comes
  // back as the client wrote it.
  std::optional<std::string_view> meta = member_text(params_text, "_meta");
  std::optional<std::string_view> written =
      meta ? member_text(*meta, "progressToken") : std::nullopt;
  return written ? compact_json_text(*written) : to_json_text(token);
}

std::string fix_header(size_t n) {
  // One fix reads "1 fix"; three read "3 fixes".
  return fmt::format("--- Auto-applicable ({} fix{}, safe to apply) ---\n", n, n == 1 ? "" : "es");
}

std::string review_header(size_t m) {
  return fmt::format("--- Needs review ({} suggestion{}) ---\n", m, m == 1 ? "" : "s");
}

json suggestions_result(const ToolBackend& backend, ToolTextWithSuggestions outcome,
                        bool client_supports_form_elicitation, ElicitationMode mode,
                        ToolCallContext& context) {
  std::vector<Suggestion> fixes, review;
  // Only MachineApplicable suggestions count as fixes; every other applicability goes to review.
  auto is_fix = [](const Suggestion& s) {
    return s.applicability == Applicability::MachineApplicable;
  };
  std::vector<Suggestion>& all = outcome.suggestions;
  // Counted first so both lists are reserved exactly; the loop then moves every suggestion out of
  // `all`.
  const auto fix_count = static_cast<size_t>(std::count_if(all.begin(), all.end(), is_fix));
  fixes.reserve(fix_count);
  review.reserve(all.size() - fix_count);
  for (Suggestion& s : all) (is_fix(s) ? fixes : review).push_back(std::move(s));

  // Without a review dialog, prompt mode lists the review suggestions plainly
  // rather than dropping them unasked.
  bool can_resolve = mode == ElicitationMode::AlwaysAccept ||
                     (mode == ElicitationMode::Prompt && backend.elicit_suggestions);
  // The dialog needs client support for form elicitation and something to review: two fixes and no
  // review suggestions take the plain way.
  bool dialog_way = client_supports_form_elicitation && can_resolve && !review.empty();
  if (!dialog_way) {
    // Appended piece by piece: the output text can be long, the lists too.
    std::string text = std::move(outcome.text);
    if (!fixes.empty())
      text.append("\n\n")
          .append(fix_header(fixes.size()))
          .append(backend.format_suggestion_list(fixes));
    if (!review.empty())
      text.append("\n")
          .append(review_header(review.size()))
          .append(backend.format_suggestion_list(review));
    return tool_result(one_text(std::move(text)), outcome.is_error);
  }

  std::string auto_part;
  // On the dialog way the fixes are formatted as a selection, to share one item with the chosen
  // review suggestions.
  if (!fixes.empty()) auto_part = fix_header(fixes.size()) + backend.format_selection(fixes);

  std::optional<std::vector<uint64_t>> chosen;
  if (mode == ElicitationMode::AlwaysAccept) {
    chosen.emplace();
    // AlwaysAccept takes every review suggestion without asking.
    for (const Suggestion& s : review) chosen->push_back(s.id);
  } else {
    // Nothing or an empty list back from the dialog leaves only the fixes in the answer.
    chosen = backend.elicit_suggestions(context, review);
  }

  json content = json::array();
  // One fix and review ids {4, 7, 9} with {7} chosen give a first item holding the fix header, the
  // fix and suggestion 7, then the output text as a second item.
  if (chosen && !chosen->empty()) {
    std::vector<Suggestion> selected = backend.filter_records_by_id(review, *chosen);
    content.push_back(text_item(auto_part + backend.format_selection(selected)));
  } else if (!auto_part.empty()) {
    content.push_back(text_item(std::move(auto_part)));
  }
  content.push_back(text_item(std::move(outcome.text)));
  return tool_result(std::move(content), outcome.is_error);
}

/// The tools/call result of a tool's outcome.
Outcome answer_of(const ToolBackend& backend, ToolOutcome outcome, std::string_view name,
                  bool client_supports_form_elicitation, ElicitationMode elicitation_mode,
                  ToolCallContext& context) {
  if (auto* failed = std::get_if<ToolFailed>(&outcome)) {
    // Cancellation gets a fixed message and no warning in the log.
    if (is_error_kind<CancelledError>(failed->error))
      return Outcome::ok(tool_result(one_text("Operation cancelled by client request."), true));
    std::string message = error_text(failed->error);
    log_warning(fmt::format("tool '{}' failed: {}", name, message));
    return Outcome::ok(tool_result(one_text("error: " + message), true));
  }
  if (auto* text = std::get_if<ToolText>(&outcome))
    return Outcome::ok(tool_result(one_text(std::move(text->text)), text->is_error));
  return Outcome::ok(
      suggestions_result(backend, std::move(std::get<ToolTextWithSuggestions>(outcome)),
                         client_supports_form_elicitation, elicitation_mode, context));
}

}  // namespace

ElicitSuggestions client_review_dialog() {
  // The inner lambda keeps a reference to the context's slot, so the context must outlive the
  // dialog call.
  return [](ToolCallContext& context, const std::vector<Suggestion>& review) {
    InFlightSlot& slot = context.slot;
    return elicit_suggestions(
        ElicitationLink{context.channel, kElicitationTimeout,
                        [](int code) { platform::exit_process(code); },
                        [&slot](std::string_view line) { forget_cancellation_in(line, slot); }},
        review);
  };
}

json tool_result(json content, bool is_error) {
  json result = json::object();
  result["content"] = std::move(content);
  // isError appears only when true.
  if (is_error) result["isError"] = true;
  return result;
}

Outcome run_tools_call(const ToolBackend& backend, const Message& request,
                       bool client_supports_form_elicitation, ElicitationMode elicitation_mode,
                       uint64_t progress_delay_ms, ToolCallContext& context) {
  const std::optional<json>& params = request.params;
  // Missing or null params are a JSON-RPC invalid-params error (-32602).
  if (!params || params->is_null()) return Outcome::fail(-32602, "tools/call requires params");

  std::string name;
  json arguments = json::object();
  std::optional<std::string> progress_token;
  // Params that are not an object, such as an array, reach the backend with an empty name and {}
  // as arguments.
  if (params->is_object()) {
    if (auto it = params->find("name"); it != params->end() && it->is_string())
      name = it->get<std::string>();
    if (auto it = params->find("arguments"); it != params->end()) arguments = *it;
    if (auto meta = params->find("_meta"); meta != params->end() && meta->is_object()) {
      if (auto token = meta->find("progressToken"); token != meta->end())
        progress_token = token_as_written(request.params_text, *token);
    }
  }

  log_info(fmt::format("tools/call received: id={} name={} arguments={}", request.id_text,
                       tarnwick::quoted(name), arguments_for_log(arguments)));

  CancelFlag cancel = make_cancel_flag();
  std::shared_ptr<ProgressReporter> reporter;
  std::optional<ProgressSink> sink;
  if (progress_token) {
    reporter = std::make_shared<ProgressReporter>(name, arguments, std::move(*progress_token),
                                                  progress_delay_ms,
                                                  write_notification_without_waiting, cancel);
    // The sink holds its own shared_ptr, so the reporter lives as long as any copy of the sink;
    // RunningCall closes it when the tool ends.
    sink = [reporter](std::string_view line) { reporter->report_cargo_progress(line); };
  }

  // A call cancelled while it waited in line does not run at all.
  ToolOutcome outcome = ToolFailed{CancelledError{}};
  if (context.slot.begin(*request.id, cancel)) {
    // Destroyed at the end of this block, so the slot is cleared and the reporter closed before
    // the answer, and any dialog in it, is built.
    RunningCall running(context.slot, reporter);
    reset_output_read();
    // Memory running out ends the call, not the server: what the call held
    // is freed on the way here.
    try {
      outcome = backend.handle_tool_call(name, std::move(arguments), sink ? &*sink : nullptr,
                                         std::move(cancel));
    } catch (const std::bad_alloc&) {
      outcome = ToolFailed{OutOfMemoryError{output_read()}};
    }
  }
  // Building the answer can itself run out of memory on a long text; the retry answers with the
  // much shorter out-of-memory error.
  try {
    return answer_of(backend, std::move(outcome), name, client_supports_form_elicitation,
                     elicitation_mode, context);
  } catch (const std::bad_alloc&) {
    return answer_of(backend, ToolFailed{OutOfMemoryError{output_read()}}, name,
                     client_supports_form_elicitation, elicitation_mode, context);
  }
}

ToolsCallHandler make_tools_call_handler(ToolBackend backend) {
  // The backend is moved into the handler once; each call reads it by const reference.
  return
      [backend = std::move(backend)](const Message& request, bool client_supports_form_elicitation,
                                     ElicitationMode elicitation_mode, uint64_t progress_delay_ms,
                                     ToolCallContext& context) {
        return run_tools_call(backend, request, client_supports_form_elicitation, elicitation_mode,
                              progress_delay_ms, context);
      };
}

}  // namespace tarnwick
