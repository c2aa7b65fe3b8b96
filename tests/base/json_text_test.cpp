/*
 * Pins down how JSON text is read and written: the canonical and indented forms, the place and
 * wording of parse errors, and the limits on depth, value count and number range. Tables of texts
 * are fed to parse_json, and the results go on to the two writers or to the helpers that tag and
 * compare trees. Python serves as one reference, run as a child process that gets the texts on
 * standard input and answers on standard output. nlohmann's parser is the other, called directly
 * on texts that parse_json accepted. Python's answers are matched to the texts by position, so the
 * tests check their number before they index.
 */
#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "support/process.hpp"

namespace qeb {
namespace {

using namespace std::string_literals;

// Python's json module is the outside reference for both text forms: sort_keys orders members by
// code point, which for UTF-8 is the same as byte order.
constexpr const char* kPythonDumps = R"PY(
import json, sys
out = []
for text in sys.stdin.buffer.read().split(b"\0"):
    value = json.loads(text.decode("utf-8"))
    out.append(json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False))
    out.append(json.dumps(value, indent=2, sort_keys=True, ensure_ascii=False))
sys.stdout.buffer.write(b"\0".join(s.encode("utf-8") for s in out))
)PY";

// Runs every JSON text through Python; returns canonical and pretty text for each, in order.
std::vector<std::pair<std::string, std::string>> python_forms(
    const std::vector<std::string>& texts) {
  std::string input;
  for (const std::string& text : texts) {
    // Texts are joined by a raw NUL, which valid JSON cannot contain because control characters in
    // strings must be escaped. The separator is added once input holds something, so the first
    // text must not be empty.
    if (!input.empty()) input.push_back('\0');
    input += text;
  }
  testing::ProcessOptions options;
  options.standard_input = input;
  const auto result = testing::run_process({QEB_TEST_PYTHON, "-c", kPythonDumps}, options);
  // ASSERT_EQ cannot be used in a function that returns a value, so a failed run is recorded here
  // and the caller's size check stops the test.
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    // When no NUL is left, end is npos and substr clamps the huge count to the rest of the output.
    // That last part is stored before the loop ends, so empty output gives one empty part.
    const std::size_t end = result.standard_output.find('\0', start);
    parts.push_back(result.standard_output.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<std::pair<std::string, std::string>> forms;
  // The script writes two parts per text, so parts 0 and 1 belong to the first text, 2 and 3 to
  // the second. Testing i + 1 leaves out an unpaired last part, as when the output was empty.
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) forms.emplace_back(parts[i], parts[i + 1]);
  return forms;
}

std::string every_control_character_array() {
  // One string holding U+0000..U+001F, then each of them alone, then U+007F.
  static const char kDigits[] = "0123456789abcdef";
  std::string all;
  std::string singles;
  for (int c = 0; c < 0x20; ++c) {
    // The doubled backslash puts the escape itself into the JSON text, not the raw character. The
    // two halves of c give the last two digits: 0x1f splits into 1 and 15, written 1f.
    const std::string escape = std::string("\\u00") + kDigits[c >> 4] + kDigits[c & 15];
    all += escape;
    singles += ",\"" + escape + "\"";
  }
  return "[\"" + all + "\"" + singles + ",\"\\u007f\",\"\x7f\"]";
}

std::string every_control_character_object() {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "{";
  // Names go in from U+001F down to U+0000, the reverse of byte order, so a writer that kept
  // insertion order would differ from Python's sorted output. The value is the code point in the
  // name, which ties it to its member.
  for (int c = 0x1f; c >= 0; --c) {
    text += std::string(c == 0x1f ? "" : ",") + "\"k\\u00" + kDigits[c >> 4] + kDigits[c & 15] +
            "\":" + std::to_string(c);
  }
  return text + "}";
}

