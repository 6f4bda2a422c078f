#pragma once
/// A long text collected as it comes, such as a run's standard output:
/// growing it never copies what it holds, and it is made one text once, at
/// the end. A text grown in one string doubles its room now and then, and
/// holds the old room and the new at once while it copies.
///
/// The first few MiB go into one piece. Past them the text goes on in a
/// piece with room for a large output (room never written costs address
/// space, not memory), which keeps room at its front for the first piece:
/// an output of up to that size is made one text at the end by copying
/// only the first piece. Beyond that room, or where it cannot be had, it
/// goes on in pieces of a few MiB, each freed as soon as it is copied into
/// the whole.
///
/// What was appended stays where it is until `take` or `clear`: one thread
/// may read a view `append` returned while another appends more.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

class CollectedText {
 public:
  /// The room of a piece; a longer addition stands as a piece of its own.
  static constexpr size_t kPieceSize = size_t{4} << 20;
  /// The room of the piece a text goes on in once it outgrows its first.
  static constexpr size_t kLargeRoom = size_t{256} << 20;

  /// Appends `text` (taken over when it starts a piece of its own) and
  /// returns it as it now stands in the collected text.
  std::string_view append(std::string text);
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// The whole text; leaves this empty. Made of several pieces, it has room
  /// for `spare` bytes more (room never written costs no memory) unless its
  /// first piece had room enough for the others.
  std::string take(size_t spare = 0);
  /// Drops everything and frees its room.
  void clear();

 private:
  /// Starts the large room after a first piece that has outgrown its own,
  /// with `text`; nothing when that room cannot be had.
  bool start_large_room(std::string_view text);

  std::vector<std::string> pieces_;
  size_t size_ = 0;
  /// Bytes kept at the front of the large room (the second piece) for the
  /// first piece, which is copied there at the end.
  size_t kept_for_first_ = 0;
};

}  // namespace tarnwick
