/*
 * Checks that encoding gives the standard alphabet with padding and that decoding accepts exactly
 * what encoding would produce. Known vectors fix the expected texts, a round trip covers the
 * lengths from 0 to 300, and a table of malformed texts must be refused.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qeb {
namespace {

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
    auto decoded = base64_decode(encoded);
    // Ends the test before the next line would dereference an empty result.
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(as_text(*decoded), plain);
  }
}

TEST(Base64, UsesPlusAndSlash) {
  // The 24 bits split into 111110 111111 111110 111111, that is 62, 63, 62, 63: the two last
  // characters of the alphabet.
  EXPECT_EQ(base64_encode(Bytes{0xfb, 0xff, 0xbf}), "+/+/");
  EXPECT_EQ(base64_encode(Bytes{0xff, 0xff, 0xff}), "////");
  EXPECT_EQ(base64_decode("+/+/"), (Bytes{0xfb, 0xff, 0xbf}));
}

TEST(Base64, EveryLengthRoundTrips) {
  Bytes bytes;
  std::uint32_t state = 0x12345678;
  // One byte is appended at the end of each pass, so `bytes` holds exactly `length` bytes here,
  // starting with none.
  for (std::size_t length = 0; length <= 300; ++length) {
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(text.size(), (length + 2) / 3 * 4) << length;
    ASSERT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
        std::string::npos);
    // For length 4 this is (3 - 1) % 3 = 2, so the 8 characters have their first '=' at index 6.
    // The outer % 3 turns the 3 of a full group into 0.
    const std::size_t padding = (3 - length % 3) % 3;
    EXPECT_EQ(text.find('='), padding == 0 ? std::string::npos : text.size() - padding) << length;
    auto decoded = base64_decode(text);
    ASSERT_TRUE(decoded.has_value()) << length << ": " << text;
    ASSERT_EQ(*decoded, bytes) << length;
    // A fixed seed and unsigned wraparound give the same bytes in each run, so a failure can be
    // repeated.
    state = state * 1103515245u + 12345u;
    bytes.push_back(static_cast<std::uint8_t>(state >> 16));
  }
}

// Each byte string has one accepted text. "Zg==" is "f"; 'h' in "Zh==" has the value 33, 100001 in
// binary, whose four low bits belong to no byte and must be zero. The NUL case passes its length,
// because a plain literal would end before the NUL and test missing padding instead.
TEST(Base64, StrictDecodingRefuses) {
  const std::pair<const char*, std::string> cases[] = {
      {"missing padding", "Zg"},
      {"missing one padding character", "Zg="},
      {"missing padding after a full group", "Zm9vYg"},
      {"padding without data", "===="},
      {"three padding characters", "Z==="},
      {"extra padding", "Zg==="},
      {"extra padding group", "Zm9v===="},
      {"padding inside", "Zg==Zg=="},
      {"padding in the middle of a group", "Zm=v"},
      {"padding before data", "=Zm9"},
      {"padding then data", "Zg=A"},
      {"non-zero unused bits after one byte", "Zh=="},
      {"non-zero unused bits after two bytes", "Zm9="},
      {"line feed at the end", "Zm9v\n"},
      {"line break between groups", "Zm9v\r\nZm9v"},
      {"space between groups", "Zm9v Zm9v"},
      {"leading space", " Zm9"},
      {"tab", "Zm9\t"},
      {"URL-safe minus", "Zm-v"},
      {"URL-safe underscore", "Zm_v"},
      {"asterisk", "Zm9*"},
      {"dot", "Zm9."},
      {"NUL", std::string("Zm9\0", 4)},
      {"non-ASCII", "Z\xc3\xa9v"},
  };
  for (const auto& [why, text] : cases) {
    EXPECT_FALSE(base64_decode(text).has_value()) << why << ": " << text;
  }
}

}  // namespace
}  // namespace qeb
