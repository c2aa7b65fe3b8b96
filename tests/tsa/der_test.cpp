/*
 * Tests the DER writer (der_wrap, der_integer) and the header reader (parse_der_tag_len). Fixed
 * tables pin exact bytes at the sizes where the encoding changes form, and loops decode the output
 * again by independent means: arithmetic in the test, or openssl asn1parse. The last test joins
 * the two sides by reading back what the writer produced.
 */
#include "tsa/der.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <regex>
#include <string>

#include "support/temp_dir.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

using testing::hex_bytes;

// Content whose bytes differ from their neighbours: 3, 10, 17 and so on, wrapping at 256 (index 37
// gives 262, stored as 6). A constant fill would hide content that was shifted or copied from the
// wrong place.
Bytes patterned(std::size_t n) {
  Bytes content(n);
  for (std::size_t i = 0; i < n; ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return content;
}

struct WrapCase {
  std::size_t content_size;
  const char* header_hex;  // tag and length octets
};

TEST(DerWrap, UsesTheShortestLengthFormForEachSize) {
  // The sizes sit on both sides of each change of form: 127 is the last to fit in one length byte,
  // 128 needs 81 and one octet, and 256 needs 82 and two. For 300, which is 0x012C, the header is
  // 04 82 01 2C.
  const WrapCase cases[] = {
      {0, "04 00"},      {1, "04 01"},         {127, "04 7F"},       {128, "04 81 80"},
      {255, "04 81 FF"}, {256, "04 82 01 00"}, {300, "04 82 01 2C"}, {65535, "04 82 FF FF"},
  };
  for (const WrapCase& c : cases) {
    SCOPED_TRACE(c.content_size);
    const Bytes content = patterned(c.content_size);
    const Bytes header = hex_bytes(c.header_hex);
    const Bytes wrapped = der_wrap(0x04, content);
    ASSERT_EQ(wrapped.size(), header.size() + content.size());
    EXPECT_EQ(Bytes(wrapped.begin(), wrapped.begin() + static_cast<long>(header.size())), header);
    EXPECT_EQ(Bytes(wrapped.begin() + static_cast<long>(header.size()), wrapped.end()), content);
  }
}

TEST(DerWrap, NullWithEmptyContentIsTwoBytes) { EXPECT_EQ(der_wrap(0x05, {}), hex_bytes("05 00")); }

// The tag is one opaque byte to der_wrap. 0x1F would announce a multi-byte tag in BER, yet it is
// expected back unchanged with an ordinary length after it.
TEST(DerWrap, KeepsTheTagByteAsGiven) {
  EXPECT_EQ(der_wrap(0xA0, hex_bytes("01 01 FF")), hex_bytes("A0 03 01 01 FF"));
  EXPECT_EQ(der_wrap(0x1F, hex_bytes("AA")), hex_bytes("1F 01 AA"));
}

// Contents of 64 KiB and more are never produced by the request builder, but if asked, the
// length written must still be the content's length. Reads the length back with the general
// long form rule.
TEST(DerWrap, LengthMatchesContentAtAndAbove64KiB) {
  // 65536 is the first size that two length octets cannot hold. A writer that kept only the low 16
  // bits would write 0 for it, and 4464 for 70000.
  for (const std::size_t n : {std::size_t{65536}, std::size_t{70000}, std::size_t{1} << 20}) {
    SCOPED_TRACE(n);
    const Bytes wrapped = der_wrap(0x04, patterned(n));
    ASSERT_GE(wrapped.size(), 3u);
    ASSERT_EQ(wrapped[0], 0x04);
    const std::uint8_t first = wrapped[1];
    ASSERT_TRUE(first & 0x80) << "short form cannot hold " << n;
    const std::size_t octets = first & 0x7F;
    ASSERT_GE(octets, 1u);
    ASSERT_LE(octets, 8u);
    std::size_t length = 0;
    // Length octets are big-endian. For 70000 they are 01 11 70, so length goes 1, 273, 70000.
    for (std::size_t i = 0; i < octets; ++i) length = length << 8 | wrapped[2 + i];
    EXPECT_EQ(length, n);
    EXPECT_EQ(wrapped.size(), 2 + octets + n);
    EXPECT_EQ(Bytes(wrapped.begin() + static_cast<long>(2 + octets), wrapped.end()), patterned(n));
  }
}

// openssl's DER reader agrees on header and content length across the form boundaries.
TEST(DerWrap, OpensslReadsTheSameHeaderAndContentLength) {
  testing::TempDir dir;
  // Matches the line asn1parse prints for the element at offset 0, depth 0: hl is the header
  // length and l the content length. The spaces after "l=" vary because openssl pads the number.
  const std::regex line(R"(^\s*0:d=0\s+hl=(\d+)\s+l=\s*(\d+)\s+prim: OCTET STRING)");
  for (const std::size_t n : {0, 127, 128, 255, 256, 65535, 65536, 70000}) {
    SCOPED_TRACE(n);
    const Bytes wrapped = der_wrap(0x04, patterned(n));
    testing::write_file(dir / "element.der", std::string(as_text(wrapped)));
    const auto parsed = testing::run_openssl(
        {"asn1parse", "-inform", "DER", "-in", (dir / "element.der").string()});
    ASSERT_EQ(parsed.exit_status, 0) << parsed.standard_error;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(parsed.standard_output, match, line)) << parsed.standard_output;
    EXPECT_EQ(std::stoul(match[1]) + n, wrapped.size());
    EXPECT_EQ(std::stoul(match[2]), n);
  }
}

