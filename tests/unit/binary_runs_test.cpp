// tarnwick's test runner and the watch of a run's test binaries, with a
// shell standing in for cargo: it starts the runner in each binary's place
// exactly as cargo does, the variable's value split at white space. The
// test's parent is the root of the run's tree, so that the test's own
// process is in the tree too.
#include "test_runner/binary_runs.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "../common/temp_crate.h"
#include "exec/captured.h"
#include "exec/toolchain.h"
#include "platform/runner_channel.h"
#include "test_runner/runner_plan.h"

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

/// A plan that starts each of `executables`, with two targets and no
/// user runner.
BinaryRunPlan plan_starting(std::vector<std::string> executables) {
  BinaryRunPlan plan;
  plan.to_start.assign(executables.size(), true);
  plan.executables = std::move(executables);
  plan.targets = {TargetRunner{"", "CARGO_TARGET_TEST_RUNNER", {}, std::nullopt},
                  TargetRunner{"", "CARGO_TARGET_OTHER_RUNNER", {}, std::nullopt}};
  plan.runner_command = runner_command();
  return plan;
}

/// Runs `script` as cargo would run the binaries, with the watch's
/// variables and RUNNER (RUNNER2) naming the first (second) target's
/// runner; returns what the stand-in printed.
std::string run_as_cargo(BinaryRunWatch& watch, const TempDir& dir, const std::string& script) {
  watch.admit_tree_of(::getppid());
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
  auto entries = std::filesystem::directory_iterator("/proc/self/fd");
  return static_cast<size_t>(std::distance(begin(entries), end(entries)));
}

/// Sends `messages` (fields split at ",") on one connection of the test's
/// own; after each greeting, notes the reply's word and whether pipes came
/// (held to the end, as a binary holds them), or "none" when the server
/// closed instead.
std::string talk(const BinaryRunWatch& watch, const std::vector<std::string>& messages) {
  std::string address = watch.cargo_variables().front().second;
  address = address.substr(address.find('@'));
  address.resize(address.find(' '));
  sockaddr_un addr{AF_UNIX, {}};
  std::memcpy(addr.sun_path + 1, address.data() + 1, address.size() - 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) return "unconnected";
  std::string said;
  std::vector<int> pipes;
  for (std::string message : messages) {
    std::replace(message.begin(), message.end(), ',', '\0');
    message.push_back('\0');
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    if (!message.starts_with("hello")) continue;
    char word[64] = {};
    iovec io{word, sizeof word - 1};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t got = ::recvmsg(fd, &header, 0);
    said += got > 0 ? word : "none";
    if (cmsghdr* c = got > 0 ? CMSG_FIRSTHDR(&header) : nullptr) {
      pipes.resize(pipes.size() + 2);
      std::memcpy(&pipes[pipes.size() - 2], CMSG_DATA(c), 2 * sizeof(int));
      said += " with pipes";
    }
    said += "\n";
  }
  for (int held : pipes) ::close(held);
  ::close(fd);
  return said;
}

// A peer of the run that breaks the exchange is a fault of the run, never
// a run that passed: a second greeting on one connection, a malformed one,
// an end without its code, a second run of a binary. Each connection is
// closed, and with the watch every descriptor it made.
TEST(BinaryRunWatch, APeerThatBreaksTheExchangeIsAFault) {
  TempDir dir("tarnwick-faults");
  write_script(dir, "one.sh", "echo one\n");
  size_t descriptors_before = open_descriptors();
  BinaryRunPlan plan = plan_starting({dir / "one.sh", dir / "two.sh"});
  auto watch = BinaryRunWatch::start(plan);
  ASSERT_TRUE(watch.ok());
  (*watch)->admit_tree_of(::getppid());
  const std::string hello = "hello,0," + dir.path() + ",-," + dir.path() + "/";
  EXPECT_EQ(talk(**watch, {hello + "one.sh", hello + "one.sh"}), "run with pipes\nnone\n");
  EXPECT_EQ(talk(**watch, {"hello,0\n\x01"}), "none\n");
  EXPECT_EQ(talk(**watch, {hello + "two.sh", "started,1", "exited"}), "run with pipes\n");
  std::string said = run_as_cargo(**watch, dir, "$RUNNER $DIR/one.sh; echo again=$?\n");
  BinaryRunsSeen seen = (*watch)->finish();
  EXPECT_NE(said.find("again=101"), std::string::npos) << said;
  std::string faults;
  for (const std::string& fault : seen.faults) {
    EXPECT_EQ(fault.find_first_of("\n\x01"), std::string::npos) << fault;
    faults += fault + "\n";
  }
  EXPECT_EQ(seen.faults.size(), 4u) << faults;
  for (const char* fault :
       {"out of turn or malformed: \"hello\"", "greeting is malformed: \"hello\" \"0\\n\\u{1}\"",
        "out of turn or malformed: \"exited\"", "one.sh was started a second time"})
    EXPECT_NE(faults.find(fault), std::string::npos) << fault;
  watch->reset();
  EXPECT_EQ(open_descriptors(), descriptors_before);
}

