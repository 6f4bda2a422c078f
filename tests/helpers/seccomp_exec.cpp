/// Becomes a program (the server, in the tests) under a seccomp filter that
/// every process it starts inherits, as a container's profile would put it.
/// TARNWICK_SECCOMP says which filter, TARNWICK_SECCOMP_PROGRAM the
/// program; both are removed before it starts, with the arguments given
/// here:
///   refuse-pidfds      getsockopt(SO_PEERPIDFD) fails with ENOPROTOOPT (a
///                      kernel before 6.5), pidfd_open with EPERM
///   slow-greeting:SECS the first send of every tarnwick-test-runner process
///                      waits SECS seconds, as under a loaded machine or a
///                      debugger; a helper process below the program holds
///                      it back
/// Exits 77 without starting the program when the system has no seccomp
/// filters of the kind asked for.

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kArch = 0;
#endif
constexpr unsigned kSoPeerPidfd = 77;
constexpr int kUnavailable = 77;

constexpr unsigned kNr = offsetof(seccomp_data, nr);
constexpr unsigned kArchAt = offsetof(seccomp_data, arch);
/// The low half of a call's argument (the systems here are little-endian).
constexpr unsigned arg(int index) {
  return static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * index);
}

sock_filter load(unsigned at) { return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, at); }
sock_filter ret(unsigned value) { return BPF_STMT(BPF_RET | BPF_K, value); }
/// Goes on at the next instruction when the loaded word is `value`, else
/// skips `skip` of them.
sock_filter next_if(unsigned value, unsigned char skip) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip);
}

std::vector<sock_filter> refuse_pidfds() {
  return {load(kArchAt),
          next_if(kArch, 9),
          load(kNr),
          next_if(SYS_pidfd_open, 1),
          ret(SECCOMP_RET_ERRNO | EPERM),
          next_if(SYS_getsockopt, 5),
          load(arg(1)),
          next_if(SOL_SOCKET, 3),
          load(arg(2)),
          next_if(kSoPeerPidfd, 1),
          ret(SECCOMP_RET_ERRNO | ENOPROTOOPT),
          ret(SECCOMP_RET_ALLOW)};
}

std::vector<sock_filter> notify_sends() {
  return {load(kArchAt),          next_if(kArch, 3),           load(kNr),
          next_if(SYS_sendto, 1), ret(SECCOMP_RET_USER_NOTIF), ret(SECCOMP_RET_ALLOW)};
}

long install(std::vector<sock_filter> filter, unsigned flags) {
  if (kArch == 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &program);
}

bool is_test_runner(int pid) {
  char exe[PATH_MAX] = {};
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  if (::readlink(link.c_str(), exe, sizeof exe - 1) <= 0) return false;
  std::string path = exe;
  return path.ends_with("/tarnwick-test-runner");
}

/// Lets every notified send go on, the first of each test runner after
/// `delay`. Ends when the processes under the filter are gone.
[[noreturn]] void hold_back_greetings(int listener, std::chrono::seconds delay) {
  std::set<int> seen;
  for (;;) {
    seccomp_notif request{};
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) {
      if (errno == EINTR || errno == ENOENT) continue;
      std::_Exit(0);
    }
    auto let_go = [listener, id = request.id] {
      seccomp_notif_resp response{};
      response.id = id;
      response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    };
    const int pid = static_cast<int>(request.pid);
    if (is_test_runner(pid) && seen.insert(pid).second) {
      std::thread([let_go, delay] {
        std::this_thread::sleep_for(delay);
        let_go();
      }).detach();
    } else {
      let_go();
    }
  }
}

/// A one-byte message with room for one descriptor.
struct FdMessage {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  FdMessage() {
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
  }
};

bool send_fd(int socket, int fd) {
  FdMessage m;
  cmsghdr* c = CMSG_FIRSTHDR(&m.message);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  return ::sendmsg(socket, &m.message, 0) == 1;
}

int receive_fd(int socket) {
  FdMessage m;
  if (::recvmsg(socket, &m.message, 0) != 1) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&m.message);
  if (!c || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  return fd;
}

/// Installs the notifying filter here and hands its listener to a child
/// that holds the greetings back; the child dies with this process.
bool install_slow_greetings(std::chrono::seconds delay) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  const pid_t parent = ::getpid();
  pid_t helper = ::fork();
  if (helper < 0) return false;
  if (helper == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) std::_Exit(0);
    // The program's pipes are not held open by this process.
    int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    int listener = receive_fd(pair[1]);
    if (listener < 0) std::_Exit(0);
    hold_back_greetings(listener, delay);
  }
  long listener = install(notify_sends(), SECCOMP_FILTER_FLAG_NEW_LISTENER);
  bool handed = listener >= 0 && send_fd(pair[0], static_cast<int>(listener));
  if (listener >= 0) ::close(static_cast<int>(listener));
  ::close(pair[0]);
  ::close(pair[1]);
  return handed;
}

}  // namespace

int main(int argc, char** argv) {
  const char* mode = std::getenv("TARNWICK_SECCOMP");
  const char* program = std::getenv("TARNWICK_SECCOMP_PROGRAM");
  if (!mode || !program) {
    std::fprintf(stderr, "seccomp_exec: TARNWICK_SECCOMP and TARNWICK_SECCOMP_PROGRAM unset\n");
    return 2;
  }
  const std::string kind = mode;
  const std::string path = program;
  bool installed = false;
  if (kind == "refuse-pidfds")
    installed = install(refuse_pidfds(), 0) == 0;
  else if (kind.starts_with("slow-greeting:"))
    installed = install_slow_greetings(std::chrono::seconds(std::atoi(kind.c_str() + 14)));
  if (!installed) {
    std::fprintf(stderr, "seccomp_exec: no %s filter here: %s\n", mode, std::strerror(errno));
    return kUnavailable;
  }
  ::unsetenv("TARNWICK_SECCOMP");
  ::unsetenv("TARNWICK_SECCOMP_PROGRAM");
  std::vector<char*> args{const_cast<char*>(path.c_str())};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  ::execv(path.c_str(), args.data());
  std::perror("seccomp_exec: execv");
  return 127;
}
