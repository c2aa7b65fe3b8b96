#include "base/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace qeb {
namespace {

bool all_zero(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\0'; });
}

// The whole buffer is wiped, past the current size too: a text that was longer once (the rest of
// a file after its first line, say) leaves nothing behind.
TEST(SecretText, WipeCoversTheWholeCapacityAndKeepsTheBuffer) {
  SecretText text = SecretText::reserved(64);
  const char* buffer = text.get().data();
  text.get().append("first line\nand the rest of the file");
  text.truncate(10);
  EXPECT_EQ(text.get(), "first line");
  EXPECT_EQ(text.get().data(), buffer);  // appending within the reserved room never moved it

  SecretText::wipe(text.get());
  EXPECT_EQ(text.get().size(), 10u);
  EXPECT_EQ(text.get().data(), buffer);
  text.get().resize(text.get().capacity());
  EXPECT_TRUE(all_zero(text.get()));
}

// A short text lives inside the string object; moving it copies the characters, and the buffer
// they were copied from is wiped, both when a SecretText takes a string over and when it moves.
TEST(SecretText, MovingLeavesNoCharactersBehind) {
  for (const std::string& value : {std::string("short"), std::string(200, 's')}) {
    std::string original = value;
    SecretText source(std::move(original));
    original.resize(original.capacity());  // NOLINT(bugprone-use-after-move): what the move left
    EXPECT_TRUE(all_zero(original));

    SecretText target(std::move(source));
    EXPECT_EQ(target.get(), value);
    std::string& left = source.get();  // NOLINT(bugprone-use-after-move): what the move left
    left.resize(left.capacity());
    EXPECT_TRUE(all_zero(left));
  }
}

}  // namespace
}  // namespace qeb
