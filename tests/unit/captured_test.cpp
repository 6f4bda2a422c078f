/*
 * Tests the captured and probe ways of running a child process by starting a helper program that
 * writes output, exits, raises signals, sleeps or forks descendants as its arguments ask.
 * run_command_captured returns both streams as text and an exit code, and fails with a timeout, a
 * cancellation or the system's start error. run_call_probe adds an output cap, and
 * run_command_silently returns only the code. Global env overrides and the cancel token are set
 * before a run and reset after it, so later tests start clean.
 */
#include "exec/captured.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "base/call_context.h"
#include "child_test_support.h"

namespace tarnwick {
namespace {

using testing::all_gone;
using testing::helper_command;
using testing::read_pids;
using testing::TempDir;
using testing::wait_until;

// A generous limit, so only the tests that mean to hit a deadline ever do.
const Duration kMinute = Duration::from_secs(60);

TEST(Captured, WholeStreamsAndExitCode) {
  // Escapes are passed as plain text and decoded by the helper, as the expected "one\ntwo" shows.
  auto command = helper_command({"out", "one\\ntwo", "err", "bad \\xff\\n", "exit", "7"});
  auto result = run_command_captured(command, std::nullopt, kMinute);
  ASSERT_TRUE(result.ok()) << error_text(result.error());
  EXPECT_EQ(result->stdout_text, "one\ntwo");
  EXPECT_EQ(result->stderr_text, "bad \xEF\xBF\xBD\n");  // kept, with replacement
  EXPECT_EQ(result->exit_code, 7u);

  command = helper_command({"signal", "9"});
  result = run_command_captured(command, std::nullopt, kMinute);
  ASSERT_TRUE(result.ok());
  // A child ended by signal 9 reports 128 + 9 = 137.
  EXPECT_EQ(result->exit_code, 128u + 9);
}

TEST(Captured, FiveMegabytesOnBothStreams) {
  // Each stream gets 5 MiB, far more than a pipe buffers, so both must be read while the child is
  // still writing.
  const long size = 5 * 1024 * 1024;
  auto command =
      helper_command({"out-bytes", std::to_string(size), "err-bytes", std::to_string(size)});
  auto result = run_command_captured(command, std::nullopt, kMinute);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->stdout_text.size(), static_cast<size_t>(size));
  EXPECT_EQ(result->stderr_text.size(), static_cast<size_t>(size));
}

TEST(Captured, EnvironmentAndWorkingDirectoryAreReplaced) {
  TempDir first, second;
  auto command = helper_command({"env", "cwd"});
  // The caller's own variable must not reach the child.
  command.env = std::map<std::string, std::string>{{"TW_FROM_CALLER", "1"}};
  command.cwd = first.path();
  // The run adds TW_OVERRIDE, drops NO_COLOR and, as checked below, also sets
  // CARGO_TERM_COLOR=never.
  set_env_overrides({{"TW_OVERRIDE", "x"}, {"NO_COLOR", std::nullopt}});
  auto result = run_command_captured(command, std::nullopt, kMinute);
  // Cleared before the asserts, so a failure cannot leak overrides into later tests.
  set_env_overrides({});
  ASSERT_TRUE(result.ok());
  const std::string& out = result->stdout_text;
  EXPECT_EQ(out.find("TW_FROM_CALLER"), std::string::npos);
  EXPECT_NE(out.find("TW_OVERRIDE=x\n"), std::string::npos);
  EXPECT_NE(out.find("CARGO_TERM_COLOR=never\n"), std::string::npos);
  EXPECT_EQ(out.find("NO_COLOR="), std::string::npos);
  EXPECT_NE(out.find("\n" + first.path() + "\n"), std::string::npos);  // the command's own

  // A directory given to the run takes the place of command.cwd.
  result = run_command_captured(command, second.path(), kMinute);
  ASSERT_TRUE(result.ok());
  EXPECT_NE(result->stdout_text.find("\n" + second.path() + "\n"), std::string::npos);
}

TEST(Captured, StartFailureIsTheSystemError) {
  ChildCommand command;
  command.program = "/nonexistent/test-binary";
  auto result = run_command_captured(command, std::nullopt, kMinute);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(error_text(result.error()), "No such file or directory (os error 2)");
}

TEST(Captured, ZeroTimeoutKillsARunningChild) {
  auto command = helper_command({"sleep", "100000"});
  auto start = std::chrono::steady_clock::now();
  // A zero Duration is a deadline that has already passed, so the sleeping child must be killed
  // within seconds.
  auto result = run_command_captured(command, std::nullopt, Duration{});
  ASSERT_FALSE(result.ok());
  ASSERT_TRUE(is_error_kind<TimeoutError>(result.error()));
  auto elapsed = std::get<TimeoutError>(result.error()).elapsed;
  EXPECT_LT(elapsed, Duration::from_secs(5));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Captured, HugeTimeoutMeansNoDeadline) {
  auto command = helper_command({"out", "done"});
  // The largest seconds and nanoseconds must not wrap into an early deadline.
  auto result = run_command_captured(command, std::nullopt, Duration{UINT64_MAX, 999'999'999});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->stdout_text, "done");
}

