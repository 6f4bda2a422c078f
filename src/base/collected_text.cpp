#include "base/collected_text.h"

#include <new>

namespace tarnwick {

bool CollectedText::start_large_room(std::string_view text) {
  std::string large;
  try {
    large.reserve(kLargeRoom);
  } catch (const std::bad_alloc&) {
    return false;  // where address space is tight, the text goes on in pieces
  }
  kept_for_first_ = pieces_.front().size();
  large.resize(kept_for_first_);
  large.append(text);
  pieces_.push_back(std::move(large));
  return true;
}

std::string_view CollectedText::append(std::string text) {
  size_ += text.size();
  const bool is_short = text.size() < kPieceSize / 2;
  if (!pieces_.empty() && is_short) {
    // A piece is filled up to its room and never moved: what it holds stays
    // where it is.
    std::string& last = pieces_.back();
    size_t at = last.size();
    if (at + text.size() <= last.capacity()) {
      last.append(text);
      return std::string_view(last).substr(at);
    }
    if (pieces_.size() == 1 && at <= kPieceSize && text.size() <= kLargeRoom - at &&
        start_large_room(text))
      return std::string_view(pieces_.back()).substr(at);
  }
  // A long addition is taken over as it is; a short one starts a piece with
  // room for more.
  if (!is_short) {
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
  size_t next = 1;
  if (kept_for_first_ > 0) {
    // The first piece goes into the room kept for it.
    whole = std::move(pieces_[1]);
    pieces_[0].copy(whole.data(), kept_for_first_);
    next = 2;
  } else if (!pieces_.empty()) {
    whole = std::move(pieces_.front());
  }
  // A piece with room for the rest (the large room, or a long line in the
  // read's own buffer) is not moved; else the spare room is a wish: where
  // memory is tight the text alone is made room for.
  if (next < pieces_.size() && whole.capacity() < size_) {
    try {
      whole.reserve(size_ + spare);
    } catch (const std::bad_alloc&) {
      whole.reserve(size_);
    }
  }
  for (size_t i = next; i < pieces_.size(); ++i) {
    whole.append(pieces_[i]);
    std::string().swap(pieces_[i]);
  }
  // A short text does not keep the room of a piece.
  if (whole.size() < kPieceSize / 4 && whole.capacity() >= kPieceSize) {
    std::string fitted;
    fitted.reserve(whole.size() + spare);
    fitted.append(whole);
    whole = std::move(fitted);
  }
  clear();
  return whole;
}

void CollectedText::clear() {
  std::vector<std::string>().swap(pieces_);
  size_ = 0;
  kept_for_first_ = 0;
}

}  // namespace tarnwick