// A listing's runner starts each binary again with the extra arguments when
// its first run exited with code 0, and ends as the second run did; any
// other second start, and a third, is a fault.
TEST(BinaryRunWatch, AListingStartsEachBinaryAgainOnlyAfterItsFirstRunPassed) {
  TempDir dir("tarnwick-again");
  write_script(dir, "ok.sh", "echo \"ok $*\"\n[ \"$2\" != --ignored ] || exit 4\n");
  write_script(dir, "fails.sh", "echo \"fails $*\"\nexit 1\n");
  BinaryRunPlan plan = plan_starting({dir / "ok.sh", dir / "fails.sh"});
  plan.again_with = {"--ignored"};
  auto watch = BinaryRunWatch::start(plan);
  ASSERT_TRUE(watch.ok());
  std::string said = run_as_cargo(**watch, dir,
                                  "$RUNNER $DIR/ok.sh --list; echo ok=$?\n"
                                  "$RUNNER $DIR/fails.sh --list; echo fails=$?\n");
  const std::string hello = "hello,0," + dir.path() + ",-," + dir.path() + "/";
  EXPECT_EQ(talk(**watch, {hello + "fails.sh,--list,--ignored"}), "none\n");
  EXPECT_EQ(talk(**watch, {hello + "ok.sh,--list,--ignored"}), "none\n");
  BinaryRunsSeen seen = (*watch)->finish();
  EXPECT_NE(said.find("ok=4\nfails=1\n"), std::string::npos) << said;
  ASSERT_EQ(seen.runs.size(), 3u);
  EXPECT_EQ(seen.runs[0].out, "ok --list\n");
  EXPECT_EQ(seen.runs[1].out, "ok --list --ignored\n");
  EXPECT_EQ(seen.runs[1].args, (std::vector<std::string>{"--list", "--ignored"}));
  EXPECT_EQ(seen.runs[2].out, "fails --list\n");
  EXPECT_EQ(seen.faults.size(), 2u);
}

