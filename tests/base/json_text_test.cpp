#include "base/json_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace qeb {
namespace {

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
    if (!input.empty()) input.push_back('\0');
    input += text;
  }
  testing::ProcessOptions options;
  options.standard_input = input;
  const auto result = testing::run_process({QEB_TEST_PYTHON, "-c", kPythonDumps}, options);
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = result.standard_output.find('\0', start);
    parts.push_back(result.standard_output.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::vector<std::pair<std::string, std::string>> forms;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) forms.emplace_back(parts[i], parts[i + 1]);
  return forms;
}

std::string every_control_character_array() {
  // One string holding U+0000..U+001F, then each of them alone, then U+007F.
  static const char kDigits[] = "0123456789abcdef";
  std::string all;
  std::string singles;
  for (int c = 0; c < 0x20; ++c) {
    const std::string escape = std::string("\\u00") + kDigits[c >> 4] + kDigits[c & 15];
    all += escape;
    singles += ",\"" + escape + "\"";
  }
  return "[\"" + all + "\"" + singles + ",\"\\u007f\",\"\x7f\"]";
}

std::string every_control_character_object() {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "{";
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
      R"({"abc":1,"ab":2,"abd":3,"a":4,"Z":5,"":6,"é":7,"z":8,"~":9,"aé":10,"a~":11,)"
      R"("😀":12,"ｚ":13})",
      R"({"a\"b":1,"a\\b":2,"a\nb":3,"a\u0000b":4,"a b":5})",
      R"({"a":[],"b":{},"c":[[],[{}],{"x":[],"y":{}}],"d":[[[]]],"e":{"f":{"g":{}}}})",
      R"([0,-1,1,-0,42,-42,-9223372036854775808,9223372036854775807,18446744073709551615])",
      R"({"t":true,"f":false,"n":null,"list":[true,false,null,""]})",
      R"([[1,[2,[3,[4]]]],[],[[]],{"k":[{"k":[1,2]}]},[{"b":1,"a":2}]])",
      R"({"a":1,"a":2})",
      R"("top-level string")",
      "7",
      "-3",
      "null",
      "[]",
      "{}",
      " \n\t{ \"spaced\" :\r\n [ 1 , 2 ] } \n",
      R"({"version":5,"tsa":{"present":false},"signatures":[{"signature":"","alg":"ed25519"}],)"
      R"("claims":[],"content_hash":{"digest":"00","alg":"sha256"},"content_id":"a/b"})",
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
  };
  for (const ParseFailure& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.ok()) << c.why;
    const std::string& error = parsed.error();
    ASSERT_GT(error.size(), c.position.size()) << c.why << ": " << error;
    EXPECT_EQ(error.substr(error.size() - c.position.size()), c.position) << c.why << ": " << error;
  }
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
  objects += "1" + std::string(static_cast<std::size_t>(kMaxJsonDepth), '}');
  ASSERT_TRUE(parse_json(objects).ok());

  auto one_deeper = parse_json(nested(kMaxJsonDepth + 1, '[', ']'));
  ASSERT_FALSE(one_deeper.ok());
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
  auto text = parse_json(in_string);
  ASSERT_TRUE(text.ok()) << text.error();
}

}  // namespace
}  // namespace qeb
