/*
 * Tests run_tools_call, which turns one tools/call request into an Outcome. It checks the params,
 * writes an info log line for the call, runs the backend's tool, and turns the tool's outcome into
 * a result made of text items, adding a warning line when a tool fails. TestBackend scripts the
 * tool and the suggestion dialog, and EnvelopeTest::call builds the Message, captures standard
 * output during the run and returns the outcome together with every line written.
 * SuggestionSections covers how auto-applicable and review suggestions are laid out as plain
 * sections, or selected in form mode, under each ElicitationMode.
 */
#include "server/envelope.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "../common/stdout_capture.h"
#include "peak_memory.h"
#include "server/call_log.h"
#include "suggest/selection.h"

namespace tarnwick {
namespace {

using testing::StdoutCapture;

/// Ids joined by commas, so the sections show which suggestions went where.
std::string ids_of(const std::vector<Suggestion>& list) {
  std::string out;
  // A comma goes only before a non-first id, so the ids 1 and 3 give "1,3" with no leading or
  // trailing comma.
  for (const Suggestion& s : list) out += (out.empty() ? "" : ",") + std::to_string(s.id);
  return out;
}

Suggestion suggestion(uint64_t id, Applicability applicability) {
  Suggestion s;
  s.id = id;
  s.applicability = applicability;
  return s;
}

/// A backend whose tool is scripted per test and whose suggestion texts show
/// which operation rendered which ids.
struct TestBackend {
  // Each backend call is forwarded here, so a test can swap the tool between two calls on the same
  // fixture.
  std::function<ToolOutcome(std::string_view, json, const ProgressSink*, CancelFlag)> tool;
  // The dialog's answer: no value stands for a declined dialog, and an empty vector for an empty
  // choice.
  std::optional<std::vector<uint64_t>> dialog_answer;
  std::vector<std::vector<uint64_t>> dialogs;  // review ids each dialog was asked about
  // When false, elicit_suggestions is left unset, so the backend offers no dialog at all.
  bool has_dialog = true;

  ToolBackend backend() {
    ToolBackend b;
    // The lambdas capture this, so the TestBackend must outlive the returned ToolBackend; call()
    // builds a new one for every request.
    b.handle_tool_call = [this](std::string_view name, json args, const ProgressSink* sink,
                                CancelFlag cancel) {
      return tool(name, std::move(args), sink, std::move(cancel));
    };
    if (has_dialog)
      b.elicit_suggestions = [this](ToolCallContext&, const std::vector<Suggestion>& review) {
        std::vector<uint64_t> ids;
        for (const Suggestion& s : review) ids.push_back(s.id);
        dialogs.push_back(ids);
        return dialog_answer;
      };
    // The real select_by_ids does the matching, so the tests check how answered ids are really
    // matched against the review suggestions.
    b.filter_records_by_id = select_by_ids;
    // The SEL and LIST markers show which formatter rendered which ids, and the empty-list text
    // shows when a selection matched nothing.
    b.format_selection = [](const std::vector<Suggestion>& list) {
      return list.empty() ? std::string("No suggestions selected.") : "SEL[" + ids_of(list) + "]";
    };
    b.format_suggestion_list = [](const std::vector<Suggestion>& list) {
      return "LIST[" + ids_of(list) + "]";
    };
    return b;
  }
};

struct CallResult {
  Outcome outcome;
  std::vector<json> lines;  // everything written to standard output
};

class EnvelopeTest : public ::testing::Test {
 protected:
  // form tells run_tools_call whether the client supports forms; by default there is no form
  // support, AlwaysSkip mode and the request id 1.
  CallResult call(const std::optional<json>& params, bool form = false,
                  ElicitationMode mode = ElicitationMode::AlwaysSkip, const json& id = json(1)) {
    ToolBackend backend = test.backend();
    ToolCallContext context{channel, slot};
    Message request;
    request.id = id;
    // The id's JSON text is the form the call log prints, so the id "a\"b" appears escaped in the
    // log line.
    request.id_text = to_json_text(id);
    request.params = params;
    const std::string params_text = params ? to_json_text(*params) : "";
    request.params_text = params_text;
    // Capture starts before the run, so the log line and any progress or warning notices written
    // during the call all end up in lines.
    StdoutCapture capture;
    Outcome outcome = run_tools_call(backend, request, form, mode, 0, context);
    return {std::move(outcome), capture.finish_messages()};
  }

