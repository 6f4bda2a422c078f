#include "base/collected_text.h"

#include <new>

namespace tarnwick {

bool CollectedText::move_to_large_room(std::string_view text) {
  std::string large;
  try {
    large.reserve(kLargeRoom);
  } catch (const std::bad_alloc&) {
    return false;  // where address space is tight, the text goes on in pieces
  }
  large.append(pieces_.front()).append(text);
  pieces_.front() = std::move(large);
  return true;
}

std::string_view CollectedText::append(std::string text) {
  size_ += text.size();
  if (!pieces_.empty()) {
    std::string& last = pieces_.back();
    size_t at = last.size();
    const bool is_short = text.size() < kPieceSize / 2;
    // A piece is filled up to its room; a short addition also fills larger
    // room (the large room, or a long line's own buffer).
    if (at + text.size() <= kPieceSize || (is_short && at + text.size() <= last.capacity())) {
      last.append(text);
      return std::string_view(last).substr(at);
    }
    if (is_short && pieces_.size() == 1 && at <= kPieceSize && at + text.size() <= kLargeRoom &&
        move_to_large_room(text))
      return std::string_view(pieces_.front()).substr(at);
  }
  // A long addition, or the first, is taken over as it is; a short one
  // starts a piece with room for more.
  if (pieces_.empty() || text.size() >= kPieceSize / 2) {
    pieces_.push_back(std::move(text));
  } else {
    std::string piece;
    piece.reserve(kPieceSize);
    piece.append(text);
    pieces_.push_back(std::move(piece));
  }
  return pieces_.back();
}

std::string CollectedText::take(size_t spare) {
  std::string whole;
  if (!pieces_.empty()) {
    whole = std::move(pieces_.front());
    // A first piece with room for the rest (a long line in the read's own
    // buffer, say, or the large room) is not moved; else the spare room is
    // a wish: where memory is tight the text alone is made room for.
    if (pieces_.size() > 1 && whole.capacity() < size_) {
      try {
        whole.reserve(size_ + spare);
      } catch (const std::bad_alloc&) {
        whole.reserve(size_);
      }
    }
    for (size_t i = 1; i < pieces_.size(); ++i) {
      whole.append(pieces_[i]);
      std::string().swap(pieces_[i]);
    }
  }
  clear();
  return whole;
}

void CollectedText::clear() {
  std::vector<std::string>().swap(pieces_);
  size_ = 0;
}

}  // namespace tarnwick