TEST(JsonText, BothFormsMatchPython) {
  const std::vector<std::string> texts = {
      R"({"quote":"say \"hi\"","backslash":"a\\b","slash":"a/b","escaped_slash":"a\/b"})",
      every_control_character_array(),
      every_control_character_object(),
      R"(["é", "\u00e9", "日本語", "😀", "\ud83d\ude00", "\u2028\u2029", "\ufeff", "\uffff"])",
      // Byte order: "" < "Z" < "a" < "ab" < "abc" < "abd" < "a~" < "aé" < "z" < "~" < "é" <
      // "ｚ" (U+FF5A) < "😀" (U+1F600; a UTF-16 ordering would put it before U+FF5A).
      std::string(R"({"abc":1,"ab":2,"abd":3,"a":4,"Z":5,"":6,"é":7,"z":8,"~":9,"aé":10,)") +
          R"("a~":11,"😀":12,"ｚ":13})",
      R"({"a\"b":1,"a\\b":2,"a\nb":3,"a\u0000b":4,"a b":5})",
      R"({"a":[],"b":{},"c":[[],[{}],{"x":[],"y":{}}],"d":[[[]]],"e":{"f":{"g":{}}}})",
      R"([0,-1,1,-0,42,-42,-9223372036854775808,9223372036854775807,18446744073709551615])",
      R"({"t":true,"f":false,"n":null,"list":[true,false,null,""]})",
      R"([[1,[2,[3,[4]]]],[],[[]],{"k":[{"k":[1,2]}]},[{"b":1,"a":2}]])",
      R"("top-level string")",
      "7",
      "-3",
      "null",
      "[]",
      "{}",
      " \n\t{ \"spaced\" :\r\n [ 1 , 2 ] } \n",
      std::string(
          R"({"version":5,"tsa":{"present":false},"signatures":[{"signature":"","alg":"ed25519"}],)"
          R"("claims":[],"content_hash":{"digest":"00","alg":"sha256"},"content_id":"a/b"})"),
  };
  const auto expected = python_forms(texts);
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto parsed = parse_json(texts[i]);
    ASSERT_TRUE(parsed.ok()) << texts[i] << ": " << parsed.error();
    EXPECT_EQ(canonical_json(parsed.value()), expected[i].first) << texts[i];
    EXPECT_EQ(pretty_json(parsed.value()), expected[i].second) << texts[i];
  }
}

TEST(JsonText, CanonicalStringEscapes) {
  // Five control characters have short escapes and the others get four lower-case hex digits. The
  // slash, DEL and non-ASCII characters stay as they are. The NUL row is built from a count and a
  // character, since a plain literal would end at the NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"\n", R"("\n")"},       {"\t", R"("\t")"},       {"\r", R"("\r")"},
      {"\b", R"("\b")"},       {"\f", R"("\f")"},       {std::string(1, '\0'), R"("\u0000")"},
      {"\x01", R"("\u0001")"}, {"\x0b", R"("\u000b")"}, {"\x1f", R"("\u001f")"},
      {"\"", R"("\"")"},       {"\\", R"("\\")"},       {"/", R"("/")"},
      {"\x7f", "\"\x7f\""},    {"é", "\"é\""},          {"😀", "\"😀\""},
  };
  for (const auto& [text, written] : cases) {
    EXPECT_EQ(canonical_json(Json(text)), written);
    EXPECT_EQ(json_quote(text), written);
  }
}

TEST(JsonText, MemberOrderIsByteOrderWhateverTheInsertionOrder) {
  Json forward = Json::object();
  for (const char* name : {"Z", "a", "ab", "abc", "abd"}) forward[name] = name;
  Json backward = Json::object();
  for (const char* name : {"abd", "abc", "ab", "a", "Z"}) backward[name] = name;
  const std::string expected = R"({"Z":"Z","a":"a","ab":"ab","abc":"abc","abd":"abd"})";
  EXPECT_EQ(canonical_json(forward), expected);
  EXPECT_EQ(canonical_json(backward), expected);
  // Arrays keep their order.
  EXPECT_EQ(canonical_json(Json::array({2, 1})), "[2,1]");
  EXPECT_NE(canonical_json(Json::array({1, 2})), canonical_json(Json::array({2, 1})));
}