// A runner that hangs up before it reports its binary's end leaves no
// binary running and none passed: told to start it, the binary did not
// start; with it started, how it ended is unknown.
TEST(BinaryRunWatch, ARunnerThatHangsUpEndsItsRun) {
  TempDir dir("tarnwick-hangup");
  BinaryRunPlan plan = plan_starting({dir / "one.sh", dir / "two.sh"});
  auto watch = BinaryRunWatch::start(plan);
  ASSERT_TRUE(watch.ok());
  (*watch)->admit_tree_of(::getppid());
  const std::string hello = "hello,0," + dir.path() + ",-," + dir.path() + "/";
  EXPECT_EQ(talk(**watch, {hello + "one.sh"}), "run with pipes\n");
  EXPECT_EQ(talk(**watch, {hello + "two.sh", "started,1"}), "run with pipes\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((*watch)->moment().running && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE((*watch)->moment().running.has_value());
  BinaryRunsSeen seen = (*watch)->finish();
  EXPECT_TRUE(seen.faults.empty());
  ASSERT_EQ(seen.runs.size(), 2u);
  for (const BinaryRun& run : seen.runs) {
    EXPECT_TRUE(run.runner_lost);
    EXPECT_FALSE(run.status.has_value());
  }
  EXPECT_TRUE(seen.runs[0].start_error.has_value());
  EXPECT_FALSE(seen.runs[1].start_error.has_value());
}

// Between two hand-overs a sink hears at most a mebibyte of a flood, in
// whole lines, so a progress sink that falls behind cannot hold the call;
// the run's output keeps every line, and a last line without its line
// end is not split.
TEST(BinaryRunWatch, ASinkHearsABoundedShareOfAFlood) {
  TempDir dir("tarnwick-flood");
  write_script(dir, "flood.sh", "yes 0123456789abcdef | head -n 250000; printf tail\n");
  auto watch = BinaryRunWatch::start(plan_starting({dir / "flood.sh"}));
  ASSERT_TRUE(watch.ok());
  run_as_cargo(**watch, dir, "$RUNNER $DIR/flood.sh\n");
  BinaryRunsSeen seen = (*watch)->finish();
  size_t heard = 0;
  size_t not_whole = 0;
  (*watch)->forward_lines([&](std::string_view line) {
    heard += line.size() + 1;
    if (line != "0123456789abcdef" && line != "tail") ++not_whole;
  });
  EXPECT_GT(heard, 0u);
  EXPECT_LE(heard, size_t{1} << 20);
  EXPECT_EQ(not_whole, 0u);
  ASSERT_EQ(seen.runs.size(), 1u);
  EXPECT_EQ(seen.runs[0].out.size(), 250000u * 17 + 4);
  EXPECT_TRUE(seen.runs[0].out.ends_with("\ntail"));
}

// A binary that writes more than the server may hold makes the watch run
// out of memory: a fault of the run, whose runner is cut off so that
// cargo's run ends, and never the end of the process. The watch runs in a
// child process under an address-space limit of its own.
TEST(BinaryRunWatch, RunningOutOfMemoryIsAFaultOfTheRun) {
  TempDir dir("tarnwick-oom");
  write_script(dir, "floods.sh", "exec head -c 8000000000 /dev/zero\n");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    long pages = 0;
    std::sscanf(testing::read_file("/proc/self/statm").c_str(), "%ld", &pages);
    auto limit = static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE)) + (rlim_t{768} << 20);
    rlimit lowered{limit, limit};
    if (::setrlimit(RLIMIT_AS, &lowered) != 0) ::_exit(2);
    auto watch = BinaryRunWatch::start(plan_starting({dir / "floods.sh"}));
    if (!watch.ok()) ::_exit(3);
    std::string said = run_as_cargo(**watch, dir, "$RUNNER $DIR/floods.sh; echo code=$?\n");
    BinaryRunsSeen seen = (*watch)->finish();
    bool faulted =
        seen.faults.size() == 1 && seen.faults[0].find("more than the memory") != std::string::npos;
    ::_exit(faulted && said.find("code=0") == std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A reply the runner cannot use (here "run" without its pipes) ends it with
// a word on standard error and cargo's failure code, never an abort.
TEST(TestRunner, AMalformedReplyFailsTheRunClearly) {
  auto channel = platform::RunnerChannel::open();
  ASSERT_TRUE(channel.ok());
  std::thread server([&channel] {
    using Kind = platform::RunnerChannel::Event::Kind;
    for (auto event = (*channel)->next(); event.kind != Kind::Stopped; event = (*channel)->next())
      if (event.kind == Kind::Message) (void)(*channel)->reply(event.runner, {"run"}, false);
  });
  RunnerPlan plan{{{"CARGO_TARGET_TEST_RUNNER", std::nullopt, {}}}, {}, {}, {"true"}, false, {}};
  ChildCommand command;
  command.program = runner_command()[0];
  command.args = {runner_command()[1], (*channel)->address(), "0", "/bin/true"};
  command.env = build_child_env();
  (*command.env)[std::string(kPlanVariable)] = *encode_runner_plan(plan);
  Result<CapturedOutput> ran = run_probe_captured(command);
  (*channel)->stop();
  server.join();
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->exit_code, 101u);
  EXPECT_NE(ran->stderr_text.find("the tarnwick server's reply is malformed"), std::string::npos)
      << ran->stderr_text;
}

