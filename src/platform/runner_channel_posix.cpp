#include <fcntl.h>
#include <paths.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "platform/process.h"
#include "platform/runner_channel.h"
#include "platform/runner_packets.h"

namespace tarnwick::platform {

using Clock = std::chrono::steady_clock;

namespace {

/// What holds a peer's process id to the process that connected, so that a
/// later process with the same id cannot pass for it: a descriptor of the
/// process where the system gives one, else the process's start time.
struct PeerPin {
  int pidfd = -1;
  unsigned long long started = 0;  // when there is no pidfd
};

}  // namespace

struct RunnerChannel::Runner {
  RunnerId id = 0;
  int peer = 0;          // the process that connected
  PeerPin pin;           // holds `peer` to that process
  int conn = -1;         // -1 once the runner hung up
  bool greeted = false;  // its first message came
  int out = -1;          // read ends of the binary's pipes; -1 until made and after their end
  int err = -1;
  bool piped = false;  // its pipes were made: a runner gets them once
};

namespace {

constexpr size_t kReadChunk = size_t{64} * 1024;
/// How much of one pipe a round of `poll_once` reads, so that one busy
/// binary cannot hold up the runners' messages.
constexpr size_t kRoundBytes = 1 << 20;

/// How long accepting rests after the system refused a connection for a
/// reason other than an empty queue.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
/// The queue of connections not yet accepted.
constexpr int kBacklog = 1024;
/// How many connections one round accepts at most.
constexpr size_t kAcceptsPerRound = 256;

/// How many connections are held at once: a runner holds its connection, a
/// descriptor pinning its process and its binary's two pipes, so an eighth
/// of the descriptor limit leaves most of it to the rest of the server.
/// Runners past the cap wait in the queue until one ends; they are never
/// turned away. An admitted connection is never closed for its silence: a
/// runner that is stopped, traced or starved of the processor is the run's
/// own all the same, and the call's deadline ends the wait.
size_t connection_cap() {
  rlimit limit{};
  rlim_t soft = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : 1024;
  return std::clamp<size_t>(static_cast<size_t>(std::min<rlim_t>(soft, 1 << 20) / 8), 8, 256);
}

/// Pins the process `pid` at the other end of `fd`, as it was when it
/// connected; nothing when that process is gone.
std::optional<PeerPin> pin_peer(int fd, int pid) {
#ifndef SO_PEERPIDFD
  constexpr int SO_PEERPIDFD = 77;
#endif
  int pidfd = -1;
  socklen_t size = sizeof pidfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) == 0 && pidfd >= 0)
    return PeerPin{pidfd};
  // Older systems: pinned from now, which leaves the moment since the
  // connect open to reuse of the id.
  pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) return PeerPin{pidfd};
  if (errno == ESRCH) return std::nullopt;
  // No pidfd to be had (a kernel without them, a seccomp profile that
  // refuses them, no descriptor left): the start time tells the process
  // apart from a later one with its id.
  std::optional<unsigned long long> started = process_start_time(pid);
  if (!started) return std::nullopt;
  return PeerPin{-1, *started};
}

/// Whether `fd` has something to read, or its peer has closed it (a
/// pidfd: its process ended).
bool has_input(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

/// Whether the process `pin` holds `pid` to still runs: a pidfd turns
/// readable when it ends; without one, the process with the id must have
/// the same start time.
bool pinned_alive(const PeerPin& pin, int pid) {
  if (pin.pidfd >= 0) return !has_input(pin.pidfd);
  return process_alive(pid) && process_start_time(pid) == pin.started;
}

/// Closes a connection and the descriptor pinning its process.
void close_connection(int& conn, PeerPin& pin) {
  close_fd(conn);
  close_fd(pin.pidfd);
}

/// A name no other channel has: the process id and 64 random bits.
std::string fresh_name() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits))
    bits = static_cast<uint64_t>(::getpid()) * 0x9e3779b97f4a7c15u ^
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&bits));
  char text[64];
  std::snprintf(text, sizeof text, "tarnwick-%d-%016llx", static_cast<int>(::getpid()),
                static_cast<unsigned long long>(bits));
  return text;
}