  /// The result's text items.
  static std::vector<std::string> texts(const Outcome& outcome) {
    std::vector<std::string> out;
    for (const json& item : outcome.result->at("content")) {
      EXPECT_EQ(item.at("type"), "text");
      out.push_back(item.at("text").get<std::string>());
    }
    return out;
  }

  static std::vector<json> with_method(const std::vector<json>& lines, const std::string& method) {
    std::vector<json> out;
    for (const json& line : lines)
      if (line.value("method", "") == method) out.push_back(line);
    return out;
  }

  // The fixture's members persist across calls within one test, which lets a tool reach the slot
  // and cancel its own request.
  TestBackend test;
  LineChannel channel;
  InFlightSlot slot;
};

// Params that are absent and params that are JSON null are both refused before anything is logged
// or the tool runs.
TEST_F(EnvelopeTest, MissingParamsIsAProtocolErrorWithoutLogOrCall) {
  bool called = false;
  test.tool = [&](auto...) -> ToolOutcome {
    called = true;
    return ToolText{"x"};
  };
  for (const std::optional<json>& params : {std::optional<json>(), std::optional<json>(nullptr)}) {
    CallResult r = call(params);
    ASSERT_FALSE(r.outcome.result);
    EXPECT_EQ(r.outcome.error.code, -32602);
    EXPECT_EQ(r.outcome.error.message, "tools/call requires params");
    EXPECT_TRUE(r.lines.empty());
  }
  EXPECT_FALSE(called);
}

TEST_F(EnvelopeTest, ReadsNameAndArgumentsAndLogsTheCall) {
  std::string seen_name;
  json seen_args;
  test.tool = [&](std::string_view name, json args, const ProgressSink*,
                  CancelFlag) -> ToolOutcome {
    seen_name = std::string(name);
    seen_args = std::move(args);
    return ToolText{"ok"};
  };

  // Params that are an array yield an empty name and empty-object arguments, and the log line
  // shows both of them.
  CallResult r = call(json::array({1, 2}));
  EXPECT_EQ(seen_name, "");
  EXPECT_EQ(seen_args, json::object());
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(r.lines[0]["params"],
            json({{"data", "tools/call received: id=1 name=\"\" arguments={}"},
                  {"level", "info"},
                  {"logger", "tarnwick"}}));

  // Explicit null arguments reach the tool as null rather than being replaced by an empty object.
  r = call(json{{"name", "cargo_build"}, {"arguments", nullptr}});
  EXPECT_EQ(seen_name, "cargo_build");
  EXPECT_TRUE(seen_args.is_null());
  EXPECT_EQ(r.lines.at(0)["params"]["data"],
            "tools/call received: id=1 name=\"cargo_build\" arguments=null");
  // A name that is not a string is read as empty, while arguments that are a plain string are
  // passed through unchanged.
  call(json{{"name", 7}, {"arguments", "text"}});
  EXPECT_EQ(seen_name, "");
  EXPECT_EQ(seen_args, "text");
  // Missing arguments default to an empty object.
  call(json{{"name", "cargo_build"}});
  EXPECT_EQ(seen_args, json::object());

  // The id is logged as JSON text with its quote escaped, and the argument keys come out sorted,
  // so b then a is logged as a then b.
  r = call(json{{"name", "cargo_build"}, {"arguments", {{"b", 1}, {"a", "q"}}}}, false,
           ElicitationMode::AlwaysSkip, json("a\"b"));
  EXPECT_EQ(
      r.lines.at(0)["params"]["data"],
      "tools/call received: id=\"a\\\"b\" name=\"cargo_build\" arguments={\"a\":\"q\",\"b\":1}");
}

// Memory running out in a tool ends its call with an answer that says so;
// the next call runs as usual.
TEST_F(EnvelopeTest, RunningOutOfMemoryEndsTheCallNotTheServer) {
  const json params = {{"name", "cargo_test"}};
  // A bad_alloc thrown by the tool is turned into an isError result for this call alone; the next
  // call below still returns its own text.
  test.tool = [](auto...) -> ToolOutcome { throw std::bad_alloc(); };
  CallResult r = call(params);
  EXPECT_EQ(r.outcome.result->at("isError"), true);
  ASSERT_EQ(texts(r.outcome).size(), 1u);
  EXPECT_TRUE(texts(r.outcome)[0].starts_with(
      "error: the output was too large for the memory the server may use"))
      << texts(r.outcome)[0];
  test.tool = [](auto...) -> ToolOutcome { return ToolText{"fine"}; };
  EXPECT_EQ(texts(call(params).outcome), std::vector<std::string>{"fine"});
}

// What was read is told when anything was.
TEST(OutOfMemoryText, TellsWhatWasReadWhenAnythingWas) {
  // With 5 bytes read, the message tells that count; with 0, the byte count is left out of the
  // sentence.
  EXPECT_NE(error_text(OutOfMemoryError{5}).find("ran out of memory after reading 5 bytes of it."),
            std::string::npos);
  EXPECT_NE(error_text(OutOfMemoryError{0}).find("may use: it ran out of memory. The call"),
            std::string::npos);
}

TEST_F(EnvelopeTest, OutcomesBecomeResults) {
  const json params = {{"name", "cargo_check"}};
  ToolOutcome next = ToolText{"fine"};
  test.tool = [&](auto...) { return next; };

  // A plain text outcome becomes one text item, and the isError key is left out entirely rather
  // than set to false.
  CallResult r = call(params);
  EXPECT_EQ(*r.outcome.result, json({{"content", {{{"text", "fine"}, {"type", "text"}}}}}));
  EXPECT_FALSE(r.outcome.result->contains("isError"));

  // Text marked as an error sets isError, but unlike a failure it adds no warning line.
  next = ToolText{"cargo said no", true};
  r = call(params);
  EXPECT_EQ(r.outcome.result->at("isError"), true);
  EXPECT_EQ(texts(r.outcome), std::vector<std::string>{"cargo said no"});
  EXPECT_EQ(with_method(r.lines, "notifications/message").size(), 1u);  // the call's info line only

  // A failed tool's message gets an "error: " prefix in the result, plus a warning notice that
  // names the tool.
  next = ToolFailed{make_error("boom")};
  r = call(params);
  EXPECT_EQ(r.outcome.result->at("isError"), true);
  EXPECT_EQ(texts(r.outcome), std::vector<std::string>{"error: boom"});
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1]["params"]["level"], "warning");
  EXPECT_EQ(r.lines[1]["params"]["data"], "tool 'cargo_check' failed: boom");

