/*
 * The runner's system calls, built on POSIX. ChannelLink connects a SOCK_SEQPACKET Unix socket
 * under an abstract name, sends each list of fields as one NUL-separated packet, and receives one
 * packet at a time into a ChannelReply, with up to four descriptors passed by SCM_RIGHTS that the
 * reply closes when destroyed. start_with_output spawns a command with the reply's first two
 * descriptors as its standard output and error, and wait_for_child and end_like carry the child's
 * end over to the runner's own. Calls cut short by a signal (EINTR) are retried throughout.
 */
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
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/runner_packets.h"
#include "platform/runner_process.h"

extern char** environ;

namespace tarnwick::platform {
namespace {

/// Connects to the server's channel; "@name" is an abstract socket name.
int connect_channel(std::string_view address) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!address.starts_with('@') || address.size() > sizeof addr.sun_path) {
    errno = EINVAL;
    return -1;
  }
  // The '@' becomes the zero byte that addr{} left in sun_path[0], which marks an abstract name:
  // "@abc" fills "\0abc", so the size check above keeps the name within sun_path.
  std::memcpy(addr.sun_path + 1, address.data() + 1, address.size() - 1);
  // The length counts exactly those bytes and no trailing NUL, since an abstract name is matched
  // over its whole given length.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  // SEQPACKET keeps packet boundaries, so one send arrives as one recvmsg; close-on-exec keeps the
  // socket from the spawned binary.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), length);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // close may change errno, so the connect error is put back for the ChannelLink constructor to
    // record.
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

/// `words` as a NULL-ended array over them.
std::vector<char*> argv_of(std::vector<std::string>& words) {
  // The pointers point into the strings of `words`, which must stay unchanged until exec or spawn
  // has used them.
  std::vector<char*> command;
  command.reserve(words.size() + 1);
  for (std::string& word : words) command.push_back(word.data());
  command.push_back(nullptr);
  return command;
}

}  // namespace

void ChannelReply::close_descriptors() {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

ChannelLink::ChannelLink(std::string_view address) : fd_(connect_channel(address)) {
  if (fd_ < 0) error_ = errno;
}

void ChannelLink::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ChannelLink::send(const std::vector<std::string>& fields) {
  std::string message = encode_fields(fields);
  ssize_t sent;
  do {
    // MSG_NOSIGNAL makes a closed server an EPIPE error here rather than a SIGPIPE that kills the
    // runner.
    sent = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent == static_cast<ssize_t>(message.size())) return true;
  // A partial send leaves errno unset, so EIO is recorded.
  error_ = sent < 0 ? errno : EIO;
  return false;
}

bool ChannelLink::receive(ChannelReply& reply) {
  // Left unfilled: only the pages the reply reaches are ever touched.
  std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kMaxRunnerMessage);
  iovec io{buffer.get(), kMaxRunnerMessage};
  // Room for four descriptors; more than that sets MSG_CTRUNC, which cut_short reports.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msghdr message{};
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    // MSG_CMSG_CLOEXEC makes each received descriptor close-on-exec, so only the dup2 copies reach
    // a spawned binary.
    got = ::recvmsg(fd_, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {
    // Zero bytes means the server closed its end.
    error_ = got == 0 ? ECONNRESET : errno;
    return false;
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // Two descriptors give cmsg_len = CMSG_LEN(8), so count is 2.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received = -1;
      // Copied through memcpy because CMSG_DATA need not be aligned for int.
      std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      reply.fds.push_back(received);
    }
  }
  // Descriptors are kept even when cut short, so the reply's destructor still closes them.
  reply.cut_short = (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0;
  reply.fields = decode_fields(std::string_view(buffer.get(), static_cast<size_t>(got)));
  return true;
}

void put_variable(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

int exec_program(std::vector<std::string>& command) {
  std::vector<char*> argv = argv_of(command);
  // A name with a slash is taken as a path; a bare name is searched in PATH.
  if (std::strchr(argv[0], '/'))
    ::execv(argv[0], argv.data());
  else
    ::execvp(argv[0], argv.data());
  // exec returns only when it failed.
  return errno;
}

std::optional<int> start_with_output(std::vector<std::string>& command, ChannelReply& pipes,
                                     int& err) {
  std::vector<char*> argv = argv_of(command);
  posix_spawn_file_actions_t actions;
  if ((err = posix_spawn_file_actions_init(&actions)) != 0) {
    pipes.close_descriptors();
    return std::nullopt;
  }
  // dup2 onto the standard descriptors clears their close-on-exec flag.
  if ((err = posix_spawn_file_actions_adddup2(&actions, pipes.fds[0], STDOUT_FILENO)) == 0)
    err = posix_spawn_file_actions_adddup2(&actions, pipes.fds[1], STDERR_FILENO);
  pid_t pid = -1;
  if (err == 0) {
    err = std::strchr(argv[0], '/')
              ? posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ)
              : posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Closed whether or not the spawn succeeded; the child already holds its own copies.
  pipes.close_descriptors();
  if (err != 0) return std::nullopt;
  return pid;
}

std::optional<ProcessEnd> wait_for_child(int pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (WIFSIGNALED(status)) return ProcessEnd{true, WTERMSIG(status)};
  // A status that is neither an exit nor a signal gives 101.
  return ProcessEnd{false, WIFEXITED(status) ? WEXITSTATUS(status) : 101};
}

int end_like(const ProcessEnd& end) {
  if (!end.signalled) return end.value;
  int sig = end.value;
  // Core limit zero, default action and an unblocked signal make raise end the runner the way the
  // child ended.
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
  // A path longer than 4096 bytes makes getcwd fail and gives "".
  std::string dir(4096, '\0');
  if (!::getcwd(dir.data(), dir.size())) return "";
  dir.resize(std::strlen(dir.c_str()));
  return dir;
}

std::optional<std::string> read_private_file(const char* path, int& err) {
  err = 0;
  // Without waiting: a FIFO put in the file's place opens at once, and is
  // then refused as no regular file.
  int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  struct stat status {};
  std::string text;
  bool private_file = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
                      status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
  if (private_file) {
    // Reads up to the size fstat reported; a file that shrank leaves fewer bytes and the resize
    // below trims to them.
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
  // A file that is not private returns nothing with err still 0, which tells it apart from an open
  // failure.
  if (!private_file) return std::nullopt;
  return text;
}

}  // namespace tarnwick::platform