TEST(JsonText, PrettyLayout) {
  // Two-element lists with a string first become members here. Arrays are spelt with Json::array,
  // because a braced list made up of such pairs would turn into an object. The names are out of
  // order, so the expected text also shows the sorting.
  const Json value = {{"d", Json::object()},
                      {"b", {{"c", Json::array({1, "x", Json::array()})}}},
                      {"a", Json::array()},
                      {"e", 5}};
  EXPECT_EQ(pretty_json(value),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {\n"
            "    \"c\": [\n"
            "      1,\n"
            "      \"x\",\n"
            "      []\n"
            "    ]\n"
            "  },\n"
            "  \"d\": {},\n"
            "  \"e\": 5\n"
            "}");
  EXPECT_EQ(pretty_json(Json::object()), "{}");
  EXPECT_EQ(pretty_json(Json("a\nb")), R"("a\nb")");
}

struct ParseFailure {
  std::string why;
  std::string text;
  std::string position;  // " at line L column C"
};

TEST(ParseJson, FailuresNameLineAndColumn) {
  // Columns count bytes from 1: in the surrogate pair row the raw emoji fills columns 3 to 6, the
  // comma is 10 and the repeated name starts at 11. A bad escape or UTF-8 sequence is placed at
  // its first byte, and text that ends too early one column past its last byte. Literals with the
  // s suffix keep their embedded NUL bytes, which a plain literal would cut off.
  const ParseFailure cases[] = {
      {"empty text", "", " at line 1 column 1"},
      {"only white space", "  \n   ", " at line 2 column 4"},
      {"trailing characters", "[1] x", " at line 1 column 5"},
      {"second value", "{} {}", " at line 1 column 4"},
      {"truncated object", R"({"a": 1)", " at line 1 column 8"},
      {"truncated array over lines", "[1,\n2,\n", " at line 3 column 1"},
      {"bad value on line 3", "{\n  \"a\": 1,\n  \"b\": ]\n}", " at line 3 column 8"},
      {"trailing comma on line 2", "[1,\n ]", " at line 2 column 2"},
      {"raw line feed in a string", "[\"ab\ncd\"]", " at line 1 column 5"},
      {"bare word", "nul", " at line 1 column 4"},
      {"invalid UTF-8 in a string", "[\"a\xff\"]", " at line 1 column 4"},
      // Nothing but white space may follow the value, a NUL byte included.
      {"NUL and more after the value", "{}\0junk"s, " at line 1 column 3"},
      {"NUL after the value's line", "{\"a\": 1}\n\0"s, " at line 2 column 1"},
      {"NUL where a comma belongs", "{\"a\":1\0}"s, " at line 1 column 7"},
      {"NUL inside a string", "[\"a\0b\"]"s, " at line 1 column 4"},
      // A member name given twice is placed at its second occurrence, compared after unescaping.
      {"duplicate name", R"({"a":1,"a":2})", " at line 1 column 8"},
      {"duplicate name written with an escape", R"({"a":1,"\u0061":2})", " at line 1 column 8"},
      {"duplicate of an escaped quote", R"({"a\"":1,"a\u0022":2})", " at line 1 column 10"},
      {"duplicate of a raw character as a surrogate pair", "{\"😀\":1,\"\\ud83d\\ude00\":2}",
       " at line 1 column 11"},
      {"duplicate in a nested object", "{\"o\": {\"k\": 1,\n  \"k\": 2}}", " at line 2 column 3"},
      {"content_id inserted before the real one",
       "{\"content_id\": \"forged\",\n  \"content_id\": \"case/7\"}", " at line 2 column 3"},
      // Integers without fraction or exponent must fit 64 bits; no number may overflow a double.
      {"integer above 2^64-1", "[18446744073709551616]", " at line 1 column 2"},
      {"integer below -2^63", "[0, -9223372036854775809]", " at line 1 column 5"},
      {"integer of 25 digits", "{\n\"n\": 1000000000000000000000000}", " at line 2 column 6"},
      {"number overflow", "[1e400]", " at line 1 column 2"},
      {"negative number overflow", "[-1e400]", " at line 1 column 2"},
      {"just above the largest double", "[1.8e308]", " at line 1 column 2"},
      {"minus alone", "-", " at line 1 column 2"},
      {"leading zero", "[01]", " at line 1 column 3"},
      {"point without digits", "[1.]", " at line 1 column 4"},
      {"fraction without integer part", "[.5]", " at line 1 column 2"},
      {"exponent without digits", "[1e+]", " at line 1 column 5"},
      {"plus sign", "[+1]", " at line 1 column 2"},
      {"NaN", "NaN", " at line 1 column 1"},
      {"negative infinity", "[-Infinity]", " at line 1 column 3"},
      // Escapes, surrogates, UTF-8 and control characters inside strings.
      {"invalid escape", R"(["\q"])", " at line 1 column 3"},
      {"short \\u escape", R"(["\u12"])", " at line 1 column 3"},
      {"\\u escape with a letter beyond f", R"(["\u12G4"])", " at line 1 column 3"},
      {"upper-case \\U", R"(["\U0041"])", " at line 1 column 3"},
      {"lone high surrogate", R"(["\ud800"])", " at line 1 column 3"},
      {"lone low surrogate", R"(["ab\udc00"])", " at line 1 column 5"},
      {"high surrogate before a plain escape", R"(["\ud800\u0041"])", " at line 1 column 3"},
      {"surrogates in the wrong order", R"(["\udc00\ud800"])", " at line 1 column 3"},
      {"high surrogate at the end of the text", R"(["\ud800)", " at line 1 column 3"},
      {"overlong UTF-8", "[\"\xc0\x80\"]", " at line 1 column 3"},
      {"UTF-8 of a surrogate", "[\"\xed\xa0\x80\"]", " at line 1 column 3"},
      {"UTF-8 above U+10FFFF", "[\"\xf4\x90\x80\x80\"]", " at line 1 column 3"},
      {"UTF-8 cut short", "[\"\xe2\x82\"]", " at line 1 column 3"},
      {"stray continuation byte", "[\"a\x80\"]", " at line 1 column 4"},
      {"raw tab in a string", "[\"a\tb\"]", " at line 1 column 4"},
      {"unterminated string", "[\"abc", " at line 1 column 6"},
      // Only space, tab, line feed and carriage return are white space.
      {"form feed before the value", "\f[1]", " at line 1 column 1"},
      {"no-break space before the value", "\xc2\xa0[1]", " at line 1 column 1"},
      {"byte order mark after a space", " \xEF\xBB\xBF{}", " at line 1 column 2"},
      {"single quotes", "['a']", " at line 1 column 2"},
      {"comment after the value", "[1] // note", " at line 1 column 5"},
      {"member name that is not a string", "{1:2}", " at line 1 column 2"},
      {"missing colon", "{\"a\" 1}", " at line 1 column 6"},
      {"trailing comma in an object", "{\"a\":1,}", " at line 1 column 8"},
  };
  for (const ParseFailure& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.ok()) << c.why;
    const std::string& error = parsed.error();
    // Keeps the subtraction below from wrapping around, as sizes are unsigned, and demands some
    // description before the position.
    ASSERT_GT(error.size(), c.position.size()) << c.why << ": " << error;
    EXPECT_EQ(error.substr(error.size() - c.position.size()), c.position) << c.why << ": " << error;
    // A plain description of our own: no library prefix, no quoted input.
    static const std::regex plain(R"([a-z][A-Za-z0-9 ,;'\\:{}\[\]-]* at line \d+ column \d+)");
    // regex_match has to cover the whole message: it must start with a lower-case letter, and a
    // double quote, a period or a non-ASCII byte in it makes the match fail.
    EXPECT_TRUE(std::regex_match(error, plain)) << c.why << ": " << error;
  }
}

