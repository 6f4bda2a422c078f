// Retries of busy-file failures, the holder report and the call's one
// deadline, with the scripted stand-in and with the real cargo.
#include <gtest/gtest.h>

#include "exec/invoke.h"
#include "invoke_test_support.h"

namespace tarnwick {
namespace {

using namespace tarnwick::testing;
using Clock = std::chrono::steady_clock;

// Each retry waits delay_ms, and a busy failure is tried at most attempts times in all, so
// attempts=3 gives notices numbered 2/3 and 3/3. retry_on_busy keeps its default, which these
// tests expect to allow retries.
ServerSettings retry_settings(uint64_t delay_ms, uint32_t attempts = 3) {
  ServerSettings settings;
  settings.retry_delay_ms = delay_ms;
  settings.retry_max_attempts = attempts;
  settings.unsafe_windows_rm = true;
  return settings;
}

/// What the stand-in writes when a file it needs is held elsewhere.
std::string busy_script(const std::string& path) {
  // The script's err lines reach cargo's standard error without the prefix, and exit sets the
  // code. The os error 26 line is what is_transient_busy_error accepts, so the run counts as a
  // busy failure, and the quoted path is the one the holder report later names.
  return "err error: failed to write `" + path +
         "`\nerr \nerr Caused by:\nerr   Text file busy (os error 26)\nexit 101\n";
}

// The holder as the "file held by" progress line names it: the program name, its resolved path
// (real_path_of, matching what the lookup reports), then the PID of the HeldFile child.
std::string holder_label(const HeldFile& held) {
  return "hold_file (" + real_path_of(test_bin("hold_file")) + ") (PID " +
         std::to_string(held.pid()) + ")";
}

// Attempt 1 fails busy on a file a live process holds, and attempt 2 succeeds. The sink must show
// the holder line, then the notice for attempt 2 of 3, then attempt 2's stdout line, and nothing
// from attempt 1's standard error.
TEST(RunWithRetry, BusyFailureIsRetriedAndTheSecondAttemptWins) {
  FakeCargo cargo;
  std::string held_path = cargo.path("held.bin");
  // The file sits in the scripted cargo's folder and is held open by a real process, so the holder
  // lookup has a PID to find.
  HeldFile held(held_path);
  // ready is true only once the child has written ready, so the file is already open before cargo
  // starts.
  ASSERT_TRUE(held.ready());
  cargo.script_for(1, busy_script(held_path));
  cargo.script_for(2, "out {\"reason\":\"build-finished\",\"success\":true}\nexit 0\n");
  SettingsScope settings(retry_settings(100));
  RecordingSink sink;
  RunResult result = run_cargo_with_retry(request_for(sink, {"build"}));
  ASSERT_TRUE(result.ok()) << error_text(result.error());
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->stdout_text, "{\"reason\":\"build-finished\",\"success\":true}\n");
  EXPECT_EQ(result->stderr_text, "") << "only the last attempt's output is returned";
  // Exactly two runs: the success ends the loop before the third allowed attempt.
  EXPECT_EQ(cargo.calls().size(), 2u);
  EXPECT_EQ(sink.lines, (std::vector<std::string>{
                            "tarnwick: file held by: " + holder_label(held),
                            "tarnwick: transient file-busy error; retrying in 100ms (attempt 2/3)",
                            "{\"reason\":\"build-finished\",\"success\":true}",
                        }));
}

// A script without a number covers every run, so all three attempts fail busy. The last attempt's
// standard error is returned with the holder report and then the give-up line appended.
TEST(RunWithRetry, GiveUpReportNamesTheHoldingProcess) {
  FakeCargo cargo;
  std::string held_path = cargo.path("held.bin");
  HeldFile held(held_path);
  ASSERT_TRUE(held.ready());
  cargo.script(busy_script(held_path));
  SettingsScope settings(retry_settings(20));
  RecordingSink sink;
  // The +stable toolchain argument is passed over when judging the subcommand, so check is still
  // retried.
  RunResult result = run_cargo_with_retry(request_for(sink, {"+stable", "check"}));
  ASSERT_TRUE(result.ok()) << error_text(result.error());
  EXPECT_EQ(result->exit_code, 101);
  EXPECT_EQ(cargo.calls().size(), 3u);
  // The report opens with a blank line and a file count, then under each path lists every holder
  // by PID, name and resolved program path; the trailing bracketed field is matched literally.
  std::string report = "\ntarnwick: 1 file(s) reported in use by other processes:\n  " + held_path +
                       "\n    PID " + std::to_string(held.pid()) + " - hold_file (" +
                       real_path_of(test_bin("hold_file")) + ") [unknown]\n";
  std::string give_up =
      "tarnwick: gave up after 3 attempts on transient file-busy error; cargo last exited with "
      "code 101";
  EXPECT_EQ(result->stderr_text, "error: failed to write `" + held_path +
                                     "`\n\nCaused by:\n  Text file busy (os error 26)\n" + report +
                                     give_up + "\n");
  // One holder line per attempt: the lookup runs after each of the three busy failures, not only
  // before giving up.
  EXPECT_EQ(sink.count_starting("tarnwick: file held by: " + holder_label(held)), 3u);
  // The last notice reads 3/3, the number of the attempt about to start against the maximum.
  EXPECT_TRUE(sink.saw("tarnwick: transient file-busy error; retrying in 20ms (attempt 3/3)"));
  // The give-up line is also sent to the sink, as its final line.
  EXPECT_EQ(sink.lines.back(), give_up);
}

// Busy failures from subcommands outside the retry list run once, with no notice and no give-up
// text, since nothing was retried.
TEST(RunWithRetry, OnlyRetryableSubcommandsAreRetried) {
  FakeCargo cargo;
  cargo.script(busy_script("/nowhere/held.bin"));
  SettingsScope settings(retry_settings(1));
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {"update"}, {"nextest", "run"}, {"+stable"}, {"publish"}, {"fix"}}) {
    RecordingSink sink;
    RunResult result = run_cargo_with_retry(request_for(sink, argv));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->exit_code, 101);
    EXPECT_EQ(sink.count_starting("tarnwick: transient"), 0u) << argv[0];
    EXPECT_EQ(result->stderr_text.find("gave up"), std::string::npos)
        << "one attempt has no give-up message";
  }
  // One call per argv across the five loop passes, each run once.
  EXPECT_EQ(cargo.calls().size(), 5u);

  // The toolchain prefix is skipped here as well. The match is case-sensitive, so Build is
  // rejected, and an empty argv is never retryable.
  EXPECT_TRUE(is_retryable_subcommand({"+nightly", "clippy"}));
  EXPECT_TRUE(is_retryable_subcommand({"metadata"}));
  EXPECT_FALSE(is_retryable_subcommand({}));
  EXPECT_FALSE(is_retryable_subcommand({"Build"}));
}

