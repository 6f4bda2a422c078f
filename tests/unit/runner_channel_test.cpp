// The runners' channel on its own, with the test's process as every peer:
// who is heard, who is closed, and that a process out of descriptors still
// takes connections off the queue.
#include "platform/runner_channel.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::platform {
namespace {

int connect_to(const std::string& address) {
  sockaddr_un addr{AF_UNIX, {}};
  std::memcpy(addr.sun_path + 1, address.data() + 1, address.size() - 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size());
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// What comes back on `fd` within a minute: the reply's first field,
/// "closed" when the channel closed it, "nothing" when nothing came.
std::string answer_on(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return "nothing";
  char buffer[256] = {};
  ssize_t got = ::recv(fd, buffer, sizeof buffer - 1, MSG_DONTWAIT);
  return got > 0 ? std::string(buffer) : "closed";
}

bool greet(int fd) {
  static const char kHello[] = "hello\0";
  return ::send(fd, kHello, sizeof kHello - 1, MSG_NOSIGNAL) > 0;
}

/// A channel whose admission the test sets, answered by a thread that
/// replies "skip" to every message and counts them.
struct ServedChannel {
  enum class Verdict { Admit, AdmitOnce };
  std::atomic<Verdict> verdict = Verdict::Admit;
  std::atomic<int> asked_about = 0;  // the last process asked about
  std::atomic<int> asks = 0;
  std::atomic<int> messages = 0;
  std::unique_ptr<RunnerChannel> channel;
  std::thread server;

  ServedChannel() {
    auto opened = RunnerChannel::open([this](int pid) {
      asked_about = pid;
      int ask = asks++;
      return verdict == Verdict::Admit || (verdict == Verdict::AdmitOnce && ask % 2 == 0);
    });
    EXPECT_TRUE(opened.ok());
    channel = std::move(*opened);
    server = std::thread([this] {
      using Kind = RunnerChannel::Event::Kind;
      for (auto event = channel->next(); event.kind != Kind::Stopped; event = channel->next()) {
        if (event.kind != Kind::Message) continue;
        ++messages;
        (void)channel->reply(event.runner, {"skip"}, false);
      }
    });
  }
  ~ServedChannel() {
    channel->stop();
    server.join();
  }
};

// A peer is judged as it connects and again at its greeting, and closed
// unheard when not admitted; one that stays silent is closed soon after. Silent peers past the cap
// wait their turn, and a runner behind them is still answered.
TEST(RunnerChannel, OnlyAdmittedPeersThatSpeakAreHeld) {
  ServedChannel served;
  const std::string& address = served.channel->address();
  served.verdict = ServedChannel::Verdict::AdmitOnce;
  int turned = connect_to(address);
  ASSERT_TRUE(greet(turned));
  EXPECT_EQ(answer_on(turned), "closed");
  EXPECT_EQ(served.asks, 2);
  EXPECT_EQ(served.asked_about, ::getpid());
  ::close(turned);
  EXPECT_EQ(served.messages, 0);

  served.verdict = ServedChannel::Verdict::Admit;
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) silent.push_back(connect_to(address));
  int runner = connect_to(address);
  ASSERT_TRUE(greet(runner));
  EXPECT_EQ(answer_on(runner), "skip");
  EXPECT_EQ(served.messages, 1);
  for (int fd : silent) {
    EXPECT_EQ(answer_on(fd), "closed");
    ::close(fd);
  }
  ::close(runner);
}

// With every descriptor of the process taken, a connection is taken off
// the queue and closed, and once descriptors are free again the channel
// answers as before.
TEST(RunnerChannel, OutOfDescriptorsTheQueueIsShed) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  {
    ServedChannel served;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    // The peer is a child of its own, with descriptors of its own.
    pid_t peer = ::fork();
    if (peer == 0) {
      char byte;
      if (::read(go[0], &byte, 1) != 1) ::_exit(2);
      int fd = connect_to(served.channel->address());
      ::_exit(fd >= 0 && answer_on(fd) == "closed" ? 0 : 1);
    }
    std::vector<int> taken;
    for (int fd = ::dup(go[1]); fd >= 0; fd = ::dup(go[1])) taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    EXPECT_EQ(::write(go[1], "g", 1), 1);
    int status = 0;
    EXPECT_EQ(::waitpid(peer, &status, 0), peer);
    for (int fd : taken) ::close(fd);
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(served.messages, 0);

    int runner = connect_to(served.channel->address());
    ASSERT_TRUE(greet(runner));
    EXPECT_EQ(answer_on(runner), "skip");
    ::close(runner);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace tarnwick::platform

namespace tarnwick::platform {
namespace {

// Admitted peers that stay silent are held, up to the cap, however long they
// take; a runner past the cap waits its turn and is answered once one of
// them leaves, while the others are still held.
TEST(RunnerChannel, SilentPeersAreHeldAndARunnerPastTheCapWaitsItsTurn) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_cur, 64);  // a cap of 8
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  {
    ServedChannel served;
    int ready[2];
    int go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    // Each a process of its own, which ends when its connection is closed;
    // all are started before any connects, so none holds another's.
    std::vector<pid_t> silent;
    for (int i = 0; i < 8; ++i) {
      pid_t peer = ::fork();
      if (peer == 0) {
        char sign;
        if (::read(go[0], &sign, 1) != 1) ::_exit(2);
        int fd = connect_to(served.channel->address());
        if (fd < 0 || ::write(ready[1], "c", 1) != 1) ::_exit(2);
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, -1);
        ::_exit(0);
      }
      silent.push_back(peer);
    }
    ASSERT_EQ(::write(go[1], "gggggggg", 8), 8);
    char byte;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    int runner = connect_to(served.channel->address());
    ASSERT_TRUE(greet(runner));
    // Nothing comes while the cap is full (a bounded look: only its
    // absence can be seen).
    pollfd waiting{runner, POLLIN, 0};
    EXPECT_EQ(::poll(&waiting, 1, 300), 0);
    ::kill(silent.back(), SIGKILL);
    EXPECT_EQ(answer_on(runner), "skip");
    int status = 0;
    for (pid_t peer : silent) {
      if (peer != silent.back()) {
        EXPECT_EQ(::waitpid(peer, &status, WNOHANG), 0) << "closed";
      }
      ::kill(peer, SIGKILL);
      ::waitpid(peer, &status, 0);
    }
    ::close(runner);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace tarnwick::platform
