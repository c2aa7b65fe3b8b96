#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qeb {
namespace {

TEST(Utf8, WellFormed) {
  // The NUL case passes its length, 12 bytes, because a string built from the bare literal would
  // end at the first NUL and never test an embedded one.
  const std::string cases[] = {
      "",
      "plain ASCII",
      std::string("nul \0 inside", 12),
      "\x7f",
      "\xc2\x80",          // U+0080, smallest two-byte
      "\xc3\xa9",          // é
      "\xdf\xbf",          // U+07FF
      "\xe0\xa0\x80",      // U+0800, smallest three-byte
      "\xe2\x82\xac",      // €
      "\xed\x9f\xbf",      // U+D7FF, just below the surrogates
      "\xee\x80\x80",      // U+E000, just above them
      "\xef\xbf\xbf",      // U+FFFF
      "\xf0\x90\x80\x80",  // U+10000, smallest four-byte
      "\xf0\x9f\x98\x80",  // 😀
      "\xf4\x8f\xbf\xbf",  // U+10FFFF, the largest
      "mixed \xc3\xa9 and \xf0\x9f\x98\x80 text",
  };
  for (const std::string& text : cases) {
    EXPECT_TRUE(is_valid_utf8(text)) << ::testing::PrintToString(text);
    // Repair must leave valid text byte for byte as it is, so callers can apply it without
    // checking validity first.
    EXPECT_EQ(utf8_lossy(text), text) << ::testing::PrintToString(text);
  }
}

struct IllFormed {
  std::string why;
  std::string bytes;
  std::string lossy;  // as Python's bytes.decode("utf-8", "replace") gives it
};

// The number of U+FFFD follows from how far a sequence could still have been valid. In E0 80 80
// the first 80 cannot follow E0, so three bytes give three replacements. E2 82 is a good start
// that merely stops, so both bytes share one.
TEST(Utf8, IllFormedAndItsLossyReplacement) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const IllFormed cases[] = {
      {"overlong NUL", "\xc0\x80", r + r},
      {"overlong two-byte", "\xc1\xbf", r + r},
      {"overlong three-byte", "\xe0\x80\x80", r + r + r},
      {"overlong three-byte below U+0800", "\xe0\x9f\xbf", r + r + r},
      {"overlong four-byte", "\xf0\x80\x80\x80", r + r + r + r},
      {"overlong four-byte below U+10000", "\xf0\x8f\xbf\xbf", r + r + r + r},
      {"high surrogate", "\xed\xa0\x80", r + r + r},
      {"low surrogate", "\xed\xbf\xbf", r + r + r},
      {"above U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
      {"lead byte F5", "\xf5\x80\x80\x80", r + r + r + r},
      {"byte FF", "\xff\xfe", r + r},
      {"lone continuation bytes", "\x80\xbf", r + r},
      {"truncated two-byte at the end", "a\xc3", "a" + r},
      {"truncated three-byte at the end", "\xe2\x82", r},
      {"truncated four-byte at the end", "a\xf0\x90\x8d", "a" + r},
      {"truncated two-byte before ASCII",
       "\xc3"
       "a",
       r + "a"},
      {"truncated three-byte before a valid one", "\xe2\x82\xc3\xa9", r + "\xc3\xa9"},
  };
  for (const IllFormed& c : cases) {
    EXPECT_FALSE(is_valid_utf8(c.bytes)) << c.why;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.why;
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes))) << c.why;
  }
}

// The choice depends on the code point and not on the lead byte: C2 9B is U+009B and gets escaped,
// while C2 A0 is U+00A0 and stays. Literals are split where the next character is a hex digit,
// since "\x9b2" would be read as one longer escape.
TEST(EscapeControlCharacters, EscapesC0DelAndC1Only) {
  const struct {
    const char* why;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain ASCII", "case/2024/17", "case/2024/17"},
      {"non-ASCII letters and symbols", "Zürich \xe2\x80\x94 \xe6\x97\xa5\xf0\x9f\x94\x92",
       "Zürich \xe2\x80\x94 \xe6\x97\xa5\xf0\x9f\x94\x92"},
      {"escape sequence that moves the cursor", "ok\x1b[1A\x1b[2Kissuer_trusted:  true",
       "ok\\u001b[1A\\u001b[2Kissuer_trusted:  true"},
      {"line feed and carriage return", "a\nb\rc", "a\\u000ab\\u000dc"},
      {"NUL, tab, DEL", std::string("x\0y\tz\x7f", 6), "x\\u0000y\\u0009z\\u007f"},
      {"C1 controls (CSI U+009B, NEL U+0085)",
       "a\xc2\x9b"
       "2Jb\xc2\x85",
       "a\\u009b2Jb\\u0085"},
      {"U+00A0 and U+00FF are not controls", "\xc2\xa0\xc3\xbf", "\xc2\xa0\xc3\xbf"},
      {"a literal backslash stays", "\\u001b", "\\u001b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_control_characters(c.text), c.shown) << c.why;
  }
}

// Text from outside as reports show it: valid UTF-8 is only escaped (as above), ill-formed bytes
// become U+FFFD first, and the result never changes when it is shown again.
TEST(DisplayText, ValidUtf8WithoutControlsWhateverTheBytes) {
  const struct {
    const char* why;
    std::string bytes;
    std::string shown;
  } cases[] = {
      {"valid text with an escape sequence, as escape_control_characters has it",
       "Z\xc3\xbcrich\x1b[2J", "Z\xc3\xbcrich\\u001b[2J"},
      {"raw 0xff bytes", "tsa\xff\xfe.example", "tsa\xef\xbf\xbd\xef\xbf\xbd.example"},
      {"an encoded surrogate (U+D800) and an overlong slash",
       "a\xed\xa0\x80"
       "b\xc0\xaf",
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
       "b\xef\xbf\xbd\xef\xbf\xbd"},
      {"a lone C1 continuation byte is not a control but ill-formed", "x\x9b[2J",
       "x\xef\xbf\xbd[2J"},
      {"a cut-short sequence before a control", "\xe6\x97\n", "\xef\xbf\xbd\\u000a"},
      {"C1 CSI after ill-formed bytes", "\xff\xc2\x9b", "\xef\xbf\xbd\\u009b"},
  };
  for (const auto& c : cases) {
    const std::string shown = display_text(c.bytes);
    EXPECT_EQ(shown, c.shown) << c.why;
    EXPECT_TRUE(is_valid_utf8(shown)) << c.why;
    EXPECT_EQ(display_text(shown), shown) << c.why;
  }
  // Every pair of bytes: always valid, no control left, and shown again unchanged.
  for (int lead = 0; lead < 256; ++lead) {
    // All 65536 pairs are tried. The assertions stop the test at the first bad pair, printed as
    // two integers, instead of reporting thousands.
    for (int next = 0; next < 256; ++next) {
      const std::string bytes = {static_cast<char>(lead), static_cast<char>(next)};
      const std::string shown = display_text(bytes);
      ASSERT_TRUE(is_valid_utf8(shown)) << lead << " " << next;
      ASSERT_EQ(display_text(shown), shown) << lead << " " << next;
      // Escaping the shown text again finds nothing to do, which is how the absence of controls is
      // established.
      ASSERT_EQ(escape_control_characters(shown), shown) << lead << " " << next;
    }
  }
}

}  // namespace
}  // namespace qeb
