#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qeb {
namespace {

TEST(HexEncode, WritesLowercaseHighHalfFirst) {
  EXPECT_EQ(hex_encode(Bytes{}), "");
  EXPECT_EQ(hex_encode(Bytes{0x00, 0x0f, 0xf0, 0xff, 0xab, 0x5c}), "000ff0ffab5c");
}

TEST(HexEncode, EveryByteRoundTrips) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  const std::string text = hex_encode(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  EXPECT_EQ(text.substr(504), "fcfdfeff");
  auto decoded = hex_decode(text);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded.value(), all);
}

struct DecodeCase {
  std::string text;
  Bytes bytes;
};

TEST(HexDecode, AcceptsEitherLetterCase) {
  const DecodeCase cases[] = {
      {"", {}},
      {"00ff", {0x00, 0xff}},
      {"ABCDEF", {0xab, 0xcd, 0xef}},
      {"abcdef", {0xab, 0xcd, 0xef}},
      {"aBcD", {0xab, 0xcd}},
      {"Ff0A", {0xff, 0x0a}},
  };
  for (const DecodeCase& c : cases) {
    auto decoded = hex_decode(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text << ": " << decoded.error();
    EXPECT_EQ(decoded.value(), c.bytes) << c.text;
    EXPECT_TRUE(is_hex(c.text)) << c.text;
  }
}

struct RefusalCase {
  std::string text;
  std::string error;
};

TEST(HexDecode, RefusesOddLengthAndForeignCharacters) {
  const RefusalCase cases[] = {
      {"a", "Odd number of digits"},
      {"abc", "Odd number of digits"},
      // The length is checked before the characters.
      {"zzz", "Odd number of digits"},
      {"0g", "Invalid character 'g' at position 1"},
      {"g0", "Invalid character 'g' at position 0"},
      {"0011zz", "Invalid character 'z' at position 4"},
      {"00 1", "Invalid character ' ' at position 2"},
      {"0x00", "Invalid character 'x' at position 1"},
      {"+1", "Invalid character '+' at position 0"},
      {"ab-d", "Invalid character '-' at position 2"},
  };
  for (const RefusalCase& c : cases) {
    auto decoded = hex_decode(c.text);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
    EXPECT_FALSE(is_hex(c.text)) << c.text;
  }
}

TEST(HexDecode, RefusesNonAsciiAndControlBytes) {
  for (const std::string& text :
       {std::string("\xc3\xa9"), std::string("0\xff"), std::string("\n0"), std::string("0\0", 2)}) {
    auto decoded = hex_decode(text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().rfind("Invalid character ", 0), 0u) << decoded.error();
    EXPECT_FALSE(is_hex(text));
  }
}

}  // namespace
}  // namespace qeb