// Texts built around a 23-digit marker in each kind of fault; the error must not show any of it.
TEST(ParseJson, ErrorsNeverQuoteTheText) {
  const std::string marker = "31415926535897932384626";
  // The marker has 23 digits and the largest 64-bit integer 20, so on its own it fails as an
  // integer. Split after 16 digits it becomes 3141592653589793e2384626, which overflows a double.
  // Other rows put it in strings with a bad escape, a missing end or a repeated name, or next to a
  // broken literal.
  const std::string texts[] = {
      R"({"private": )" + marker + "e99999}",
      R"({"private": )" + marker + "}",
      R"({"private": -)" + marker + "}",
      R"({"private": )" + marker.substr(0, 16) + "e" + marker.substr(16) + "}",
      R"({"private": 3)" + marker.substr(1, 15) + "x" + marker.substr(16) + "}",
      R"({"private": ")" + marker + R"(\q"})",
      R"({"private": ")" + marker + R"(\u12"})",
      R"({"private": ")" + marker,
      R"({"private": ")" + marker + R"(", "private": ")" + marker + R"("})",
      R"({"private": ")" + marker + "\"}\0"s + marker,
      R"({")" + marker + R"("})",
      "[tru" + marker + "]",
      marker + ".",
      "\xEF\xBB\xBF" + marker,
  };
  for (const std::string& text : texts) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed.ok()) << text;
    const std::string& error = parsed.error();
    // The leading 3 is left out so that the digits are also found if a number is shown with a
    // point, as 3.1415926535 and so on.
    EXPECT_EQ(error.find("1415926535"), std::string::npos) << error;
    // nlohmann's exceptions carry this tag in their text, so finding it would mean that a library
    // message was passed on, and those can quote the input.
    EXPECT_EQ(error.find("json.exception"), std::string::npos) << error;
    EXPECT_TRUE(std::regex_search(error, std::regex(R"( at line \d+ column \d+$)"))) << error;
  }
}

TEST(ParseJson, ValueLimit) {
  const auto with_limit = [](std::string_view text, std::size_t max_values) {
    JsonReadOptions options;
    options.max_values = max_values;
    return parse_json(text, options);
  };
  // The array counts as one value and its zeros as three, so 4 is just enough. With 3, the last
  // zero is one too many, and the error points at its column, 6.
  EXPECT_TRUE(with_limit("[0,0,0]", 4).ok());
  auto over = with_limit("[0,0,0]", 3);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "more than 3 JSON values at line 1 column 6");
  // Containers count like scalars.
  EXPECT_TRUE(with_limit(R"({"a":{"b":[]}})", 3).ok());
  // Member names are not counted: the outer object, the inner one and the empty array make 3. At a
  // limit of 2 the error falls on the array's opening bracket in column 11.
  auto nested = with_limit(R"({"a":{"b":[]}})", 2);
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error(), "more than 2 JSON values at line 1 column 11");
  // The limit is met before the fault that follows it.
  auto first = with_limit("[0,0,0,x]", 2);
  ASSERT_FALSE(first.ok());
  // The array and the first zero use up the 2, so the second zero in column 4 is refused before
  // the x in column 8 is looked at.
  EXPECT_EQ(first.error(), "more than 2 JSON values at line 1 column 4");
}