  next = ToolFailed{TimeoutError{Duration{2, 0}}};
  r = call(params);
  ASSERT_EQ(texts(r.outcome).size(), 1u);
  EXPECT_TRUE(texts(r.outcome)[0].starts_with("error: Operation timed out after 2"));
  EXPECT_EQ(r.lines.size(), 2u);

  // A cancellation gets no "error: " prefix and raises no warning, so only the call's own info
  // line is written.
  next = ToolFailed{CancelledError{}};
  r = call(params);
  EXPECT_EQ(
      to_json_text(*r.outcome.result),
      R"({"content":[{"text":"Operation cancelled by client request.","type":"text"}],"isError":true})");
  EXPECT_EQ(r.lines.size(), 1u);  // no warning for a cancelled call
}

// The slot holds the request id only while the tool runs, and it matches on both JSON type and
// value: 4 cancels, while "4" and 5 do not.
TEST_F(EnvelopeTest, RequestIsInFlightOnlyWhileTheToolRuns) {
  bool cancelled_seen = false;
  test.tool = [&](std::string_view, json, const ProgressSink*, CancelFlag cancel) -> ToolOutcome {
    EXPECT_FALSE(cancel->load());
    EXPECT_FALSE(slot.cancel(json(5)));    // another id
    EXPECT_FALSE(slot.cancel(json("4")));  // same digits, other type
    EXPECT_TRUE(slot.cancel(json(4)));
    cancelled_seen = cancel->load();
    return ToolFailed{CancelledError{}};
  };
  call(json{{"name", "slow"}}, false, ElicitationMode::AlwaysSkip, json(4));
  EXPECT_TRUE(cancelled_seen);
  // Once the call returns, the slot no longer holds id 4, so a late cancel finds nothing.
  EXPECT_FALSE(slot.cancel(json(4)));
}

