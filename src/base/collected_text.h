#pragma once
/// A long text collected in pieces of a few MiB, such as a run's standard
/// output: growing it never copies what it holds, and it is made one text
/// once, at the end, each piece freed as soon as it is copied. A text grown
/// in one string doubles its room now and then, and holds the old room and
/// the new at once while it copies.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

class CollectedText {
 public:
  /// The room of a piece; a longer addition stands as a piece of its own.
  static constexpr size_t kPieceSize = size_t{4} << 20;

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
  std::vector<std::string> pieces_;
  size_t size_ = 0;
};

}  // namespace tarnwick