// A reader that gives back the memory of the text it has passed reads what parse_json reads and
// places every fault where parse_json does, also far beyond the parts it has let go: a text of
// 11 MiB in many lines, with the fault near its end.
TEST(ParseJson, ReleasingReaderAgreesWithTheReader) {
  std::string body = "[\n";
  for (int i = 0; i < 200000; ++i) {
    body +=
        "  {\"entry\": " + std::to_string(i) + ", \"text\": \"" + std::string(30, 'x') + "\"},\n";
  }
  ASSERT_GT(body.size(), std::size_t{11} << 20);
  const std::vector<std::pair<const char*, std::string>> table = {
      {"accepted", body + "  0\n]\n"},
      {"trailing characters", body + "  0\n] x"},
      {"duplicate member name", body + "  {\"a\": 1,\n   \"a\": 2}\n]"},
      {"bad literal", body + "  nul\n]"},
      {"cut short", body + "  \"open"},
  };
  for (const auto& [name, text] : table) {
    SCOPED_TRACE(name);
    const auto expected = parse_json(text);
    const auto released = parse_json_releasing(std::string(text));
    ASSERT_EQ(released.ok(), expected.ok());
    if (expected.ok()) {
      EXPECT_EQ(*released, *expected);
    } else {
      EXPECT_EQ(released.error(), expected.error());
      EXPECT_NE(released.error().find(" at line 20000"), std::string::npos) << released.error();
    }
  }
  // An entry holds three values: its object, number and string. With the outer array as the first,
  // 166666 entries bring the count to 499999, so the object of the next entry is the 500000th
  // value and its number the first one refused.
  JsonReadOptions limit;
  limit.max_values = 500000;  // met two thirds into the text
  const auto over = parse_json_releasing(body + "  0\n]", limit);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), parse_json(body + "  0\n]", limit).error());
}

TEST(ParseJson, LiteralCutByALineBreakIsPlacedOnItsOwnLine) {
  auto parsed = parse_json("{\n  \"a\": 1,\n  \"b\": tru\n}");
  ASSERT_FALSE(parsed.ok());
  // The bad literal starts at column 8 of line 3 and is noticed at the line break after it.
  EXPECT_NE(parsed.error().find(" at line 3 column "), std::string::npos) << parsed.error();
}

TEST(ParseJson, AcceptsOneValueWithSurroundingWhiteSpace) {
  auto parsed = parse_json(" \t\r\n{\"a\":[1,2]}\n\n");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(canonical_json(parsed.value()), R"({"a":[1,2]})");
}

TEST(ParseJson, RefusesByteOrderMark) {
  auto parsed = parse_json("\xEF\xBB\xBF{}");
  ASSERT_FALSE(parsed.ok());
  EXPECT_NE(parsed.error().find(" at line 1 column 1"), std::string::npos) << parsed.error();
}

// Gives depth opening characters followed by as many closing ones: 3 with square brackets is
// [[[]]]. The depth must not be negative, as the cast would turn it into a huge length.
std::string nested(int depth, char open, char close) {
  return std::string(static_cast<std::size_t>(depth), open) +
         std::string(static_cast<std::size_t>(depth), close);
}

TEST(ParseJson, NestingLimit) {
  auto at_limit = parse_json(nested(kMaxJsonDepth, '[', ']'));
  ASSERT_TRUE(at_limit.ok()) << at_limit.error();
  EXPECT_EQ(canonical_json(at_limit.value()), nested(kMaxJsonDepth, '[', ']'));

  std::string objects;
  for (int i = 0; i < kMaxJsonDepth; ++i) objects += "{\"k\":";
  // The innermost value is a number, which adds no level of its own, so kMaxJsonDepth objects
  // around it are still accepted.
  objects += "1" + std::string(static_cast<std::size_t>(kMaxJsonDepth), '}');
  ASSERT_TRUE(parse_json(objects).ok());

  auto one_deeper = parse_json(nested(kMaxJsonDepth + 1, '[', ']'));
  ASSERT_FALSE(one_deeper.ok());
  // The text is one line of brackets, so the first bracket over the limit, number kMaxJsonDepth +
  // 1, stands in the column of the same number.
  EXPECT_NE(one_deeper.error().find(" at line 1 column " + std::to_string(kMaxJsonDepth + 1)),
            std::string::npos)
      << one_deeper.error();

  // Far too deep, and unterminated: refused without exhausting the stack.
  EXPECT_FALSE(parse_json(std::string(100000, '[')).ok());
  EXPECT_FALSE(parse_json(nested(100000, '[', ']')).ok());
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += "{\"a\":";
  EXPECT_FALSE(parse_json(deep_objects).ok());

  // Brackets inside strings are text, not nesting.
  const std::string in_string = "[\"" + std::string(100000, '[') + "\\\"{\"]";
  // An escaped quote and an opening brace follow the brackets, so a depth count that took that
  // quote for the end of the string would go wrong as well.
  auto text = parse_json(in_string);
  ASSERT_TRUE(text.ok()) << text.error();
}