TEST_F(EnvelopeTest, TheCallLogHidesEnvValuesAndCutsLongArguments) {
  test.tool = [&](auto...) -> ToolOutcome { return ToolText{"ok"}; };
  auto logged = [&](const json& arguments) {
    CallResult r = call(json{{"name", "t"}, {"arguments", arguments}});
    return r.lines.at(0)["params"]["data"].get<std::string>();
  };
  // Every value under env, null included, is logged as "<redacted>", while the same text under
  // another key is logged as it stands.
  EXPECT_EQ(logged(json{{"env", {{"TOKEN", "s3cret"}, {"GONE", nullptr}}}, {"x", "s3cret"}}),
            R"(tools/call received: id=1 name="t" arguments={"env":{"GONE":"<redacted>",)"
            R"("TOKEN":"<redacted>"},"x":"s3cret"})");
  // An env that is not an object is redacted as a whole.
  EXPECT_EQ(logged(json{{"env", "TOKEN=s3cret"}}),
            R"(tools/call received: id=1 name="t" arguments={"env":"<redacted>"})");

  const std::string big(10000, 'a');
  std::string line = logged(json{{"p", big}});
  const std::string prefix = R"(tools/call received: id=1 name="t" arguments={"p":")";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix);
  // The arguments text is 6 + 10000 + 2 = 10008 bytes; 4096 of them are kept, leaving 5912
  // truncated. The prefix already holds the first 6 of them.
  EXPECT_EQ(line.size(),
            prefix.size() + 4096 - 6 + std::string("... (5912 more bytes truncated)").size());
  EXPECT_TRUE(line.ends_with("aaa... (5912 more bytes truncated)"))
      << line.substr(line.size() - 60);
}

TEST(CallLog, AHugeArgumentIsNeverWrittenOutWhole) {
  // The 15 MiB argument is large enough that writing it out whole would show up clearly in the
  // process's peak memory.
  const json arguments = {{"env", {{"K", "v"}}}, {"p", std::string(15 << 20, 'a')}};
  const json no_env = {{"p", arguments["p"]}};
  // A negative figure means the platform gives no peak-memory reading, so the test is skipped.
  long before = testing::peak_kib_since_reset(true);
  if (before < 0) GTEST_SKIP() << "no peak memory figures";
  std::string with_env_text = arguments_for_log(arguments);
  std::string plain_text = arguments_for_log(no_env);
  long grown = testing::peak_kib_since_reset(false) - before;
  // Growth stays under 8 MiB while the text would take 15 MiB, which shows the arguments are cut
  // while being written, never built whole first.
  EXPECT_LT(grown, 8 * 1024) << "KiB beyond the 15 MiB arguments";
  const std::string head = R"({"env":{"K":"<redacted>"},"p":")";
  // Worked: the head, then 15 MiB of 'a', then the two closing bytes; the first 4096 bytes are
  // kept and the remaining whole - 4096 are reported as truncated.
  const size_t whole = head.size() + (15 << 20) + 2;  // with the closing `"}`
  EXPECT_EQ(with_env_text, head + std::string(4096 - head.size(), 'a') + "... (" +
                               std::to_string(whole - 4096) + " more bytes truncated)");
  // Without env the text is {"p":" plus 15 MiB plus "}, so 15 MiB + 8 bytes, of which all but 4096
  // are truncated.
  EXPECT_TRUE(plain_text.ends_with("a... (" + std::to_string((15 << 20) + 8 - 4096) +
                                   " more bytes truncated)"));
}

// A progress sink is given only when params carry _meta as an object with a progressToken; a
// string _meta, a _meta without the token, or a _meta inside the arguments all get none.
TEST_F(EnvelopeTest, ProgressOnlyWithATokenAndCountedPerCall) {
  ProgressSink kept;
  bool had_sink = false;
  test.tool = [&](std::string_view, json, const ProgressSink* sink, CancelFlag) -> ToolOutcome {
    had_sink = sink != nullptr;
    if (sink) {
      for (const char* line : {"one", "", "42", "two", "tarnwick: three"}) (*sink)(line);
      kept = *sink;
    }
    return ToolText{"done"};
  };

  for (const json& params :
       {json{{"name", "cargo_build"}}, json{{"name", "cargo_build"}, {"_meta", "tok"}},
        json{{"name", "cargo_build"}, {"_meta", {{"other", 1}}}},
        json{{"name", "cargo_build"}, {"arguments", {{"_meta", {{"progressToken", 1}}}}}}}) {
    CallResult r = call(params);
    EXPECT_FALSE(had_sink) << params;
    EXPECT_TRUE(with_method(r.lines, "notifications/progress").empty());
  }

  // A token of any JSON type, null included, gives a sink, and each notice echoes the token back
  // unchanged.
  for (const json& token : {json(nullptr), json("t-1"), json(17)}) {
    CallResult r = call(json{{"name", "cargo_build"}, {"_meta", {{"progressToken", token}}}});
    EXPECT_TRUE(had_sink);
    std::vector<json> progress = with_method(r.lines, "notifications/progress");
    // Of the five lines sent, only three become notices; progress counts from 0 for each call, and
    // the last notice carries "tarnwick: three".
    ASSERT_EQ(progress.size(), 3u) << token;
    for (size_t i = 0; i < progress.size(); ++i) {
      EXPECT_EQ(progress[i]["params"]["progress"], i);
      EXPECT_EQ(progress[i]["params"]["progressToken"], token);
      ASSERT_TRUE(progress[i]["params"].contains("progressToken"));
    }
    EXPECT_EQ(progress[2]["params"]["message"], "tarnwick: three");
  }

  // A sink kept past the call's end stays silent.
  StdoutCapture capture;
  // A sink copied and used after its call has ended writes nothing.
  kept("late line");
  EXPECT_TRUE(capture.finish_messages().empty());
}

