#include "test_runner/runner_program.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runner_process.h"
#include "test_runner/runner_messages.h"
#include "test_runner/runner_plan.h"

namespace tarnwick {
namespace {

using platform::ChannelLink;
using platform::ChannelReply;
using platform::ProcessEnd;

/// What the runner ends with when it cannot do its part (cargo then reports
/// the binary failed, as libtest's own failure code would).
constexpr int kRunnerFailed = 101;
/// What it ends with when the binary could not be started, as a shell does.
constexpr int kNotStarted = 127;

int complain(const char* what, int err) {
  std::fprintf(stderr, "tarnwick-test-runner: %s: %s\n", what, std::strerror(err));
  return kRunnerFailed;
}

/// Puts back every variable the server set as the user had it.
void restore_user_variables(const RunnerPlan& plan) {
  for (const RunnerPlan::Target& target : plan.targets)
    if (target.named_here) platform::put_variable(target.variable, target.user_value);
  platform::put_variable(std::string(kPlanVariable), plan.user_value);
}

/// The user's runner of the target, if any, then the program, its
/// arguments and `extra`.
std::vector<std::string> user_command(const RunnerPlan& plan, size_t target, int argc, char** argv,
                                      const std::vector<std::string>& extra = {}) {
  std::vector<std::string> words = plan.targets[target].user_runner;
  for (int i = 4; i < argc; ++i) words.emplace_back(argv[i]);
  words.insert(words.end(), extra.begin(), extra.end());
  return words;
}

/// Becomes the program, as cargo would have started it without the server:
/// through the user's runner, with the user's environment.
int exec_as_user(const RunnerPlan& plan, size_t target, int argc, char** argv) {
  restore_user_variables(plan);
  std::vector<std::string> command = user_command(plan, target, argc, argv);
  int err = platform::exec_program(command);
  std::fprintf(stderr, "tarnwick-test-runner: could not start %s: %s\n", command[0].c_str(),
               std::strerror(err));
  return kNotStarted;
}

/// The plan in the file at `path`, which must be the user's own and
/// readable by no one else, as the server makes it; empty when it is not.
std::optional<RunnerPlan> plan_from_file(const char* path) {
  int err = 0;
  std::optional<std::string> text = platform::read_private_file(path, err);
  if (err != 0) complain("cannot open the tarnwick server's plan", err);
  return text ? decode_runner_plan(*text) : std::nullopt;
}

/// The plan the server put in the environment, or in the file it names
/// there; empty, with a word on standard error, when there is none.
std::optional<RunnerPlan> plan_from_environment() {
  const char* encoded = std::getenv(std::string(kPlanVariable).c_str());
  std::optional<RunnerPlan> plan;
  if (encoded && std::string_view(encoded).starts_with(kPlanFileMark))
    plan = plan_from_file(encoded + kPlanFileMark.size());
  else if (encoded)
    plan = decode_runner_plan(encoded);
  if (!plan || plan->targets.empty()) {
    std::fprintf(stderr, "tarnwick-test-runner: %s does not hold the tarnwick server's plan\n",
                 std::string(kPlanVariable).c_str());
    return std::nullopt;
  }
  return plan;
}

/// What came of asking the server about a program: how the binary started
/// for it ended, or else the code the runner ends with.
struct Asked {
  std::optional<ProcessEnd> end;
  int code = 0;
};

/// Starts the binary the server said to start, with `extra` after its
/// arguments and its output on the reply's pipes, and tells the server when
/// it started and how it ended.
Asked run_for_server(const RunnerPlan& plan, size_t target, ChannelLink& channel,
                     ChannelReply& reply, int argc, char** argv,
                     const std::vector<std::string>& extra) {
  restore_user_variables(plan);
  std::vector<std::string> command = user_command(plan, target, argc, argv, extra);
  int err = 0;
  std::optional<int> pid = platform::start_with_output(command, reply, err);
  if (!pid) {
    // The program that would not start may be the user's runner.
    std::string why = command[0] + ": " + std::strerror(err);
    channel.send({std::string(kUnstarted), why});
    channel.close();
    std::fprintf(stderr, "tarnwick-test-runner: could not start %s\n", why.c_str());
    return {std::nullopt, kNotStarted};
  }
  channel.send({std::string(kStarted), std::to_string(*pid)});
  std::optional<ProcessEnd> end = platform::wait_for_child(*pid);
  if (!end) {
    int err_wait = errno;
    channel.close();
    return {std::nullopt, complain("lost the test binary", err_wait)};
  }
  channel.send({std::string(end->signalled ? kSignalled : kExited), std::to_string(end->value)});
  channel.close();
  return {end, 0};
}

/// Greets the server about the program, with `extra` after its arguments,
/// and does as it says.
Asked ask_server(const RunnerPlan& plan, size_t target, int argc, char** argv,
                 const std::vector<std::string>& extra) {
  ChannelLink channel(argv[2]);
  if (!channel.connected())
    return {std::nullopt, complain("cannot reach the tarnwick server", channel.error())};
  std::vector<std::string> hello{std::string(kHello), argv[3], platform::current_dir(),
                                 variable_field(std::getenv("RUST_TEST_THREADS"))};
  for (int i = 4; i < argc; ++i) hello.emplace_back(argv[i]);
  hello.insert(hello.end(), extra.begin(), extra.end());
  ChannelReply reply;
  if (!channel.send(hello) || !channel.receive(reply)) {
    channel.close();
    return {std::nullopt, complain("lost the tarnwick server", channel.error())};
  }
  if (reply.is(kRun, 2)) return run_for_server(plan, target, channel, reply, argc, argv, extra);
  channel.close();
  if (reply.is(kSkip, 0)) return {std::nullopt, 0};
  if (reply.is(kOwn, 0)) return {std::nullopt, exec_as_user(plan, target, argc, argv)};
  std::string word = reply.fields.empty() ? std::string("(none)") : reply.fields[0];
  std::fprintf(stderr,
               "tarnwick-test-runner: the tarnwick server's reply is malformed: \"%.40s\" in %zu "
               "field(s), with %zu descriptor(s)\n",
               word.c_str(), reply.fields.size(), reply.fds.size());
  return {std::nullopt, kRunnerFailed};
}

}  // namespace

int run_test_runner(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "tarnwick-test-runner: started without a program\n");
    return kRunnerFailed;
  }
  std::optional<RunnerPlan> plan = plan_from_environment();
  if (!plan) return kRunnerFailed;
  std::optional<unsigned long> target = number_field(argv[3], plan->targets.size() - 1);
  if (!target) {
    std::fprintf(stderr, "tarnwick-test-runner: the tarnwick server has no target %s\n", argv[3]);
    return kRunnerFailed;
  }
  // A binary of the build this run does not start passes unstarted, as the
  // server would say; a program that is none of the build's runs as it is.
  if (plan->skips(argv[4])) return 0;
  if (!plan->asks(argv[4])) return exec_as_user(*plan, *target, argc, argv);

  Asked first = ask_server(*plan, *target, argc, argv, {});
  if (!first.end) return first.code;
  if (plan->again_with.empty() || !first.end->success()) return platform::end_like(*first.end);
  Asked again = ask_server(*plan, *target, argc, argv, plan->again_with);
  if (!again.end) return again.code;
  return platform::end_like(*again.end);
}

}  // namespace tarnwick