/// The process id of the peer, when it runs as our own user.
std::optional<int> peer_of_own_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid() ||
      peer.pid <= 0)
    return std::nullopt;
  return peer.pid;
}

/// Makes a pipe whose read end does not block, both ends closed on exec.
/// `wide`: a mebibyte of room, as the server gives cargo's standard output,
/// so that a binary writing much runs without waiting on us.
bool make_pipe(int& read_end, int& write_end, bool wide) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  if (wide) (void)::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  read_end = fds[0];
  write_end = fds[1];
  return true;
}

bool send_with_fds(int fd, const std::string& message, const int* fds, size_t count) {
  iovec io{const_cast<char*>(message.data()), message.size()};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
  if (count > 0) {
    header.msg_control = control;
    header.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, count * sizeof(int));
  }
  ssize_t sent;
  do {
    sent = ::sendmsg(fd, &header, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(message.size());
}

}  // namespace

Result<std::unique_ptr<RunnerChannel>> RunnerChannel::open(Admit admit) {
  std::unique_ptr<RunnerChannel> channel(new RunnerChannel());
  channel->admit_ = std::move(admit);
  channel->cap_ = connection_cap();
  std::string name = fresh_name();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  channel->listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (channel->listen_fd_ < 0) return io_error_from_errno(errno);
  if (::bind(channel->listen_fd_, reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
      ::listen(channel->listen_fd_, kBacklog) != 0)
    return io_error_from_errno(errno);
  channel->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (channel->wake_fd_ < 0) return io_error_from_errno(errno);
  channel->spare_fd_ = ::open(_PATH_DEVNULL, O_RDONLY | O_CLOEXEC);
  if (channel->spare_fd_ < 0) return io_error_from_errno(errno);
  channel->address_ = "@" + name;
  return channel;
}

RunnerChannel::~RunnerChannel() {
  close_everything();
  close_fd(wake_fd_);
  close_fd(spare_fd_);
}

void RunnerChannel::close_everything() noexcept {
  for (auto& runner : runners_) {
    close_connection(runner->conn, runner->pin);
    close_fd(runner->out);
    close_fd(runner->err);
  }
  close_fd(listen_fd_);
}

void RunnerChannel::stop() {
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
}

size_t RunnerChannel::held() const {
  return static_cast<size_t>(std::count_if(runners_.begin(), runners_.end(),
                                           [](const auto& runner) { return runner->conn >= 0; }));
}

/// Takes one connection off the queue and closes it, with the spare
/// descriptor's room, when the process has no descriptor left: the queue
/// would otherwise stay readable and the poll would never rest. False when
/// there was no spare to give up.
bool RunnerChannel::shed_excess_connection() {
  if (spare_fd_ < 0) spare_fd_ = ::open(_PATH_DEVNULL, O_RDONLY | O_CLOEXEC);
  if (spare_fd_ < 0) return false;
  close_fd(spare_fd_);
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) ::close(fd);
  spare_fd_ = ::open(_PATH_DEVNULL, O_RDONLY | O_CLOEXEC);
  return fd >= 0;
}

void RunnerChannel::accept_runners() {
  const size_t cap = cap_;
  // A bounded number a round: connections that keep coming cannot hold up
  // the runners already heard.
  size_t round = 0;
  for (size_t holding = held(); holding < cap && round < kAcceptsPerRound; ++round) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      accept_one(fd);
      holding = held();
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    if ((errno == EMFILE || errno == ENFILE) && shed_excess_connection()) continue;
    // Out of descriptors with no spare, or out of memory: the queue stays
    // readable, so rest a moment rather than poll it again at once.
    accept_paused_until_ = Clock::now() + kAcceptPause;
    return;
  }
}