// Fixture that drives the suggestion layout through a scripted tool returning text plus
// suggestions.
class SuggestionSections : public EnvelopeTest {
 protected:
  /// Answers with `fixes` auto-applicable and `reviews` review suggestions,
  /// interleaved in output order.
  void answer_with(int fixes, int reviews, bool is_error = false) {
    std::vector<Suggestion> list;
    uint64_t id = 1;
    // In each round, a review suggestion comes first and then an auto-applicable one, with ids
    // counted up from 1; for example (1, 2) gives review 1, auto 2, review 3.
    for (int i = 0; i < std::max(fixes, reviews); ++i) {
      if (i < reviews)
        list.push_back(suggestion(
            id++, i % 2 ? Applicability::HasPlaceholders : Applicability::MaybeIncorrect));
      if (i < fixes) list.push_back(suggestion(id++, Applicability::MachineApplicable));
    }
    test.tool = [list, is_error](auto...) -> ToolOutcome {
      return ToolTextWithSuggestions{"out", list, is_error};
    };
  }

  // Every run calls cargo_check and returns only the result's text items.
  std::vector<std::string> run(bool form, ElicitationMode mode) {
    return texts(call(json{{"name", "cargo_check"}}, form, mode).outcome);
  }
};

// In plain mode the sections are appended to the output: a blank line comes before the
// auto-applicable header, and the counts use singular or plural.
TEST_F(SuggestionSections, PlainWayCountsAndEndings) {
  using V = std::vector<std::string>;
  answer_with(0, 0);
  EXPECT_EQ(run(false, ElicitationMode::AlwaysSkip), V{"out"});
  // Ids: review 1, fix 2, review 3.
  answer_with(1, 2);
  EXPECT_EQ(run(false, ElicitationMode::AlwaysSkip),
            V{"out\n\n--- Auto-applicable (1 fix, safe to apply) ---\nLIST[2]"
              "\n--- Needs review (2 suggestions) ---\nLIST[1,3]"});
  // Ids: review 1, fix 2, fix 3.
  answer_with(2, 1);
  EXPECT_EQ(run(false, ElicitationMode::AlwaysSkip),
            V{"out\n\n--- Auto-applicable (2 fixes, safe to apply) ---\nLIST[2,3]"
              "\n--- Needs review (1 suggestion) ---\nLIST[1]"});
  // Without auto-applicable suggestions, only one newline separates the output from the review
  // section.
  answer_with(0, 1);
  EXPECT_EQ(run(false, ElicitationMode::AlwaysSkip),
            V{"out\n--- Needs review (1 suggestion) ---\nLIST[1]"});
  answer_with(2, 0);
  EXPECT_EQ(run(false, ElicitationMode::AlwaysSkip),
            V{"out\n\n--- Auto-applicable (2 fixes, safe to apply) ---\nLIST[1,2]"});

  // No dialog without form support, in always-skip mode, or with nothing to review.
  const std::string plain =
      "out\n\n--- Auto-applicable (2 fixes, safe to apply) ---\nLIST[2,3]"
      "\n--- Needs review (1 suggestion) ---\nLIST[1]";
  // Plain layout is kept without form support in any mode, and with forms in AlwaysSkip mode.
  answer_with(2, 1);
  EXPECT_EQ(run(false, ElicitationMode::AlwaysAccept), V{plain});
  EXPECT_EQ(run(false, ElicitationMode::Prompt), V{plain});
  EXPECT_EQ(run(true, ElicitationMode::AlwaysSkip), V{plain});
  // With nothing to review, Prompt asks no dialog and shows only the auto-applicable section.
  answer_with(1, 0);
  EXPECT_EQ(run(true, ElicitationMode::Prompt),
            V{"out\n\n--- Auto-applicable (1 fix, safe to apply) ---\nLIST[1]"});
  EXPECT_TRUE(test.dialogs.empty());
}

