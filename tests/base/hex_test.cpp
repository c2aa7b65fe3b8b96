/*
 * Checks the conversion between bytes and hexadecimal text in both directions, with fixed tables
 * and a round trip over the 256 byte values. In the hex_decode tables, texts that decode must also
 * pass is_hex and refused ones must fail it, so the two cannot drift apart. The forms that write
 * into a caller's buffer are held against the ones that return a new value. Their buffers start
 * out filled with a marker, so a stray or missing write shows.
 */
#include "base/hex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
  // Byte i takes characters 2i and 2i+1, so offset 504 starts at byte 252, written fc, and the
  // tail covers the last four values.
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
  // Positions count from 0 and name the first bad character: 0011zz fails at 4, not 5. The rows
  // about bad characters have an even length, since an odd one would stop at the digit count.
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
  // The last text gives its length because the constructor from a plain literal would stop at the
  // NUL and leave one character, which is refused for its odd length instead.
  for (const std::string& text :
       {std::string("\xc3\xa9"), std::string("0\xff"), std::string("\n0"), std::string("0\0", 2)}) {
    auto decoded = hex_decode(text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().rfind("Invalid character ", 0), 0u) << decoded.error();
    EXPECT_FALSE(is_hex(text));
  }
}

// The decoder into a caller's buffer agrees with hex_decode on every text of the tables above,
// refuses a text of another length than the buffer, and writes nothing unless it succeeds.
TEST(HexDecodeInto, AgreesWithHexDecodeAndWritesOnlyOnSuccess) {
  const std::string texts[] = {"",   "00ff", "ABCDEF", "aBcD", "a",     "zzz",
                               "0g", "g0",   "00 1",   "0x00", "0\xff", std::string("0\0", 2)};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto expected = hex_decode(text);
    // The division rounds down, so the text a gets an empty buffer and zzz one byte; both must
    // still be refused for their odd length.
    std::vector<std::uint8_t> out(text.size() / 2, 0x5a);
    const Status decoded = hex_decode_into(text, out);
    ASSERT_EQ(decoded.ok(), expected.ok());
    if (expected.ok()) {
      EXPECT_EQ(Bytes(out.begin(), out.end()), expected.value());
    } else {
      EXPECT_EQ(decoded.error(), expected.error());
      EXPECT_EQ(out, std::vector<std::uint8_t>(text.size() / 2, 0x5a));
    }
  }
  const struct {
    std::string text;
    std::size_t size;
    std::string error;
  } lengths[] = {
      {"00112233", 3, "4 bytes, want 3"},
      {"0011", 3, "2 bytes, want 3"},
      {"", 1, "0 bytes, want 1"},
      {"zz", 3, "Invalid character 'z' at position 0"},  // what is wrong first, then the length
  };
  for (const auto& c : lengths) {
    std::vector<std::uint8_t> out(c.size, 0x5a);
    const Status decoded = hex_decode_into(c.text, out);
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.error);
    EXPECT_EQ(out, std::vector<std::uint8_t>(c.size, 0x5a));
  }
}

TEST(HexEncodeInto, WritesWhatHexEncodeGives) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  std::string out(512, '?');
  hex_encode_into(all, out);
  EXPECT_EQ(out, hex_encode(all));
  // One character short of the 512 that 256 bytes need. A wrong buffer size is thrown as
  // InternalError here, while hex_decode_into reports it through its Status.
  std::string short_out(511, '?');
  EXPECT_THROW(hex_encode_into(all, short_out), InternalError);
}

}  // namespace
}  // namespace qeb