// Three runs that must each start cargo once: a compiler error that is not a busy message, a busy
// failure with zero attempts allowed, and a busy failure with retries turned off.
TEST(RunWithRetry, OrdinaryFailuresAndDisabledRetriesRunOnce) {
  FakeCargo cargo;
  cargo.script("err error[E0425]: cannot find value `x` in this scope\nexit 101\n");
  SettingsScope settings(retry_settings(1));
  RecordingSink sink;
  RunResult result = run_cargo_with_retry(request_for(sink, {"build"}));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->exit_code, 101);
  EXPECT_EQ(cargo.calls().size(), 1u);

  cargo.script(busy_script("/nowhere/held.bin"));
  // This scope replaces the published settings while the first scope is still alive; the end of
  // each scope publishes defaults, not the earlier settings.
  SettingsScope zero_attempts(retry_settings(1, 0));  // counts as one
  result = run_cargo_with_retry(request_for(sink, {"build"}));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(cargo.calls().size(), 2u);
  // With a single attempt nothing was retried, so no give-up line is added.
  EXPECT_EQ(result->stderr_text.find("gave up"), std::string::npos);

  ServerSettings off = retry_settings(1);
  off.retry_on_busy = false;
  SettingsScope no_retries(off);
  result = run_cargo_with_retry(request_for(sink, {"build"}));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(cargo.calls().size(), 3u);
  // The sink is shared by all three runs, so a count of zero covers each of them.
  EXPECT_EQ(sink.count_starting("tarnwick: transient"), 0u);
}

