#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runner_messages.h"
#include "platform/runner_plan.h"
#include "platform/runner_program.h"

extern char** environ;

namespace tarnwick::platform {
namespace {

/// What the runner ends with when it cannot do its part (cargo then reports
/// the binary failed, as libtest's own failure code would).
constexpr int kRunnerFailed = 101;
/// What it ends with when the binary could not be started, as a shell does.
constexpr int kNotStarted = 127;

int complain(const char* what, int err) {
  std::fprintf(stderr, "tarnwick-test-runner: %s: %s\n", what, std::strerror(err));
  return kRunnerFailed;
}

/// Connects to the server's channel; "@name" is an abstract socket name.
int connect_channel(std::string_view address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!address.starts_with('@') || address.size() > sizeof addr.sun_path) {
    errno = EINVAL;
    return -1;
  }
  std::memcpy(addr.sun_path + 1, address.data() + 1, address.size() - 1);
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool send_fields(int fd, const std::vector<std::string>& fields) {
  std::string message = encode_fields(fields);
  ssize_t sent;
  do {
    sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

/// The server's answer and the descriptors that came with it, closed on
/// exec (only the copies made for the binary reach it) and with the reply.
struct Reply {
  std::vector<std::string> fields;
  std::vector<int> fds;
  bool cut_short = false;  // the message or its descriptors did not fit

  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() {
    for (int fd : fds) ::close(fd);
  }

  /// Whether it is `word` alone, with `fd_count` descriptors.
  bool is(std::string_view word, size_t fd_count) const {
    return !cut_short && fields.size() == 1 && fields[0] == word && fds.size() == fd_count;
  }
};

bool receive_reply(int fd, Reply& reply) {
  // Left unfilled: only the pages the reply reaches are ever touched.
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kMaxRunnerMessage);
  iovec io{buffer.get(), kMaxRunnerMessage};
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    if (got == 0) errno = ECONNRESET;
    return false;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received = -1;
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      reply.fds.push_back(received);
    }
  }
  reply.cut_short = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  reply.fields = decode_fields(std::string_view(buffer.get(), static_cast<size_t>(got)));
  return true;
}

/// Puts back every variable the server set as the user had it.
void restore_user_variables(const RunnerPlan& plan) {
  auto restore = [](const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  };
  for (const RunnerPlan::Target& target : plan.targets)
    if (target.named_here) restore(target.variable, target.user_value);
  restore(std::string(kPlanVariable), plan.user_value);
}

/// The user's runner of the target, if any, then the program, its
/// arguments and `extra`, as a NULL-ended array over `words`.
std::vector<char*> user_command(const RunnerPlan& plan, size_t target, int argc, char** argv,
                                std::vector<std::string>& words,
                                const std::vector<std::string>& extra = {}) {
  words = plan.targets[target].user_runner;
  for (int i = 4; i < argc; ++i) words.emplace_back(argv[i]);
  words.insert(words.end(), extra.begin(), extra.end());
  std::vector<char*> command;
  command.reserve(words.size() + 1);
  for (std::string& word : words) command.push_back(word.data());
  command.push_back(nullptr);
  return command;
}

/// Becomes the program, as cargo would have started it without the server:
/// through the user's runner, with the user's environment.
int exec_as_user(const RunnerPlan& plan, size_t target, int argc, char** argv) {
  restore_user_variables(plan);
  std::vector<std::string> words;
  std::vector<char*> command = user_command(plan, target, argc, argv, words);
  if (std::strchr(command[0], '/'))
    ::execv(command[0], command.data());
  else
    ::execvp(command[0], command.data());
  int err = errno;
  std::fprintf(stderr, "tarnwick-test-runner: could not start %s: %s\n", command[0],
               std::strerror(err));
  return kNotStarted;
}

/// Starts the binary with the two descriptors as its standard output and
/// error; returns its process id, or -1 with `err` set. posix_spawn reports
/// a failed exec itself and copies no memory of ours.
pid_t start_binary(int out, int err_fd, std::vector<char*>& argv, int& err) {
  posix_spawn_file_actions_t actions;
  if ((err = posix_spawn_file_actions_init(&actions)) != 0) return -1;
  // dup2 onto the standard descriptors clears their close-on-exec flag.
  if ((err = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO)) == 0)
    err = posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  if (err == 0) {
    err = std::strchr(argv[0], '/')
              ? posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ)
              : posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

/// Ends the runner as the binary ended: the same code, or the same signal
/// (without a core dump of the runner's own).
int end_like(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (!WIFSIGNALED(status)) return kRunnerFailed;
  int sig = WTERMSIG(status);
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  ::signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  return 128 + sig;  // a signal that does not end a process
}

std::string current_dir() {
  std::string dir(4096, '\0');
  if (!::getcwd(dir.data(), dir.size())) return "";
  dir.resize(std::strlen(dir.c_str()));
  return dir;
}

/// The plan in the file at `path`, which must be the user's own and
/// readable by no one else, as the server makes it; empty when it is not.
std::optional<RunnerPlan> plan_from_file(const char* path) {
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    complain("cannot open the tarnwick server's plan", errno);
    return std::nullopt;
  }
  struct stat status {};
  std::string text;
  bool private_file = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                      status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
  if (private_file) {
    text.resize(static_cast<size_t>(status.st_size));
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  return private_file ? decode_runner_plan(text) : std::nullopt;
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

/// What came of asking the server about a program: the wait status of the
/// binary started for it, or else the code the runner ends with.
struct Asked {
  std::optional<int> status;
  int code = 0;
};

/// Starts the binary the server said to start, with `extra` after its
/// arguments and its output on the reply's pipes, and tells the server when
/// it started and how it ended.
Asked run_for_server(const RunnerPlan& plan, size_t target, int channel, Reply& reply, int argc,
                     char** argv, const std::vector<std::string>& extra) {
  restore_user_variables(plan);
  std::vector<std::string> words;
  std::vector<char*> command = user_command(plan, target, argc, argv, words, extra);
  int err = 0;
  pid_t pid = start_binary(reply.fds[0], reply.fds[1], command, err);
  for (int fd : reply.fds) ::close(fd);
  reply.fds.clear();
  if (pid < 0) {
    // The program that would not start may be the user's runner.
    std::string why = std::string(command[0]) + ": " + std::strerror(err);
    send_fields(channel, {std::string(kUnstarted), why});
    ::close(channel);
    std::fprintf(stderr, "tarnwick-test-runner: could not start %s\n", why.c_str());
    return {std::nullopt, kNotStarted};
  }
  send_fields(channel, {std::string(kStarted), std::to_string(pid)});
  int status = wait_for(pid);
  if (status < 0) {
    int err_wait = errno;
    ::close(channel);
    return {std::nullopt, complain("lost the test binary", err_wait)};
  }
  if (WIFSIGNALED(status))
    send_fields(channel, {std::string(kSignalled), std::to_string(WTERMSIG(status))});
  else
    send_fields(channel, {std::string(kExited), std::to_string(WEXITSTATUS(status))});
  ::close(channel);
  return {status, 0};
}

/// Greets the server about the program, with `extra` after its arguments,
/// and does as it says.
Asked ask_server(const RunnerPlan& plan, size_t target, int argc, char** argv,
                 const std::vector<std::string>& extra) {
  int channel = connect_channel(argv[2]);
  if (channel < 0) return {std::nullopt, complain("cannot reach the tarnwick server", errno)};
  std::vector<std::string> hello{std::string(kHello), argv[3], current_dir(),
                                 variable_field(std::getenv("RUST_TEST_THREADS"))};
  for (int i = 4; i < argc; ++i) hello.emplace_back(argv[i]);
  hello.insert(hello.end(), extra.begin(), extra.end());
  Reply reply;
  if (!send_fields(channel, hello) || !receive_reply(channel, reply)) {
    int err = errno;
    ::close(channel);
    return {std::nullopt, complain("lost the tarnwick server", err)};
  }
  if (reply.is(kRun, 2)) return run_for_server(plan, target, channel, reply, argc, argv, extra);
  ::close(channel);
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
  if (!first.status) return first.code;
  const bool passed = WIFEXITED(*first.status) && WEXITSTATUS(*first.status) == 0;
  if (plan->again_with.empty() || !passed) return end_like(*first.status);
  Asked again = ask_server(*plan, *target, argc, argv, plan->again_with);
  if (!again.status) return again.code;
  return end_like(*again.status);
}

}  // namespace tarnwick::platform