// ---------------------------------------------------------------------------------------------
// Verdicts and values against two readers nobody here wrote: Python's json module, and nlohmann's
// own parser, which this program used before and whose number types it keeps.

// Reads hex-encoded texts, one a line, and prints for each "REFUSED" or the value tagged with its
// kind, numbers exact: integers in decimal, doubles as their IEEE 754 bits. NaN and Infinity are
// refused as RFC 8259 has them not; the text is decoded as strict UTF-8 first (no BOM skipping).
constexpr const char* kPythonTagged = R"PY(
import json, struct, sys
sys.setrecursionlimit(10000)  # the tagging below recurses once per level
def refuse(name):
    raise ValueError(name)
def tag(v):
    if v is None: return ["null"]
    if isinstance(v, bool): return ["bool", v]
    if isinstance(v, int): return ["int", str(v)]
    if isinstance(v, float): return ["float", struct.pack(">d", v).hex()]
    if isinstance(v, str): return ["string", v]
    if isinstance(v, list): return ["array", [tag(e) for e in v]]
    names = sorted(v, key=lambda k: k.encode("utf-8", "surrogatepass"))
    return ["object", [[k, tag(v[k])] for k in names]]
for line in sys.stdin:
    try:
        value = json.loads(bytes.fromhex(line.strip()).decode("utf-8"), parse_constant=refuse)
        print(json.dumps(tag(value)))
    except (ValueError, RecursionError):
        print("REFUSED")
)PY";

// Rebuilds a value in the shape the Python script prints, a list of kind and content, so that the
// two can be compared as trees. Signed and unsigned integers share the tag int, since Python has
// one integer type. It recurses once per level, and kMaxJsonDepth bounds that for values from
// parse_json.
Json tagged(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return Json::array({"null"});
    case Json::value_t::boolean:
      return Json::array({"bool", value.get<bool>()});
    // Read as a signed 64-bit number, 18446744073709551615 would come out as -1, so the unsigned
    // kind has a branch of its own. Integers travel as decimal strings, which keeps them clear of
    // rounding.
    case Json::value_t::number_unsigned:
      return Json::array({"int", std::to_string(value.get<std::uint64_t>())});
    case Json::value_t::number_integer:
      return Json::array({"int", std::to_string(value.get<std::int64_t>())});
    case Json::value_t::number_float: {
      const double number = value.get<double>();
      std::uint64_t bits = 0;
      std::memcpy(&bits, &number, sizeof bits);
      Bytes big_endian(8);
      // The lowest byte goes to index 7 and the highest to index 0, which matches the big-endian
      // pack in the script: 1.0 becomes 3ff0000000000000 on either side, whatever the machine's
      // byte order.
      for (int i = 0; i < 8; ++i) big_endian[7 - i] = static_cast<std::uint8_t>(bits >> (8 * i));
      return Json::array({"float", hex_encode(big_endian)});
    }
    case Json::value_t::string:
      return Json::array({"string", value});
    case Json::value_t::array: {
      Json elements = Json::array();
      for (const Json& element : value) elements.push_back(tagged(element));
      return Json::array({"array", elements});
    }
    default: {
      // Members become a list of name and value pairs, and lists compare by position. The order in
      // which items() runs must therefore equal the script's sort by UTF-8 bytes.
      Json members = Json::array();
      for (const auto& [name, member] : value.items()) {
        members.push_back(Json::array({name, tagged(member)}));
      }
      return Json::array({"object", members});
    }
  }
}

// Same kinds and the same values, doubles to the bit (so -0.0 differs from 0.0).
bool same_tree(const Json& a, const Json& b) {
  // Needed first, since nlohmann's == compares numbers across kinds and takes 1 and 1.0 as equal.
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_tree(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Both objects are walked in step, so names are compared by position. The equal sizes checked
    // above keep j inside b although the loop tests i alone.
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (i.key() != j.key() || !same_tree(*i, *j)) return false;
    }
    return true;
  }
  return a == b;
}

// How Python's verdict must relate to that of parse_json. There is no value for a text that this
// reader accepts and Python refuses, so such a text fails under either one.
enum class Against {
  kPythonAgrees,       // the same verdict, and for accepted texts the same value
  kPythonAlsoAccepts,  // an intended difference: Python accepts, this reader refuses
};

struct AwkwardText {
  std::string why;
  std::string text;
  Against python;
};

