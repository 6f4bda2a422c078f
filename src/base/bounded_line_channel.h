#pragma once
/// The bounded queue that carries a child's standard-output lines from its
/// reader thread to the run loop. Lines travel in batches: one text holding
/// many lines, each followed by its `line_end_for`, so a line costs neither
/// an allocation nor a wake-up of its own. A full queue blocks the reader,
/// which in turn holds back the child once its pipe is full.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"

namespace tarnwick {

class BoundedLineChannel {
 public:
  static constexpr size_t kDefaultSlots = 256;
  /// The bytes queued at most (one batch goes even when it is longer).
  static constexpr size_t kMaxQueuedBytes = size_t{2} << 20;
  /// `slots` bounds the batches queued at once.
  explicit BoundedLineChannel(size_t slots = kDefaultSlots) : slots_(slots ? slots : 1) {}

  /// Queues a line, waiting while the queue is full. False when the
  /// receiving side is gone.
  bool send(std::string line);
  /// Queues all of `lines` in order (leaving it empty) as one batch.
  bool send_all(std::vector<std::string>& lines);
  /// Queues `batch`, whole lines each followed by its `line_end_for` (as a
  /// run collects them), waiting while the queue is full. False when the
  /// receiving side is gone.
  bool send_batch(std::string batch);
  /// As `send_batch`, without a copy: the text must stay where it is,
  /// unchanged, until the receiver has taken it and is done with it, or is
  /// gone (the sender's own collected text, say).
  bool send_view(std::string_view batch);
  /// Queues the end-of-stream marker; receivers see it after the lines.
  void send_end();
  /// Queues the end-of-stream marker for a sender that ran out of memory:
  /// receivers see `Recv::OutOfMemory` after the lines it queued.
  void send_out_of_memory();

  enum class Recv { Line, Empty, End, OutOfMemory };
  /// Waits until `deadline` for a line. `End` once the marker is reached.
  Recv recv_until(const Deadline& deadline, std::string& line);
  /// As `recv_until`, for all the lines of the next batch (the rest of it,
  /// when lines of it were taken one by one), in the form `send_batch` takes.
  Recv recv_batch_until(const Deadline& deadline, std::string& batch);
  /// As `recv_batch_until`, for a batch sent either way: `text` shows it,
  /// and `owned` holds it when it was sent whole (else it is emptied).
  Recv recv_text_until(const Deadline& deadline, std::string& owned, std::string_view& text);
  /// Takes a line if one is waiting; `Empty` otherwise.
  Recv try_recv(std::string& line);
  /// Ends the receiver's current or next wait in `recv_until` early, with
  /// `Empty` (a line already waiting still comes first). Any thread.
  void wake_receiver();
  /// Drops the receiving side: queued lines are discarded and senders stop.
  void close_receiver();

 private:
  /// A batch as it was sent: held, or seen where the sender keeps it.
  struct Batch {
    std::string held;
    std::string_view seen;
    std::string_view text() const { return seen.data() ? seen : std::string_view(held); }
  };

  bool wait_and_queue(Batch batch);
  void wait_readable(const Deadline& deadline, std::unique_lock<std::mutex>& lock);
  Recv take(std::string& line);
  Recv take_text(std::string& owned, std::string_view& text);
  Recv at_end() const { return out_of_memory_ ? Recv::OutOfMemory : Recv::End; }
  /// Takes the front batch off the queue.
  Batch pop_front();

  const size_t slots_;
  std::mutex mutex_;
  std::condition_variable readable_;
  std::condition_variable writable_;
  std::deque<Batch> batches_;
  size_t front_taken_ = 0;  // bytes of the front batch taken line by line
  size_t queued_bytes_ = 0;
  bool ended_ = false;
  bool out_of_memory_ = false;
  bool receiver_gone_ = false;
  bool woken_ = false;
};

}  // namespace tarnwick
