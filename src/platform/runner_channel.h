#pragma once
/// The server's end of the private channel to the test runners of one cargo
/// run: a socket under a fresh abstract name that only processes of the
/// server's own user may reach, the runners' connections, each with the
/// process id of the process that made it, and the two output pipes of
/// every binary a runner was told to start. What the binaries write is read
/// here, apart from cargo's output and from each other's.
///
/// Any local process can find the name and connect, so a connection is
/// judged as it is accepted and closed at once when its peer is not one the
/// caller admits; an admitted one is held however long it stays silent,
/// until the same process connects again.
/// Few connections are held at a time: the rest wait in the socket's queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarnwick::platform {

class RunnerChannel {
 public:
  /// One connected runner, numbered from 1 in the order they came.
  using RunnerId = uint64_t;

  struct Event {
    enum class Kind {
      Message,  // `fields` of a message from `runner`
      Output,   // `bytes` its binary wrote to standard output or error
      Hangup,   // the runner closed its end (it ended, or was killed)
      Stopped,  // `stop` was called and every pipe is read
    };
    Kind kind = Kind::Stopped;
    RunnerId runner = 0;
    /// With a message: the process that connected, as the system tells it.
    int peer = 0;
    std::vector<std::string> fields;
    bool is_stderr = false;
    std::string bytes;
  };

  /// Whether the process with this id may talk on the channel. Asked when
  /// its connection is accepted and again at its first message; it may
  /// wait (for the run's root to be known, say). Empty: any process of the
  /// server's own user.
  using Admit = std::function<bool(int pid)>;

  /// Listens under a fresh name; fails with the system's error. `admit` is
  /// called on the thread that calls `next`.
  static Result<std::unique_ptr<RunnerChannel>> open(Admit admit = {});
  ~RunnerChannel();
  RunnerChannel(const RunnerChannel&) = delete;
  RunnerChannel& operator=(const RunnerChannel&) = delete;

  /// The address runners are given ("@" and the abstract name).
  const std::string& address() const { return address_; }

  /// Waits for the next event. A binary's output is reported before any
  /// message its runner sent later. After `stop`, what the pipes still hold
  /// comes out, then `Stopped` (and again on every later call).
  Event next();

  /// Replies to a runner. With `output`, the binary's two pipes are made
  /// first and their write ends go with the reply; a runner gets them once.
  Status reply(RunnerId runner, const std::vector<std::string>& fields, bool output);

  /// Closes the runner's connection and pipes: nothing more of it is read.
  void drop(RunnerId runner);

  /// Output events for all that the runner's pipes hold at this moment: at
  /// the report of its binary's end, what the binary wrote before it ended.
  std::vector<Event> take_output_now(RunnerId runner);

  /// Ends the waiting of `next`; callable from any thread.
  void stop();

  /// Closes the socket and every connection and pipe at once, after the
  /// thread that calls `next` broke down: a runner waiting for its reply
  /// sees its connection end, a later one cannot connect. `stop` and the
  /// destructor are all that may follow.
  void close_everything() noexcept;

 private:
  struct Runner;
  RunnerChannel() = default;
  void accept_runners();
  void accept_one(int fd);
  bool shed_excess_connection();
  bool still_admitted(Runner& runner);
  void close_silent_of(int peer);
  void forget_closed();
  int poll_timeout_ms() const;
  size_t held() const;
  void read_runner(Runner& runner);
  void read_pipe(Runner& runner, bool is_stderr);
  void read_held(Runner& runner, std::vector<Event>& events);
  void poll_once();

  std::string address_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  /// Kept open to be closed when the process runs out of descriptors, so
  /// that one connection can still be taken off the queue and closed.
  int spare_fd_ = -1;
  Admit admit_;
  /// How many connections are held at once, from the descriptor limit.
  size_t cap_ = 8;
  /// Until when no connection is accepted, after the system refused one.
  std::optional<std::chrono::steady_clock::time_point> accept_paused_until_;
  bool stopping_ = false;
  RunnerId next_id_ = 1;
  std::vector<std::unique_ptr<Runner>> runners_;
  std::vector<Event> queue_;
  size_t queue_head_ = 0;
  std::unique_ptr<char[]> message_buffer_;
};

}  // namespace tarnwick::platform