std::vector<AwkwardText> awkward_texts() {
  constexpr Against same = Against::kPythonAgrees;
  constexpr Against only_python = Against::kPythonAlsoAccepts;
  // The row that nests to the limit expects Python to accept it too, so the script's recursion
  // limit has to stay above what kMaxJsonDepth levels need, both in json.loads and in its own tag
  // function.
  return {
      // Accepted by both.
      {"same name in different objects", R"({"a":{"a":1},"b":{"a":2}})", same},
      {"empty and blank names", R"({"":0," ":1})", same},
      {"escaped NUL", R"(["\u0000","a\u0000b"])", same},
      {"surrogate pair in either case", R"(["\ud83d\ude00","\uD83D\uDE00"])", same},
      {"highest surrogate pair", R"(["\udbff\udfff"])", same},
      {"escaped and raw e-acute", R"(["\u00e9","é"])", same},
      {"every short escape", R"(["\/\b\f\n\r\t\"\\"])", same},
      {"raw DEL, U+2028, U+FFFF and U+10FFFF", "[\"\x7f\xe2\x80\xa8\xef\xbf\xbf\xf4\x8f\xbf\xbf\"]",
       same},
      {"exponent forms", "[1E2,1e+2,1e-2,1.5E-3,0e0,0E-0]", same},
      {"signed zeros", "[-0,0,-0.0,0.0]", same},
      {"underflow to zero", "[1e-400,-1e-400]", same},
      {"smallest and largest doubles", "[5e-324,2.2250738585072014e-308,1.7976931348623157e308]",
       same},
      {"integer limits", "[-9223372036854775808,9223372036854775807,18446744073709551615]", same},
      {"long numbers with a fraction",
       "[123456789012345678901234567890.5,0." + std::string(400, '0') + "1]", same},
      {"all four white space characters", " \t\r\n[ 1 ,\t2 ]\r\n", same},
      {"scalars at the top", "true", same},
      {"negative integer at the top", "-17", same},
      {"string at the top", R"("x")", same},
      {"nesting at the limit", std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
       same},
      // Refused by both.
      {"empty text", "", same},
      {"white space only", " \n", same},
      {"trailing comma", "[1,]", same},
      {"missing value", R"({"a":})", same},
      {"name without value", R"({"a"})", same},
      {"number as a name", "{1:2}", same},
      {"two values", "[1] [2]", same},
      {"NUL and junk after the value", "{}\0junk"s, same},
      {"NUL after the value", "[1]\0"s, same},
      {"NaN", "NaN", same},
      {"Infinity", "[Infinity]", same},
      {"negative Infinity", "[-Infinity]", same},
      {"capitalised literal", "True", same},
      {"leading zero", "[01]", same},
      {"minus alone", "[-]", same},
      {"point without digits", "[1.]", same},
      {"hex number", "[0x10]", same},
      {"invalid escape", R"(["\q"])", same},
      {"short \\u", R"(["\u12"])", same},
      {"\\u with a sign", R"(["\u+123"])", same},
      {"raw line feed", "[\"a\nb\"]", same},
      {"raw NUL", "[\"a\0b\"]"s, same},
      {"invalid UTF-8 byte", "[\"\xff\"]", same},
      {"overlong UTF-8", "[\"\xc0\x80\"]", same},
      {"UTF-8 of a surrogate", "[\"\xed\xa0\x80\"]", same},
      {"UTF-8 above U+10FFFF", "[\"\xf4\x90\x80\x80\"]", same},
      {"byte order mark", "\xEF\xBB\xBF{}", same},
      {"form feed", "\f[]", same},
      {"comment", "[1]/*c*/", same},
      {"single quotes", "['a']", same},
      // Python's json keeps the last of two equal names, reads integers of any size, turns a
      // number too large for a double into infinity, lets unpaired surrogates through and nests
      // as deep as its recursion limit. This reader refuses each.
      {"duplicate name", R"({"a":1,"a":2})", only_python},
      {"duplicate name after unescaping", R"({"a":1,"\u0061":2})", only_python},
      {"nested duplicate", R"({"x":{"k":1,"k":1}})", only_python},
      {"integer 2^64", "[18446744073709551616]", only_python},
      {"integer -2^63-1", "[-9223372036854775809]", only_python},
      {"integer of 24 digits", "[100000000000000000000000]", only_python},
      {"number overflow", "[1e400]", only_python},
      {"negative number overflow", "[-1e400]", only_python},
      {"lone high surrogate", R"(["\ud800"])", only_python},
      {"lone low surrogate", R"(["\udc00"])", only_python},
      {"surrogates in the wrong order", R"(["\udc00\ud800"])", only_python},
      {"nesting one level too deep",
       std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'), only_python},
  };
}

