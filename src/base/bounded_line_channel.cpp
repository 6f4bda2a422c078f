/*
 * Carries text batches from senders to one receiver through one mutex and two condition variables:
 * senders block in `wait_and_queue` on `writable_`, receivers block in `wait_readable` on
 * `readable_`. Every send path wraps its text in a `Batch` that either owns it or only views the
 * sender's storage. The receiver either slices the front batch line by line, keeping its progress
 * in `front_taken_`, or takes all that is left of it at once. `pop_front` removes a taken batch,
 * lowers the byte count and frees one waiting sender.
 */
#include "base/bounded_line_channel.h"

#include "base/text_lines.h"

namespace tarnwick {

bool BoundedLineChannel::wait_and_queue(Batch batch) {
  const size_t size = batch.text().size();
  // An empty batch is reported as queued but never stored: if it were queued, `take` would hand it
  // out as an empty line.
  if (size == 0) return true;
  std::unique_lock lock(mutex_);
  // One batch always goes into an empty queue, however long it is.
  writable_.wait(lock, [&] {
    // The byte limit is checked before adding, so one batch may overshoot it: with 1 MiB queued, a
    // 5 MiB batch still goes in, making 6 MiB. The slot limit is strict.
    return receiver_gone_ || batches_.empty() ||
           (batches_.size() < slots_ && queued_bytes_ < kMaxQueuedBytes);
  });
  // A gone receiver wins even when there is room, so the sender learns to stop and nothing is
  // queued after `close_receiver` cleared the queue.
  if (receiver_gone_) return false;
  queued_bytes_ += size;
  batches_.push_back(std::move(batch));
  readable_.notify_one();
  return true;
}

bool BoundedLineChannel::send(std::string line) {
  // The line end is appended here so the batch has the same form that `send_batch` takes.
  line.append(line_end_for(line));
  return wait_and_queue({std::move(line), {}});
}

bool BoundedLineChannel::send_all(std::vector<std::string>& lines) {
  std::string batch;
  size_t size = 0;
  // The reserve assumes at most two bytes of line end per line; it only sizes the buffer and does
  // not limit it.
  for (const std::string& line : lines) size += line.size() + 2;
  batch.reserve(size);
  for (const std::string& line : lines) append_line(batch, line);
  // The caller's lines are emptied whether or not the receiver is still there.
  lines.clear();
  return wait_and_queue({std::move(batch), {}});
}

bool BoundedLineChannel::send_batch(std::string batch) {
  return wait_and_queue({std::move(batch), {}});
}

bool BoundedLineChannel::send_view(std::string_view batch) { return wait_and_queue({{}, batch}); }

void BoundedLineChannel::send_end() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  readable_.notify_all();
}

void BoundedLineChannel::send_out_of_memory() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  out_of_memory_ = true;
  readable_.notify_all();
}

BoundedLineChannel::Batch BoundedLineChannel::pop_front() {
  Batch front = std::move(batches_.front());
  batches_.pop_front();
  queued_bytes_ -= front.text().size();
  // `front_taken_` counts into the front batch, so it must start again at 0 for the new front.
  front_taken_ = 0;
  writable_.notify_one();
  return front;
}

BoundedLineChannel::Recv BoundedLineChannel::take(std::string& line) {
  // The end marker is reported only once the queue is drained, so lines sent before `send_end`
  // come first.
  if (batches_.empty()) return ended_ ? at_end() : Recv::Empty;
  std::string_view batch = batches_.front().text();
  size_t newline = batch.find('\n', front_taken_);
  // A batch holds whole lines; a last one without its line end still counts.
  size_t end = newline == std::string_view::npos ? batch.size() : newline;
  // Example: front "ab\ncd" with `front_taken_` 0 finds the newline at 2 and gives "ab", leaving
  // `front_taken_` at 3. The next call finds no newline, gives "cd" whole and sets 5, which pops
  // the batch.
  size_t content =
      newline == std::string_view::npos ? end : line_content_end(batch, front_taken_, newline);
  line.assign(batch.substr(front_taken_, content - front_taken_));
  front_taken_ = newline == std::string_view::npos ? batch.size() : newline + 1;
  if (front_taken_ >= batch.size()) pop_front();
  return Recv::Line;
}

BoundedLineChannel::Recv BoundedLineChannel::take_text(std::string& owned, std::string_view& text) {
  if (batches_.empty()) return ended_ ? at_end() : Recv::Empty;
  // Read before `pop_front`, which resets it.
  const size_t taken = front_taken_;
  Batch front = pop_front();
  owned.clear();
  // A non-null `seen` marks a batch the sender kept. `text` then points into the sender's storage
  // and `owned` stays empty.
  if (front.seen.data()) {
    text = front.seen.substr(taken);
  } else {
    // An untouched batch is moved over without a copy; a partly taken one copies only its
    // remaining bytes.
    if (taken == 0)
      owned = std::move(front.held);
    else
      owned.assign(front.held, taken);
    text = owned;
  }
  return Recv::Line;
}

void BoundedLineChannel::wait_readable(const Deadline& deadline,
                                       std::unique_lock<std::mutex>& lock) {
  auto ready = [&] { return !batches_.empty() || ended_ || woken_; };
  if (deadline.infinite) {
    readable_.wait(lock, ready);
  } else {
    // On timeout the predicate may still be false; `take` then answers `Empty`.
    readable_.wait_until(lock, deadline.at, ready);
  }
}

BoundedLineChannel::Recv BoundedLineChannel::recv_until(const Deadline& deadline,
                                                        std::string& line) {
  std::unique_lock lock(mutex_);
  wait_readable(deadline, lock);
  Recv got = take(line);
  // `woken_` is cleared only when nothing was taken. A wake-up that arrives while lines wait
  // therefore survives them and ends the first wait that finds the queue empty.
  if (got == Recv::Empty) woken_ = false;
  return got;
}

BoundedLineChannel::Recv BoundedLineChannel::recv_batch_until(const Deadline& deadline,
                                                              std::string& batch) {
  std::string_view text;
  Recv got = recv_text_until(deadline, batch, text);
  // A batch seen where its sender keeps it is copied for this caller.
  if (got == Recv::Line && text.data() != batch.data()) batch.assign(text);
  return got;
}

BoundedLineChannel::Recv BoundedLineChannel::recv_text_until(const Deadline& deadline,
                                                             std::string& owned,
                                                             std::string_view& text) {
  std::unique_lock lock(mutex_);
  wait_readable(deadline, lock);
  Recv got = take_text(owned, text);
  if (got == Recv::Empty) woken_ = false;
  return got;
}

BoundedLineChannel::Recv BoundedLineChannel::try_recv(std::string& line) {
  std::lock_guard lock(mutex_);
  // Never waits and leaves `woken_` as it is.
  return take(line);
}

void BoundedLineChannel::wake_receiver() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  readable_.notify_all();
}

void BoundedLineChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  // Dropping viewed batches means the receiver no longer refers to any sender's storage.
  // `notify_all` makes every blocked sender return false.
  batches_.clear();
  queued_bytes_ = 0;
  front_taken_ = 0;
  writable_.notify_all();
}

}  // namespace tarnwick