/// Holds the connection when its peer runs as our own user and is
/// admitted, pinned against reuse of its process id; else closes it.
void RunnerChannel::accept_one(int fd) {
  std::optional<int> peer = peer_of_own_user(fd);
  std::optional<PeerPin> pinned = peer ? pin_peer(fd, *peer) : std::nullopt;
  PeerPin pin = pinned.value_or(PeerPin{});
  // Pinned first, then judged: alive after the judgement, the id still
  // named the same process while it was judged.
  if (!pinned || (admit_ && !admit_(*peer)) || !pinned_alive(pin, *peer)) {
    close_connection(fd, pin);
    return;
  }
  close_silent_of(*peer);
  auto runner = std::make_unique<Runner>();
  runner->id = next_id_++;
  runner->peer = *peer;
  runner->pin = pin;
  runner->conn = fd;
  runners_.push_back(std::move(runner));
}

/// At a connection's first message: whether the process that connected
/// still runs and is still admitted.
bool RunnerChannel::still_admitted(Runner& runner) {
  return (!admit_ || admit_(runner.peer)) && pinned_alive(runner.pin, runner.peer);
}

/// Closes the connections process `peer` opened before and said nothing
/// on: a runner speaks on one connection at a time, so one it left silent
/// to open another is one it gave up.
void RunnerChannel::close_silent_of(int peer) {
  for (auto& runner : runners_) {
    if (runner->peer != peer || runner->greeted || runner->conn < 0) continue;
    // Its greeting came while this thread was held up: it is read next.
    if (has_input(runner->conn)) continue;
    close_connection(runner->conn, runner->pin);
  }
}

/// Forgets the runners nothing more can come from.
void RunnerChannel::forget_closed() {
  std::erase_if(runners_, [](const auto& runner) {
    return runner->conn < 0 && runner->out < 0 && runner->err < 0;
  });
}

/// How long a poll may wait: until accepting resumes; -1 for as long as it
/// takes.
int RunnerChannel::poll_timeout_ms() const {
  if (!accept_paused_until_) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*accept_paused_until_ - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60000));
}

void RunnerChannel::read_runner(Runner& runner) {
  // Left unfilled: only the pages a message reaches are ever touched.
  if (!message_buffer_) message_buffer_ = std::make_unique_for_overwrite<char[]>(kMaxRunnerMessage);
  char* buffer = message_buffer_.get();
  for (;;) {
    ssize_t got = ::recv(runner.conn, buffer, kMaxRunnerMessage, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (got <= 0) {
      close_connection(runner.conn, runner.pin);
      // One that never spoke has nothing to end.
      if (runner.greeted)
        queue_.push_back(Event{Event::Kind::Hangup, runner.id, runner.peer, {}, false, {}});
      return;
    }
    if (!runner.greeted) {
      runner.greeted = true;
      if (!still_admitted(runner)) {
        close_connection(runner.conn, runner.pin);
        return;
      }
    }
    Event event{Event::Kind::Message, runner.id, runner.peer, {}, false, {}};
    event.fields = decode_fields(std::string_view(buffer, static_cast<size_t>(got)));
    if (!event.fields.empty()) queue_.push_back(std::move(event));
  }
}

void RunnerChannel::read_pipe(Runner& runner, bool is_stderr) {
  int& fd = is_stderr ? runner.err : runner.out;
  Event event{Event::Kind::Output, runner.id, runner.peer, {}, is_stderr, {}};
  char chunk[kReadChunk];
  while (fd >= 0 && event.bytes.size() < kRoundBytes) {
    ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (got <= 0) {
      close_fd(fd);
      break;
    }
    event.bytes.append(chunk, static_cast<size_t>(got));
  }
  if (!event.bytes.empty()) queue_.push_back(std::move(event));
}

void RunnerChannel::read_held(Runner& runner, std::vector<Event>& events) {
  for (bool is_stderr : {false, true}) {
    int fd = is_stderr ? runner.err : runner.out;
    int available = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &available) != 0 || available <= 0) continue;
    // Only what is there now: a writer that goes on cannot keep us here.
    Event event{Event::Kind::Output, runner.id, runner.peer, {}, is_stderr, std::string()};
    event.bytes.resize(static_cast<size_t>(available));
    size_t have = 0;
    while (have < event.bytes.size()) {
      ssize_t got = ::read(fd, event.bytes.data() + have, event.bytes.size() - have);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      have += static_cast<size_t>(got);
    }
    event.bytes.resize(have);
    if (have > 0) events.push_back(std::move(event));
  }
}