TEST(ParseJson, VerdictsAndValuesAgreeWithPythonAndTheEarlierReader) {
  const std::vector<AwkwardText> cases = awkward_texts();
  std::string input;
  // Hex with one text a line lets raw line feeds, NUL bytes and invalid UTF-8 pass through a
  // script that reads by lines. The empty text becomes an empty line, which decodes to nothing and
  // is refused.
  for (const AwkwardText& c : cases) input += hex_encode(as_bytes(c.text)) + "\n";
  testing::ProcessOptions options;
  options.standard_input = input;
  const auto python = testing::run_process({QEB_TEST_PYTHON, "-c", kPythonTagged}, options);
  ASSERT_EQ(python.exit_status, 0) << python.standard_error;
  std::vector<std::string> verdicts;
  std::size_t start = 0;
  // A verdict counts once its line feed is found, so what follows the last one is dropped.
  // json.dumps escapes line feeds inside strings, which keeps a verdict on one line.
  for (std::size_t end; (end = python.standard_output.find('\n', start)) != std::string::npos;
       start = end + 1) {
    verdicts.push_back(python.standard_output.substr(start, end - start));
  }
  ASSERT_EQ(verdicts.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const AwkwardText& c = cases[i];
    const auto ours = parse_json(c.text);
    const bool python_accepts = verdicts[i] != "REFUSED";
    // An intended difference has to remain one: the row fails if parse_json begins to accept the
    // text, and also if Python begins to refuse it. With no value of ours to compare, the loop
    // moves on.
    if (c.python == Against::kPythonAlsoAccepts) {
      EXPECT_TRUE(python_accepts) << c.why;
      EXPECT_FALSE(ours.ok()) << c.why;
      continue;
    }
    ASSERT_EQ(ours.ok(), python_accepts) << c.why << ": " << (ours ? "" : ours.error());
    if (!ours) continue;
    // The verdict is read with nlohmann's parser, not parse_json, so a fault in the reader under
    // test cannot cancel itself out on both sides.
    EXPECT_EQ(tagged(*ours), Json::parse(verdicts[i])) << c.why;
    // What this reader accepts, the earlier one read to the same kinds and values, so canonical
    // texts (and roots) of accepted packs stay as they were.
    const Json earlier = Json::parse(c.text);
    EXPECT_TRUE(same_tree(*ours, earlier)) << c.why << ": " << earlier.dump();
    EXPECT_EQ(canonical_json(*ours), canonical_json(earlier)) << c.why;
  }
}

// The kind follows the spelling: digits alone are unsigned, a minus makes them signed even for
// zero, and a point or an exponent makes a float, so 5e0 is not the integer 5.
TEST(ParseJson, NumberKinds) {
  const auto kind_of = [](const std::string& text) {
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    // After a refusal there is no value to ask for its type. The kind discarded matches none of
    // those expected below, so the comparison fails as well.
    return parsed ? parsed->type() : Json::value_t::discarded;
  };
  EXPECT_EQ(kind_of("0"), Json::value_t::number_unsigned);
  EXPECT_EQ(kind_of("5"), Json::value_t::number_unsigned);
  EXPECT_EQ(kind_of("18446744073709551615"), Json::value_t::number_unsigned);
  EXPECT_EQ(kind_of("-0"), Json::value_t::number_integer);
  EXPECT_EQ(kind_of("-9223372036854775808"), Json::value_t::number_integer);
  EXPECT_EQ(kind_of("5.0"), Json::value_t::number_float);
  EXPECT_EQ(kind_of("5e0"), Json::value_t::number_float);
  EXPECT_EQ(parse_json("-9223372036854775808")->get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
  // -1e-400 is too small for a double and becomes zero with its sign kept. signbit is needed
  // because -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(parse_json("-1e-400")->get<double>()));
  // The integer -0 loses its sign in the output, while the float keeps it as -0.0. Floats are
  // written with a fraction, so 1e2 becomes 100.0 and would be read back as a float.
  EXPECT_EQ(canonical_json(parse_json("[-0,5.0,1e2,-1e-400]").value()), "[0,5.0,100.0,-0.0]");
}

TEST(JsonText, StreamedCanonicalTextIsTheWholeText) {
  std::string long_text(300000, 'x');
  // 997 leaves remainder 1 when divided by 4, so positions 0, 997, 1994 and 2991 take the quote,
  // backslash, line feed and U+0001, and the cycle repeats. The first three grow to two characters
  // when escaped and the last to six, so written offsets drift from those in the source.
  for (std::size_t i = 0; i < long_text.size(); i += 997) long_text[i] = "\"\\\n\x01"[i % 4];
  Json value = {{"long", long_text}, {"list", Json::array()}, {"numbers", {1, -1, 0.5}}};
  for (int i = 0; i < 20000; ++i) value["list"].push_back("item " + std::to_string(i));
  std::vector<std::string> pieces;
  stream_canonical_json(value, [&pieces](std::string_view piece) { pieces.emplace_back(piece); });
  std::string joined;
  std::size_t longest = 0;
  for (const std::string& piece : pieces) {
    joined += piece;
    longest = std::max(longest, piece.size());
  }
  EXPECT_EQ(joined, canonical_json(value));
  // The escaped long string takes just over 300000 characters and the list just under 250000, so
  // the string alone is more than half of the text. It has to be split too, not just the members
  // around it.
  EXPECT_LT(longest, joined.size() / 2);
}

}  // namespace
}  // namespace qeb
