#include "base/collected_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

// Whatever the sizes added, the whole is the additions in order, each
// handed back as it stands; a long addition is kept, not copied.
TEST(CollectedText, TheWholeIsTheAdditionsInOrder) {
  std::mt19937 random(46);
  CollectedText text;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    size_t size =
        random() % 3 == 0 ? CollectedText::kPieceSize / 2 + random() % 1000 : random() % 300'000;
    std::string part(size, static_cast<char>('a' + i % 26));
    const char* data = part.data();
    std::string_view stored = text.append(std::move(part));
    EXPECT_EQ(stored, std::string(size, static_cast<char>('a' + i % 26)));
    if (size >= CollectedText::kPieceSize / 2) {
      EXPECT_EQ(stored.data(), data);
    }
    expected += stored;
  }
  EXPECT_EQ(text.size(), expected.size());
  std::string whole = text.take(1000);
  EXPECT_EQ(whole, expected);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.take(), "");
}

// An output that outgrows its first piece moves to the large room once and
// is handed over from there without another copy.
TEST(CollectedText, ALargeOutputIsHandedOverWhereItWasCollected) {
  CollectedText text;
  std::string expected;
  std::string_view last;
  for (int i = 0; expected.size() < 3 * CollectedText::kPieceSize; ++i) {
    std::string part(64 * 1024 - 7, static_cast<char>('a' + i % 26));
    expected += part;
    last = text.append(std::move(part));
  }
  const char* collected_end = last.data() + last.size();
  std::string whole = text.take(1000);
  EXPECT_EQ(whole, expected);
  EXPECT_EQ(whole.data() + whole.size(), collected_end) << "the whole was copied";
}

// What was appended stays where it was put, whatever comes after it, so
// that another thread may read it meanwhile; the whole is still in order.
TEST(CollectedText, AppendedTextStaysWhereItWasPut) {
  std::mt19937 random(4);
  CollectedText text;
  std::vector<std::pair<std::string_view, std::string>> placed;
  size_t total = 0;
  while (total < 2 * CollectedText::kPieceSize) {
    size_t size = random() % 8 == 0 ? CollectedText::kPieceSize / 2 : random() % 70'000 + 1;
    std::string part(size, static_cast<char>('a' + placed.size() % 26));
    part.front() = '<';
    total += size;
    std::string copy = part;
    placed.emplace_back(text.append(std::move(part)), std::move(copy));
  }
  std::string expected;
  for (const auto& [view, appended] : placed) {
    ASSERT_EQ(view, appended);
    expected += appended;
  }
  EXPECT_EQ(text.take(), expected);
}

}  // namespace
}  // namespace tarnwick