// A plan file that is no regular file (a FIFO no one writes, put in its
// place) is refused at once, never waited on.
TEST(TestRunner, APlanFileThatIsNoRegularFileIsRefusedAtOnce) {
  TempDir dir("tarnwick-fifo");
  const std::string fifo = dir / "plan";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ChildCommand command;
  command.program = runner_command()[0];
  command.args = {runner_command()[1], "@tarnwick-none", "0", "/bin/true"};
  command.env = build_child_env();
  (*command.env)[std::string(kPlanVariable)] = std::string(kPlanFileMark) + fifo;
  Result<CapturedOutput> ran = run_call_probe(command, Duration::from_secs(60));
  ASSERT_TRUE(ran.ok()) << error_text(ran.error());
  EXPECT_EQ(ran->exit_code, 101u);
  EXPECT_NE(ran->stderr_text.find("does not hold the tarnwick server's plan"), std::string::npos)
      << ran->stderr_text;
}

}  // namespace
}  // namespace tarnwick

namespace tarnwick {
namespace {

// Targets whose runner cargo's command line may name are named there (as a
// list, whose words may hold blanks, or as a string of the server's own
// blank-free path) and keep the user's variable; a plan too long for its
// variable waits in a file only the user can read, gone with the watch.
TEST(BinaryRunWatch, TheCommandLineNamesWhatItMayAndALongPlanWaitsInAFile) {
  using Slot = TargetRunner::Slot;
  BinaryRunPlan plan = plan_starting({"/t/deps/a-1"});
  const std::string pad(200000, 'p');
  plan.targets = {
      TargetRunner{"x86_64-a", "CARGO_TARGET_A_RUNNER", {"env", pad}, pad, Slot::ConfigList},
      TargetRunner{"b\"\\", "CARGO_TARGET_B_RUNNER", {}, std::nullopt, Slot::ConfigString},
      TargetRunner{"c", "CARGO_TARGET_C_RUNNER", {}, std::nullopt, Slot::Variable}};
  plan.runner_command = {"/in a \"dir\"/tarnwick-test-runner", "tarnwick-test-runner"};
  std::string path;
  {
    auto watch = BinaryRunWatch::start(plan);
    ASSERT_TRUE(watch.ok()) << error_text(watch.error());
    auto variables = (*watch)->cargo_variables();
    ASSERT_EQ(variables.size(), 2u);
    EXPECT_EQ(variables[0].first, "CARGO_TARGET_C_RUNNER");
    EXPECT_TRUE(variables[0].second.starts_with("/proc/")) << variables[0].second;
    ASSERT_TRUE(variables[1].second.starts_with(kPlanFileMark));
    path = variables[1].second.substr(kPlanFileMark.size());
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::filesystem::status(std::filesystem::path(path).parent_path()).permissions(),
              std::filesystem::perms::owner_all);
    std::optional<RunnerPlan> read = decode_runner_plan(testing::read_file(path));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->targets[0].named_here || read->targets[1].named_here);
    EXPECT_TRUE(read->targets[2].named_here && !read->targets[0].user_value);
    EXPECT_EQ(read->targets[0].user_runner, plan.targets[0].user_runner);

    std::vector<std::string> args = (*watch)->cargo_config_args();
    ASSERT_EQ(args.size(), 4u);
    EXPECT_TRUE(args[1].starts_with(
        "target.\"x86_64-a\".runner=[\"/in a \\\"dir\\\"/tarnwick-test-runner\", "
        "\"tarnwick-test-runner\", \"@"))
        << args[1];
    EXPECT_TRUE(args[1].ends_with("\", \"0\"]")) << args[1];
    EXPECT_TRUE(args[3].starts_with("target.\"b\\\"\\\\\".runner=\"/proc/")) << args[3];
    EXPECT_TRUE(args[3].ends_with(" 1\"")) << args[3];
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
}

}  // namespace
}  // namespace tarnwick
