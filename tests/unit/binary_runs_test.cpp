// tarnwick's test runner and the watch of a run's test binaries, with a
// shell standing in for cargo: it starts the runner in each binary's place
// exactly as cargo does, the variable's value split at white space. The
// test's own process is the root of the run's tree.
#include "runner/binary_runs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "../common/temp_crate.h"
#include "platform/runner_channel.h"
#include "platform/runner_plan.h"
#include "runner/captured.h"
#include "runner/toolchain.h"

namespace tarnwick {
namespace {

using testing::TempDir;

std::vector<std::string> runner_command() {
  return {std::string(TARNWICK_TEST_BIN_DIR) + "/../tarnwick-test-runner", "tarnwick-test-runner"};
}

void write_script(const TempDir& dir, const std::string& name, const std::string& body) {
  dir.write(name, "#!/bin/sh\n" + body);
  std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
}

/// Runs `script` as cargo would run the binaries, with the watch's
/// variables, RUNNER (RUNNER2) naming the first (second) target's runner
/// and PEER a stand-in for another peer; returns what the stand-in printed.
std::string run_as_cargo(BinaryRunWatch& watch, const TempDir& dir, const std::string& script) {
  watch.admit_tree_of(::getpid());
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  ChildEnv env = build_child_env();
  env["DIR"] = dir.path();
  env["CARGO_TARGET_OTHER_RUNNER"] = "the user's own";
  env.erase("CARGO_TARGET_TEST_RUNNER");
  for (const auto& [name, value] : watch.cargo_variables()) env[name] = value;
  env["RUNNER"] = watch.cargo_variables().front().second;
  env["RUNNER2"] = watch.cargo_variables()[1].second;
  env["PEER"] = std::string(TARNWICK_TEST_BIN_DIR) + "/runner_peer";
  command.env = env;
  command.cwd = dir.path();
  Result<CapturedOutput> ran = run_probe_captured(command);
  EXPECT_TRUE(ran.ok());
  return ran ? ran->stdout_text + ran->stderr_text : "";
}

// Each binary's output is its own, what its children write after it ended
// is told apart, and its end is the runner's and so cargo's: the same code,
// the same signal. Binaries the run does not start end at once unstarted;
// any other program, one that only shares a binary's name included, runs
// as it would without the server, with the user's environment.
TEST(BinaryRunWatch, EachBinaryIsSeenAsItRan) {
  TempDir dir("tarnwick-runs");
  // late.sh leaves a child that writes once the next binary has started.
  const std::string wait_for =
      "i=0; while [ ! -e \"$DIR/$0\" ] && [ $i -lt 6000 ]; do sleep 0.01;"
      " i=$((i+1)); done";
  write_script(dir, "late.sh",
               "echo own line\n"
               "sh -c '" +
                   wait_for +
                   "; echo \"test result: ok.\"; touch \"$DIR/late-done\"'"
                   " second-started &\n"
                   "echo to stderr >&2\nexit 101\n");
  write_script(dir, "second.sh",
               "touch \"$DIR/second-started\"\n"
               "sh -c '" +
                   wait_for +
                   "' late-done\n"
                   "echo \"second $RUST_TEST_THREADS ${CARGO_TARGET_TEST_RUNNER-unset}"
                   " ${TARNWICK_TEST_RUNNER_PLAN-unset}\"\n"
                   "echo \"${CARGO_TARGET_OTHER_RUNNER-unset}\"\nkill -ABRT $$\n");
  write_script(dir, "skipped.sh", "touch \"$DIR/skipped-ran\"\n");
  write_script(dir, "elsewhere/late.sh",
               "echo \"elsewhere ${CARGO_TARGET_TEST_RUNNER-unset}"
               " ${TARNWICK_TEST_RUNNER_PLAN-unset} $*\"\nexit 3\n");
  BinaryRunPlan plan;
  plan.executables = {dir / "late.sh", dir / "second.sh", dir / "skipped.sh"};
  plan.to_start = {true, true, false};
  plan.targets = {TargetRunner{"", "CARGO_TARGET_TEST_RUNNER", {}, std::nullopt},
                  TargetRunner{"", "CARGO_TARGET_OTHER_RUNNER", {}, "the user's own"}};
  plan.runner_command = runner_command();
  auto watch = BinaryRunWatch::start(plan);
  ASSERT_TRUE(watch.ok());
  std::string said = run_as_cargo(**watch, dir,
                                  "$RUNNER $DIR/late.sh --exact a; echo late=$?\n"
                                  "RUST_TEST_THREADS=3 $RUNNER $DIR/second.sh; echo second=$?\n"
                                  "$RUNNER $DIR/skipped.sh; echo skipped=$?\n"
                                  "$RUNNER $DIR/elsewhere/late.sh x; echo elsewhere=$?\n"
                                  "$RUNNER /bin/echo other; echo other=$?\n");
  BinaryRunsSeen seen = (*watch)->finish();
  EXPECT_NE(said.find("late=101\nsecond=134\nskipped=0\n"
                      "elsewhere unset unset x\nelsewhere=3\nother\nother=0\n"),
            std::string::npos)
      << said;
  EXPECT_FALSE(std::filesystem::exists(dir / "skipped-ran"));
  EXPECT_EQ(seen.skipped, std::vector<std::string>{dir / "skipped.sh"});
  EXPECT_TRUE(seen.faults.empty());

  ASSERT_EQ(seen.runs.size(), 2u);
  const BinaryRun& late = seen.runs[0];
  EXPECT_EQ(late.binary, 0u);
  EXPECT_EQ(late.args, (std::vector<std::string>{"--exact", "a"}));
  EXPECT_EQ(late.own_out(), "own line\n");
  EXPECT_EQ(late.out, "own line\ntest result: ok.\n");
  EXPECT_EQ(late.err, "to stderr\n");
  ASSERT_TRUE(late.status.has_value());
  EXPECT_EQ(describe_exit(*late.status), "exit code 101");
  ASSERT_TRUE(late.ended.has_value());
  EXPECT_GE(*late.ended, late.started);

  const BinaryRun& second = seen.runs[1];
  EXPECT_EQ(second.threads_env, "3");
  // The runner's variables are put back as the user had them, or taken away.
  EXPECT_EQ(second.out, "second 3 unset unset\nthe user's own\n");
  ASSERT_TRUE(second.status.has_value());
  EXPECT_TRUE(second.status->signalled);
  EXPECT_EQ(describe_exit(*second.status).substr(0, 18), "signal: 6, SIGABRT");
}

// The user's runner still starts the binary, and any other program; a
// binary that cannot be started is reported so; the binary gets the
// descriptors cargo gave the runner, none of the runner's own.
TEST(BinaryRunWatch, TheUsersRunnerAndCargosDescriptorsStay) {
  TempDir dir("tarnwick-chain");
  write_script(dir, "fds.sh", "echo \"binary $*\"; exec ls /proc/self/fd\n");
  write_script(dir, "wrap.sh", "echo \"wrapped by $1\"; shift; exec \"$@\"\n");
  BinaryRunPlan plan;
  plan.executables = {dir / "fds.sh", dir / "missing"};
  plan.to_start = {true, true};
  plan.targets = {
      TargetRunner{"", "CARGO_TARGET_TEST_RUNNER", {dir / "wrap.sh", "me"}, std::nullopt},
      TargetRunner{"", "CARGO_TARGET_OTHER_RUNNER", {}, std::nullopt}};
  plan.runner_command = runner_command();
  auto watch = BinaryRunWatch::start(plan);
  ASSERT_TRUE(watch.ok());
  std::string said = run_as_cargo(**watch, dir,
                                  "ls /proc/self/fd\n"
                                  "$RUNNER $DIR/fds.sh x y\n"
                                  "$RUNNER2 $DIR/missing; echo missing=$?\n"
                                  "$RUNNER /bin/echo other\n");
  BinaryRunsSeen seen = (*watch)->finish();
  ASSERT_EQ(seen.runs.size(), 2u);
  std::string cargo_fds = said.substr(0, said.find("missing="));
  EXPECT_EQ(cargo_fds, "0\n1\n2\n3\n");
  EXPECT_EQ(seen.runs[0].out, "wrapped by me\nbinary x y\n" + cargo_fds) << said;
  EXPECT_FALSE(seen.runs[1].status.has_value());
  EXPECT_TRUE(seen.runs[1].start_error.has_value());
  EXPECT_NE(said.find("missing=127\nwrapped by me\nother\n"), std::string::npos) << said;
}

/// The number of descriptors the test's process holds.
size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// A peer of the run that breaks the exchange is a fault of the run, never
// a run that passed: a second greeting on one connection, a malformed one,
// an end without its code, a second run of a binary. Each connection is
// closed, and with the watch every descriptor it made.
TEST(BinaryRunWatch, APeerThatBreaksTheExchangeIsAFault) {
  TempDir dir("tarnwick-faults");
  write_script(dir, "one.sh", "echo one\n");
  write_script(dir, "two.sh", "echo two\n");
  size_t descriptors_before = open_descriptors();
  BinaryRunPlan plan;
  plan.executables = {dir / "one.sh", dir / "two.sh"};
  plan.to_start = {true, true};
  plan.targets = {TargetRunner{"", "CARGO_TARGET_TEST_RUNNER", {}, std::nullopt}};
  plan.runner_command = runner_command();
  auto watch = BinaryRunWatch::start(plan);
  ASSERT_TRUE(watch.ok());
  std::string said = run_as_cargo(**watch, dir,
                                  "set -- $RUNNER; A=$3\n"
                                  "$PEER $A hello,0,$DIR,-,$DIR/one.sh hello,0,$DIR,-,$DIR/one.sh\n"
                                  "$PEER $A hello,0\n"
                                  "$PEER $A hello,0,$DIR,-,$DIR/two.sh started,1 exited\n"
                                  "$RUNNER $DIR/one.sh; echo again=$?\n");
  BinaryRunsSeen seen = (*watch)->finish();
  EXPECT_NE(said.find("connected\nreply run fds 2\nreply none\n"
                      "connected\nreply none\n"
                      "connected\nreply run fds 2\n"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("again=101"), std::string::npos) << said;
  std::string faults;
  for (const std::string& fault : seen.faults) faults += fault + "\n";
  EXPECT_EQ(seen.faults.size(), 4u) << faults;
  for (const char* fault :
       {"out of turn or malformed: \"hello\"", "greeting is malformed",
        "out of turn or malformed: \"exited\"", "one.sh was started a second time"})
    EXPECT_NE(faults.find(fault), std::string::npos) << fault;
  for (const BinaryRun& run : seen.runs) EXPECT_FALSE(run.status.has_value());
  watch->reset();
  EXPECT_EQ(open_descriptors(), descriptors_before);
}

// A reply the runner cannot use ends it with a word on standard error and
// cargo's failure code, never an abort; its descriptors are not kept.
TEST(TestRunner, AMalformedReplyFailsTheRunClearly) {
  TempDir dir("tarnwick-replies");
  platform::RunnerPlan plan;
  plan.targets = {{"CARGO_TARGET_TEST_RUNNER", std::nullopt, {}}};
  plan.ask = {"true"};
  const std::optional<std::string> plan_text = platform::encode_runner_plan(plan);
  ASSERT_TRUE(plan_text.has_value());
  const std::vector<std::pair<std::vector<std::string>, bool>> replies = {
      {{"run"}, false}, {{"run", "1", "A", "-"}, true}, {{"skip"}, true}, {{"go"}, false}};
  for (const auto& reply : replies) {
    const std::vector<std::string>& fields = reply.first;
    const bool with_pipes = reply.second;
    SCOPED_TRACE(fields[0] + std::to_string(fields.size()));
    auto channel = platform::RunnerChannel::open();
    ASSERT_TRUE(channel.ok());
    std::thread server([&channel, &fields, with_pipes] {
      for (;;) {
        platform::RunnerChannel::Event event = (*channel)->next();
        if (event.kind == platform::RunnerChannel::Event::Kind::Stopped) return;
        if (event.kind == platform::RunnerChannel::Event::Kind::Message)
          (void)(*channel)->reply(event.runner, fields, with_pipes);
      }
    });
    ChildCommand command;
    command.program = runner_command()[0];
    command.args = {runner_command()[1], (*channel)->address(), "0", "/bin/true"};
    ChildEnv env = build_child_env();
    env[std::string(platform::kPlanVariable)] = *plan_text;
    command.env = env;
    Result<CapturedOutput> ran = run_probe_captured(command);
    (*channel)->stop();
    server.join();
    ASSERT_TRUE(ran.ok());
    EXPECT_EQ(ran->exit_code, 101u);
    EXPECT_NE(
        ran->stderr_text.find("tarnwick-test-runner: the tarnwick server's reply is malformed"),
        std::string::npos)
        << ran->stderr_text;
  }
}

}  // namespace
}  // namespace tarnwick