std::vector<RunnerChannel::Event> RunnerChannel::take_output_now(RunnerId id) {
  std::vector<Event> events;
  for (auto& runner : runners_)
    if (runner->id == id) read_held(*runner, events);
  return events;
}

void RunnerChannel::poll_once() {
  forget_closed();
  if (accept_paused_until_ && *accept_paused_until_ <= Clock::now()) accept_paused_until_.reset();
  std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}};
  // At the cap, or resting, the queue is left alone: it stays readable.
  if (!accept_paused_until_ && held() < cap_) fds.push_back({listen_fd_, POLLIN, 0});
  for (auto& runner : runners_)
    for (int fd : {runner->out, runner->err, runner->conn})
      if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  int ready;
  do {
    ready = ::poll(fds.data(), fds.size(), stopping_ ? 0 : poll_timeout_ms());
  } while (ready < 0 && errno == EINTR);
  auto is_ready = [&fds](int fd) {
    for (const pollfd& p : fds)
      if (p.fd == fd) return p.revents != 0;
    return false;
  };
  if (is_ready(wake_fd_)) stopping_ = true;
  // Pipes before messages: what a binary wrote before its end is read
  // before its runner's report of that end.
  for (auto& runner : runners_) {
    if (stopping_) {
      read_held(*runner, queue_);
      continue;
    }
    if (is_ready(runner->out)) read_pipe(*runner, false);
    if (is_ready(runner->err)) read_pipe(*runner, true);
  }
  size_t known = runners_.size();
  for (size_t i = 0; i < known; ++i)
    if (runners_[i]->conn >= 0 && is_ready(runners_[i]->conn)) read_runner(*runners_[i]);
  if (is_ready(listen_fd_)) {
    accept_runners();
    // What a known runner sent before a new one connected comes first,
    // though it came after the poll: a runner may end one exchange and
    // open the next on a new connection, as a listing does.
    for (size_t i = 0; i < known; ++i)
      if (runners_[i]->conn >= 0) read_runner(*runners_[i]);
  }
  // A fresh runner has sent its greeting as it connected, and has no
  // pipes yet: reading it now spares it a round of waiting for its answer.
  for (size_t i = known; i < runners_.size(); ++i) read_runner(*runners_[i]);
  if (stopping_) queue_.push_back(Event{});
}

RunnerChannel::Event RunnerChannel::next() {
  while (queue_head_ == queue_.size()) {
    queue_.clear();
    queue_head_ = 0;
    poll_once();
  }
  Event event = std::move(queue_[queue_head_++]);
  return event;
}

Status RunnerChannel::reply(RunnerId id, const std::vector<std::string>& fields, bool output) {
  for (auto& runner : runners_) {
    if (runner->id != id || runner->conn < 0) continue;
    if (output && runner->piped) return io_error_from_errno(EALREADY);
    runner->piped = runner->piped || output;
    int write_ends[2] = {-1, -1};
    // The binary's streams are as wide as under plain cargo test.
    if (output && (!make_pipe(runner->out, write_ends[0], true) ||
                   !make_pipe(runner->err, write_ends[1], false))) {
      IoError error = io_error_from_errno(errno);
      close_fd(runner->out);
      close_fd(write_ends[0]);
      return error;
    }
    bool sent = send_with_fds(runner->conn, encode_fields(fields), write_ends, output ? 2 : 0);
    int err = errno;
    // The binary holds the write ends now; ours would keep its pipes open.
    close_fd(write_ends[0]);
    close_fd(write_ends[1]);
    if (!sent) {
      close_fd(runner->out);
      close_fd(runner->err);
      return io_error_from_errno(err);
    }
    return ok_status();
  }
  return io_error_from_errno(ENOTCONN);
}

void RunnerChannel::drop(RunnerId id) {
  for (auto& runner : runners_) {
    if (runner->id != id) continue;
    close_connection(runner->conn, runner->pin);
    close_fd(runner->out);
    close_fd(runner->err);
  }
}

}  // namespace tarnwick::platform