TEST(Captured, CancellationKillsTheWholeTree) {
  TempDir dir;
  auto flag = make_cancel_flag();
  // The cancel token is global and is cleared only after the canceller thread is joined.
  set_cancel_token(flag);
  std::thread canceller([&] {
    // Cancels only once all three process ids are written, so the kill must reach the
    // grandchildren too.
    wait_until([&] { return read_pids(dir.file("pids")).size() == 3; });
    flag->store(true);
  });
  auto command =
      helper_command({"pidfile", dir.file("pids"), "tree", dir.file("pids"), "sleep", "100000"});
  auto result = run_command_captured(command, std::nullopt, kMinute);
  canceller.join();
  set_cancel_token(nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(is_error_kind<CancelledError>(result.error()));
  auto pids = read_pids(dir.file("pids"));
  ASSERT_EQ(pids.size(), 3u);
  EXPECT_TRUE(all_gone(pids));
}

TEST(Captured, DescendantHoldingThePipesDoesNotHoldTheRun) {
  // The child ends while its descendants keep its pipes open.
  TempDir dir;
  // The daemon and tree descendants keep the pipes open after the child exits with 4.
  auto command = helper_command({"tree", dir.file("pids"), "daemon", dir.file("pids"), "out", "bye",
                                 "sleep", "200", "exit", "4"});
  auto start = std::chrono::steady_clock::now();
  auto result = run_command_captured(command, std::nullopt, kMinute);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->stdout_text, "bye");
  EXPECT_EQ(result->exit_code, 4u);
  // Waiting for the pipes to close would hold the run until the descendants end; the run must
  // return well before that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(all_gone(read_pids(dir.file("pids"))));
}

// A probe that writes more than is read of it fails, naming its command,
// and ends with its tree; one just under the cap is read whole.
TEST(Captured, AProbePastItsOutputCapFailsAndEnds) {
  // Exactly the cap is still read whole.
  auto command = helper_command({"out-bytes", std::to_string(kProbeOutputCap)});
  auto whole = run_call_probe(command, kMinute);
  ASSERT_TRUE(whole.ok()) << error_text(whole.error());
  EXPECT_EQ(whole->stdout_text.size(), kProbeOutputCap);

  TempDir dir;
  for (const char* stream : {"out-bytes", "err-bytes"}) {
    command = helper_command({"pidfile", dir.file(stream), "tree", dir.file(stream), stream,
                              std::to_string(4 * kProbeOutputCap), "sleep", "100000"});
    auto start = std::chrono::steady_clock::now();
    auto flooded = run_call_probe(command, kMinute);
    ASSERT_FALSE(flooded.ok()) << stream;
    std::string said = error_text(flooded.error());
    EXPECT_NE(said.find(command.program), std::string::npos) << said;
    EXPECT_NE(said.find("wrote more than 16 MiB"), std::string::npos) << said;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_TRUE(all_gone(read_pids(dir.file(stream)))) << stream;
  }
}

TEST(Captured, SilentProbeEndsAtItsLimitWithItsTree) {
  TempDir dir;
  auto command =
      helper_command({"pidfile", dir.file("pids"), "tree", dir.file("pids"), "exit", "3"});
  // The silent run returns the child's own exit code.
  auto code = run_command_silently(command, kMinute);
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 3);

  command =
      helper_command({"pidfile", dir.file("hung"), "tree", dir.file("hung"), "sleep", "100000"});
  // A 200 ms limit on a sleeping tree must end in TimeoutError, with every listed process gone.
  auto result = run_command_silently(command, Duration{0, 200'000'000});
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(is_error_kind<TimeoutError>(result.error()));
  EXPECT_TRUE(all_gone(read_pids(dir.file("hung"))));
}

}  // namespace
}  // namespace tarnwick