// Worked case: runs 1 and 2 take about 200 ms each with a 100 ms wait after each, so run 3 starts
// near 0.6 s and would sleep for 60 s. The call's 4 s deadline is what ends it.
TEST(RunWithRetry, OneDeadlineCoversEveryAttemptAndWait) {
  // Two quick busy failures, then an attempt that would outlast the call.
  // The budget leaves seconds of slack for a loaded machine to start all three.
  FakeCargo cargo;
  cargo.script_for(1, "sleep 200\n" + busy_script("/nowhere/held.bin"));
  cargo.script_for(2, "sleep 200\n" + busy_script("/nowhere/held.bin"));
  cargo.script_for(3, "sleep 60000\n");
  // Five attempts are allowed, so running out of attempts cannot end the call before the deadline
  // does.
  SettingsScope settings(retry_settings(100, 5));
  RecordingSink sink;
  RunRequest request = request_for(sink, {"build"});
  // One budget for the whole call: the attempts and the waits between them all draw on it.
  request.timeout = Duration::from_millis(4000);
  auto start = Clock::now();
  RunResult result = run_cargo_with_retry(request);
  double wall = seconds_since(start);
  ASSERT_FALSE(result.ok());
  // Running out of time yields an error result rather than a RunResult carrying an exit code.
  ASSERT_TRUE(is_error_kind<TimeoutError>(result.error())) << error_text(result.error());
  ASSERT_EQ(cargo.calls().size(), 3u);
  // The third attempt started at least 0.6 s into the call, so a time of the
  // whole budget or more can only be the whole call's.
  double elapsed = std::get<TimeoutError>(result.error()).elapsed.as_secs_f64();
  EXPECT_GE(elapsed, 4.0) << "the whole call, not the last attempt";
  // The reported time cannot exceed the wall time the test measured around the call.
  EXPECT_LE(elapsed, wall);
  EXPECT_LT(wall, 4.0 + 5.0) << "the call ends at its deadline, not the attempt's";
}

// With phased set, each attempt gets the full timeout. Runs 1 and 2 each spend 600 ms after
// build-finished, with a 50 ms wait after each, which is over 1.2 s and past a 1000 ms budget
// shared across the call; run 3 still starts and is the one that times out.
TEST(RunWithRetry, PhasedAttemptsEachGetTheWholeTimeout) {
  FakeCargo cargo;
  std::string busy_after_build =
      "out {\"reason\":\"build-finished\",\"success\":true}\nsleep 600\n" +
      busy_script("/nowhere/held.bin");
  cargo.script_for(1, busy_after_build);
  cargo.script_for(2, busy_after_build);
  cargo.script_for(3, "out {\"reason\":\"build-finished\",\"success\":true}\nsleep 60000\n");
  SettingsScope settings(retry_settings(50));
  RecordingSink sink;
  RunRequest request = request_for(sink, {"test"});
  request.timeout = Duration::from_millis(1000);
  request.phased = true;
  RunResult result = run_cargo_with_retry(request);
  ASSERT_FALSE(result.ok());
  ASSERT_TRUE(is_error_kind<TimeoutError>(result.error())) << error_text(result.error());
  double elapsed = std::get<TimeoutError>(result.error()).elapsed.as_secs_f64();
  EXPECT_GE(elapsed, 1.0);
  // The elapsed time is measured within the third attempt, which began more than 1.2 s into the
  // call.
  EXPECT_LT(elapsed, 1.4) << "the third attempt's own phase time";
  EXPECT_EQ(cargo.calls().size(), 3u);

  // A zero timeout fails at once with a timeout error; the call count staying at 3 shows cargo was
  // not started.
  request.timeout = Duration{};
  result = run_cargo_with_retry(request);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(is_error_kind<TimeoutError>(result.error()));
  EXPECT_EQ(cargo.calls().size(), 3u) << "a zero phase budget starts nothing";
}

