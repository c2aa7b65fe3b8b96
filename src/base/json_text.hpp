// JSON values and their two text forms.
//
// Object members are held in a std::map keyed by std::string, whose ordering compares bytes as
// unsigned values, so every writer lists members in ascending byte order of their names.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qeb {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects that parse_json accepts. Deeper documents are refused
// before they reach the recursive writers below.
inline constexpr int kMaxJsonDepth = 512;

struct JsonReadOptions {
  // Most JSON values (scalars, arrays and objects alike, the top-level value included) the text may
  // hold. The value that would be one too many is refused at its position, before the rest of the
  // text is read.
  std::size_t max_values = std::numeric_limits<std::size_t>::max();
  // For texts that hold a secret (key files): when the text is refused, every string value already
  // read is cleansed before its memory is released. A tree that is returned belongs to the caller,
  // who cleans it the same way (wipe_json_strings).
  bool holds_secret = false;
};

// Reads exactly one JSON value (RFC 8259) with only white space (space, tab, line feed, carriage
// return) around it. Refused, each at the position where it is found: anything after the value (a
// NUL byte included), a leading byte order mark, a member name that occurs twice in one object
// (compared after unescaping), an integer written without fraction or exponent outside
// -2^63..2^64-1, a number too large for a double, a string with a raw control character, invalid
// UTF-8, an invalid escape or a \u escape of an unpaired surrogate, nesting deeper than
// kMaxJsonDepth, and more values than options.max_values.
// Integers are held as unsigned 64-bit when not negative and as signed 64-bit when negative ("-0"
// is the signed 0); numbers with a fraction or exponent as doubles (one that underflows becomes 0
// with its sign). On failure the error is a short description followed by " at line L column C"
// (lines counted from 1 at line feeds, columns in bytes from 1); it never quotes the input.
Result<Json> parse_json(std::string_view text, const JsonReadOptions& options = {});

// parse_json for a text that the caller gives away: the memory of the part already read goes back
// to the system as the reader passes it, so that a large text and the value tree built from it
// never take up memory in full at the same time. Same rules and errors as parse_json.
Result<Json> parse_json_releasing(std::string&& text, const JsonReadOptions& options = {});

// The member `name` of `value`; nullptr when it is missing or `value` is not an object.
const Json* json_member(const Json& value, std::string_view name);

// The member `name` of `value` when it is a string; nullptr otherwise.
const std::string* json_text_member(const Json& value, std::string_view name);

// Cleanses every string value in `value` (member names are left alone; the tree stays in place).
void wipe_json_strings(Json& value);

// Compact canonical text: members in byte order, no white space, the minimal string escapes
// (\" \\ \b \t \n \f \r, \u00xx for the other control characters), everything else as raw UTF-8.
std::string canonical_json(const Json& value);

// The same text handed to `sink` in consecutive pieces of bounded size (a string longer than a
// piece may come whole), so that a large value's text is never held at once.
using JsonTextSink = std::function<void(std::string_view piece)>;
void stream_canonical_json(const Json& value, const JsonTextSink& sink);

// The pretty layout of pack and key files: two-space indentation, one member or element per line,
// ": " after names, "[]" and "{}" for empty containers, no line break after the last bracket.
std::string pretty_json(const Json& value);

// A JSON string literal (quotes included) with the canonical escapes.
std::string json_quote(std::string_view text);

}  // namespace qeb