struct IntegerCase {
  std::uint64_t value;
  const char* der_hex;
};

TEST(DerInteger, EncodesMinimalNonNegativeIntegers) {
  // A value whose top bit is set gets a leading 00, or it would read as negative: 127 is 7F, but
  // 128 is 00 80. The same rule makes 32768 three content bytes and 0x8000000000000000 nine.
  const IntegerCase cases[] = {
      {0, "02 01 00"},
      {1, "02 01 01"},
      {127, "02 01 7F"},
      {128, "02 02 00 80"},
      {255, "02 02 00 FF"},
      {256, "02 02 01 00"},
      {32767, "02 02 7F FF"},
      {32768, "02 03 00 80 00"},
      {0x00FFFFFFu, "02 04 00 FF FF FF"},
      {0x0100000000000000u, "02 08 01 00 00 00 00 00 00 00"},
      {0x7FFFFFFFFFFFFFFFu, "02 08 7F FF FF FF FF FF FF FF"},
      {0x8000000000000000u, "02 09 00 80 00 00 00 00 00 00 00"},
      {UINT64_MAX, "02 09 00 FF FF FF FF FF FF FF FF"},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(der_integer(c.value), hex_bytes(c.der_hex));
  }
}

// Over many values: the content reads back as the value, is never longer than needed and never
// reads as negative.
TEST(DerInteger, RoundTripsAndStaysMinimalForRandomValues) {
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 random(20250314);
  for (int round = 0; round < 2000; ++round) {
    // The shift spreads the values over all widths: round 0 keeps 64 bits, round 63 leaves only 0
    // or 1. Unshifted, nearly all of them would need eight or nine bytes and the short encodings
    // would go untested.
    const std::uint64_t value = random() >> (round % 64);
    SCOPED_TRACE(value);
    const Bytes encoded = der_integer(value);
    ASSERT_GE(encoded.size(), 3u);
    ASSERT_EQ(encoded[0], 0x02);
    ASSERT_EQ(encoded[1], encoded.size() - 2);
    const ByteView content(encoded.data() + 2, encoded.size() - 2);
    // Nine is the ceiling: eight bytes of value and one leading 00. It also means that the single
    // length byte compared above is enough.
    ASSERT_LE(content.size(), 9u);
    EXPECT_LT(content[0], 0x80) << "would read as negative";
    if (content.size() > 1) {
      EXPECT_FALSE(content[0] == 0x00 && content[1] < 0x80) << "redundant leading zero";
    }
    // Nine content bytes make 72 bits. A 64-bit accumulator would shift the first byte out and
    // could not notice a wrong one.
    unsigned __int128 read_back = 0;
    for (const std::uint8_t byte : content) read_back = read_back << 8 | byte;
    EXPECT_TRUE(read_back == value);
  }
}

struct HeaderCase {
  const char* name;
  const char* data_hex;
  std::size_t pos;
  std::optional<DerHeader> expected;
};