// With forms, AlwaysAccept yields two items: the auto-applicable section followed by the selection
// of every review suggestion, and then the output.
TEST_F(SuggestionSections, AlwaysAcceptSelectsEveryReviewWithoutDialog) {
  using V = std::vector<std::string>;
  answer_with(1, 2);
  EXPECT_EQ(run(true, ElicitationMode::AlwaysAccept),
            (V{"--- Auto-applicable (1 fix, safe to apply) ---\nSEL[2]SEL[1,3]", "out"}));
  answer_with(0, 1);
  // With no auto-applicable suggestions, the first item is just the selection of all review
  // suggestions.
  EXPECT_EQ(run(true, ElicitationMode::AlwaysAccept), (V{"SEL[1]", "out"}));
  EXPECT_TRUE(test.dialogs.empty());
}

// The dialog is shown only the review ids 1 and 3; answering 3 selects it, and the tool's error
// flag is still carried into the result.
TEST_F(SuggestionSections, PromptAsksAboutReviewSuggestionsOnly) {
  using V = std::vector<std::string>;
  answer_with(2, 2, /*is_error=*/true);  // ids: review 1, fix 2, review 3, fix 4
  test.dialog_answer = std::vector<uint64_t>{3};
  CallResult r = call(json{{"name", "cargo_clippy"}}, true, ElicitationMode::Prompt);
  EXPECT_EQ(texts(r.outcome),
            (V{"--- Auto-applicable (2 fixes, safe to apply) ---\nSEL[2,4]SEL[3]", "out"}));
  EXPECT_EQ(r.outcome.result->at("isError"), true);
  ASSERT_EQ(test.dialogs.size(), 1u);
  EXPECT_EQ(test.dialogs[0], (std::vector<uint64_t>{1, 3}));

  // Ids that match no review suggestion (a fix's id among them) select nothing.
  test.dialog_answer = std::vector<uint64_t>{2, 99};
  // Neither 2 (an auto-applicable id) nor 99 matches a review suggestion, so the selection text
  // reports that nothing was selected.
  EXPECT_EQ(run(true, ElicitationMode::Prompt),
            (V{"--- Auto-applicable (2 fixes, safe to apply) ---\nSEL[2,4]No suggestions selected.",
               "out"}));

  // Declined, or an empty choice: the auto part alone, or the output alone.
  for (const auto& answer : {std::optional<std::vector<uint64_t>>(),
                             std::optional<std::vector<uint64_t>>(std::vector<uint64_t>{})}) {
    // A declined or empty answer drops the review selection, leaving the auto-applicable section,
    // or the output alone when there is none.
    test.dialog_answer = answer;
    answer_with(2, 2);
    EXPECT_EQ(run(true, ElicitationMode::Prompt),
              (V{"--- Auto-applicable (2 fixes, safe to apply) ---\nSEL[2,4]", "out"}));
    answer_with(0, 2);
    EXPECT_EQ(run(true, ElicitationMode::Prompt), V{"out"});
  }
}

TEST_F(SuggestionSections, PromptWithoutADialogListsReviewSuggestionsPlainly) {
  using V = std::vector<std::string>;
  // In Prompt mode without a dialog, the layout falls back to the plain sections.
  test.has_dialog = false;
  answer_with(1, 1);  // ids: review 1, fix 2
  EXPECT_EQ(run(true, ElicitationMode::Prompt),
            V{"out\n\n--- Auto-applicable (1 fix, safe to apply) ---\nLIST[2]"
              "\n--- Needs review (1 suggestion) ---\nLIST[1]"});
  // Always-accept needs no dialog and still selects.
  EXPECT_EQ(run(true, ElicitationMode::AlwaysAccept),
            (V{"--- Auto-applicable (1 fix, safe to apply) ---\nSEL[2]SEL[1]", "out"}));
}

}  // namespace
}  // namespace tarnwick