// The retry wait is 10 s. Cancelling when the retry notice arrives must end the call within 0.2 s
// with the cancellation message, and with no second cargo run.
TEST(RunWithRetry, CancellingDuringTheWaitEndsTheCallPromptly) {
  FakeCargo cargo;
  cargo.script(busy_script("/nowhere/held.bin"));
  SettingsScope settings(retry_settings(10'000));
  // The cancel token is published only for the lifetime of this scope.
  CancelScope cancel;
  RecordingSink sink;
  Clock::time_point cancelled_at;
  // on_line runs inside the sink call, so the cancel is set the moment the runner emits the
  // notice, which comes before the wait.
  sink.on_line = [&](const std::string& line) {
    if (line.starts_with("tarnwick: transient")) {
      cancelled_at = Clock::now();
      cancel.cancel();
    }
  };
  RunResult result = run_cargo_with_retry(request_for(sink, {"build"}));
  // Measured from the notice, so the time of the busy run itself is not counted.
  double reaction = seconds_since(cancelled_at);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(error_text(result.error()), "Operation cancelled by client request.");
  EXPECT_LT(reaction, 0.2);
  EXPECT_EQ(cargo.calls().size(), 1u);
}

/// Builds the crate's tests and returns the test executable's path.
std::string build_test_binary(const TempCrate& crate) {
  // No sink, so this build's lines are collected but not streamed. The caller must have RealCargo
  // in scope so that the toolchain's cargo runs.
  RunRequest request;
  request.argv = {"test", "--no-run", "--message-format=json"};
  request.cwd = crate.path();
  RunResult built = run_cargo_once(request);
  // A start error or a failed build yields an empty path, which the caller asserts against.
  if (!built.ok() || built->exit_code != 0) return "";
  const std::string key = "\"executable\":\"";
  size_t at = built->stdout_text.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  // Returns the value of the first executable key, cut at the next double quote.
  return built->stdout_text.substr(at, built->stdout_text.find('"', at) - at);
}

// Holding the built test binary open for writing makes executing it fail with Text file busy
// (ETXTBSY), so cargo test fails with a busy error, and two attempts are allowed. The first block
// holds the file throughout and expects a give-up; the second part releases it on the retry notice
// and expects the retried run to pass.
TEST(RunWithRetry, RealTestBinaryHeldOpenIsReportedAndRetriedUntilReleased) {
  RealCargo real;
  TempCrate crate("held", {{"src/lib.rs", "#[test]\nfn passes() {}\n"}});
  std::string binary = build_test_binary(crate);
  ASSERT_FALSE(binary.empty());
  SettingsScope settings(retry_settings(50, 2));

  {
    // Scoped so this holder is released, and waited for, before the second part opens a new one.
    HeldFile held(binary);
    ASSERT_TRUE(held.ready());
    RecordingSink sink;
    RunRequest request = request_for(sink, {"test"});
    request.cwd = crate.path();
    RunResult result = run_cargo_with_retry(request);
    ASSERT_TRUE(result.ok()) << error_text(result.error());
    // The exit code comes from real cargo, so only non-zero is checked, and the expected give-up
    // line is built from that same code.
    EXPECT_NE(result->exit_code, 0);
    EXPECT_NE(result->stderr_text.find("Text file busy (os error 26)"), std::string::npos);
    EXPECT_NE(result->stderr_text.find(
                  "tarnwick: 1 file(s) reported in use by other processes:\n  " + binary +
                  "\n    PID " + std::to_string(held.pid()) + " - hold_file ("),
              std::string::npos)
        << result->stderr_text;
    EXPECT_TRUE(
        result->stderr_text.ends_with("tarnwick: gave up after 2 attempts on transient file-busy "
                                      "error; cargo last exited with code " +
                                      std::to_string(result->exit_code) + "\n"));
    EXPECT_EQ(sink.count_starting("tarnwick: file held by: " + holder_label(held)), 2u);
  }

  HeldFile held(binary);
  ASSERT_TRUE(held.ready());
  RecordingSink sink;
  sink.on_line = [&](const std::string& line) {
    // release closes the holder's input and waits for it to exit, so the file is free before the
    // 50 ms wait ends and attempt 2 can run the binary.
    if (line.starts_with("tarnwick: transient file-busy error; retrying")) held.release();
  };
  RunRequest request = request_for(sink, {"test"});
  request.cwd = crate.path();
  RunResult result = run_cargo_with_retry(request);
  ASSERT_TRUE(result.ok()) << error_text(result.error());
  EXPECT_EQ(result->exit_code, 0) << result->stderr_text;
  EXPECT_NE(result->stdout_text.find("test passes ... ok"), std::string::npos);
  EXPECT_TRUE(sink.saw("tarnwick: transient file-busy error; retrying in 50ms (attempt 2/2)"));
}

// Busy means one of the system's own busy or access-denied messages together with its os error
// number, CRLF endings included. The incremental-session finalise advisory is never busy, even
// when it carries os error 5 or 32, and neither is a bare uppercase ACCESS IS DENIED or empty
// text.
TEST(BusyDetection, AdvisoryLinesNeverCountAsBusy) {
  EXPECT_TRUE(is_transient_busy_error(
      "error: could not write\r\nThe process cannot access the file because it is "
      "being used by another process. (os error 32)\r\n"));
  EXPECT_TRUE(is_transient_busy_error("warning: x\nAccess is denied. (os error 5)"));
  EXPECT_TRUE(is_transient_busy_error("  Text file busy (os error 26)\n"));
  EXPECT_FALSE(
      is_transient_busy_error("error finalizing incremental compilation session: Access is denied. "
                              "(os error 5)\n"));
  EXPECT_FALSE(is_transient_busy_error("failed to finalize incremental session (os error 32)"));
  EXPECT_FALSE(is_transient_busy_error("error: ACCESS IS DENIED\nerror[E0425]: nope\n"));
  EXPECT_FALSE(is_transient_busy_error(""));
}

// Five distinct labels: the repeated zed (PID 30) counts once, and the rest sort by label text.
// The first four are named and the remainder counted, giving +1 more, and an image path appears in
// parentheses after the name when present.
TEST(BusyDetection, HolderSummaryNamesFourSortedLabelsAndCountsTheRest) {
  auto holder = [](uint32_t pid, std::string name,
                   std::optional<std::string> image = std::nullopt) {
    return FileHolder{pid, std::move(name), std::move(image), 5};
  };
  std::vector<PathHolders> list = {
      {"a.rlib",
       {holder(30, "zed"), holder(10, "indexer", "C:\\idx.exe"), holder(30, "zed")},
       std::nullopt},
      {"b.exe", {holder(7, "av"), holder(8, "bee"), holder(9, "cat")}, std::nullopt},
      {"c.exe", {}, std::string("RmGetList probe failed: code 5 (no system message)")},
  };
  EXPECT_EQ(holder_summary(list),
            "av (PID 7), bee (PID 8), cat (PID 9), indexer (C:\\idx.exe) (PID 10) (+1 more)");
  // With no holders anywhere, the summary is empty.
  EXPECT_EQ(holder_summary({{"c.exe", {}, std::nullopt}}), "");
}

}  // namespace
}  // namespace tarnwick
