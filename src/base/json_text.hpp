// JSON values and their two text forms.
//
// Object members are held in a std::map keyed by std::string, whose ordering compares bytes as
// unsigned values, so every writer lists members in ascending byte order of their names.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qeb {

using Json = nlohmann::json;

// Deepest nesting of arrays and objects that parse_json accepts. Deeper documents are refused
// before they reach the recursive writers below.
inline constexpr int kMaxJsonDepth = 512;

// Parses exactly one JSON value with optional surrounding white space. On failure the error is a
// short description followed by " at line L column C".
Result<Json> parse_json(std::string_view text);

// Compact canonical text: members in byte order, no white space, the minimal string escapes
// (\" \\ \b \t \n \f \r, \u00xx for the other control characters), everything else as raw UTF-8.
std::string canonical_json(const Json& value);

// The pretty layout of pack and key files: two-space indentation, one member or element per line,
// ": " after names, "[]" and "{}" for empty containers, no line break after the last bracket.
std::string pretty_json(const Json& value);

// A JSON string literal (quotes included) with the canonical escapes.
std::string json_quote(std::string_view text);

}  // namespace qeb