TEST(ParseDerTagLen, ReadsHeadersAndRefusesTheOthers) {
  // The reader is held to a narrow subset: a one-byte tag, then a short length or one or two
  // length octets. It judges the header only, so 30 7F is accepted with its 127 content bytes
  // absent, and non-minimal lengths such as 81 05 are accepted too. For 30 81 80 it must give
  // length 128 and header length 3. The indefinite form and three or more length octets must give
  // nothing.
  const HeaderCase cases[] = {
      {"empty buffer", "", 0, std::nullopt},
      {"position past the end", "30 03 02 01 00", 9, std::nullopt},
      {"position at the end", "30 03 02 01 00", 5, std::nullopt},
      {"position at the last byte", "30 03 02 01 00", 4, std::nullopt},
      {"single byte", "30", 0, std::nullopt},
      {"short form", "30 03 02 01 00", 0, DerHeader{0x30, 3, 2}},
      {"short form, content missing", "30 7F", 0, DerHeader{0x30, 127, 2}},
      {"zero length", "05 00", 0, DerHeader{0x05, 0, 2}},
      {"inside a buffer", "00 00 02 01 05", 2, DerHeader{0x02, 1, 2}},
      {"81 ending the buffer", "30 81", 0, std::nullopt},
      {"81 ending the buffer after other bytes", "00 30 81", 1, std::nullopt},
      {"81 with its length byte", "30 81 80", 0, DerHeader{0x30, 128, 3}},
      {"81 non-minimal", "30 81 05 01 02 03 04 05", 0, DerHeader{0x30, 5, 3}},
      {"82 missing both length bytes", "30 82", 0, std::nullopt},
      {"82 missing one length byte", "30 82 01", 0, std::nullopt},
      {"82 with no content", "04 82 01 00", 0, DerHeader{0x04, 256, 4}},
      {"82 largest", "04 82 FF FF", 0, DerHeader{0x04, 65535, 4}},
      {"82 non-minimal", "04 82 00 05 01 02 03 04 05", 0, DerHeader{0x04, 5, 4}},
      {"indefinite form", "30 80 02 01 00 00 00", 0, std::nullopt},
      {"three length octets", "30 83 01 00 00 00", 0, std::nullopt},
      {"four length octets", "30 84 00 00 00 05 00", 0, std::nullopt},
      {"length byte FF", "30 FF 00 00 00", 0, std::nullopt},
      {"high tag number form taken as a plain tag", "1F 02 AA BB", 0, DerHeader{0x1F, 2, 2}},
      {"tag FF", "FF 01 00", 0, DerHeader{0xFF, 1, 2}},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = hex_bytes(c.data_hex);
    const auto header = parse_der_tag_len(data, c.pos);
    ASSERT_EQ(header.has_value(), c.expected.has_value());
    if (!header) continue;
    EXPECT_EQ(header->tag, c.expected->tag);
    EXPECT_EQ(header->content_len, c.expected->content_len);
    EXPECT_EQ(header->header_len, c.expected->header_len);
  }
}

// The reader never looks past the view it was given: cutting a longer buffer short must give the
// same answer as a buffer that really ends there.
TEST(ParseDerTagLen, RespectsTheEndOfTheView) {
  const Bytes data = hex_bytes("04 82 01 00 AA");
  // Three bytes leave 04 82 01, one length octet short. The missing 00 still lies in memory behind
  // the view, so a reader that ran past the end would answer 256 instead of nothing.
  EXPECT_FALSE(parse_der_tag_len(ByteView(data.data(), 3), 0));
  EXPECT_FALSE(parse_der_tag_len(ByteView(data.data(), 2), 0));
  EXPECT_TRUE(parse_der_tag_len(ByteView(data.data(), 4), 0));
}

// What der_wrap writes, parse_der_tag_len reads back, for every form it writes.
TEST(ParseDerTagLen, ReadsBackWhatDerWrapWrites) {
  // The sizes stop at 65535 because the next one needs three length octets, which the reader
  // refuses.
  for (const std::size_t n : {0, 1, 127, 128, 255, 256, 1000, 65535}) {
    SCOPED_TRACE(n);
    const Bytes wrapped = der_wrap(0x30, patterned(n));
    const auto header = parse_der_tag_len(wrapped, 0);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->tag, 0x30);
    EXPECT_EQ(header->content_len, n);
    EXPECT_EQ(header->header_len + n, wrapped.size());
  }
}

}  // namespace
}  // namespace qeb
