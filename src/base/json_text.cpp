#include "base/json_text.hpp"

#include <cmath>

namespace qeb {
namespace {

struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

TextPosition position_of(std::string_view text, std::size_t offset) {
  TextPosition position;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
}

std::string at_position(const std::string& description, TextPosition position) {
  return description + " at line " + std::to_string(position.line) + " column " +
         std::to_string(position.column);
}

// Finds the first place where arrays and objects nest deeper than kMaxJsonDepth, skipping string
// contents. Returns the offset of the bracket that goes too deep, or npos.
std::size_t find_excess_nesting(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return i;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return std::string_view::npos;
}

// nlohmann's messages read "[json.exception.parse_error.101] parse error at line 1, column 5:
// syntax error while parsing value - invalid literal; last read: 'tru'; expected end of input".
// Keep the description without the "last read" part, which quotes the input (a key file's secret
// among it), and restate the position from the byte offset: nlohmann counts the position after the
// character that ended the scan, so a fault found at a line break reads as column 0 of the next
// line.
std::string describe_parse_error(std::string_view text, const Json::parse_error& error) {
  const std::string message = error.what();
  std::string description = message;
  const std::size_t column = message.find(", column ");
  const std::size_t colon = column == std::string::npos ? column : message.find(": ", column);
  if (colon != std::string::npos) description = message.substr(colon + 2);

  const std::size_t last_read = description.find("; last read: '");
  if (last_read != std::string::npos) {
    // What may follow the quoted token is "; expected " and one of the fixed token names.
    static const char* const kExpected[] = {"true literal",
                                            "false literal",
                                            "null literal",
                                            "string literal",
                                            "number literal",
                                            "'['",
                                            "'{'",
                                            "']'",
                                            "'}'",
                                            "':'",
                                            "','",
                                            "end of input",
                                            "'[', '{', or a literal"};
    std::string expected;
    for (const char* name : kExpected) {
      const std::string suffix = std::string("; expected ") + name;
      if (description.size() >= suffix.size() &&
          description.compare(description.size() - suffix.size(), suffix.size(), suffix) == 0) {
        expected = suffix;
        break;
      }
    }
    description = description.substr(0, last_read) + expected;
  }
  const std::size_t offset = error.byte > 0 ? error.byte - 1 : 0;
  return at_position(description, position_of(text, offset));
}

void append_number(std::string& out, const Json& value) {
  if (value.is_number_unsigned()) {
    out += std::to_string(value.get<std::uint64_t>());
  } else if (value.is_number_integer()) {
    out += std::to_string(value.get<std::int64_t>());
  } else if (std::isfinite(value.get<double>())) {
    out += value.dump();  // shortest text that reads back to the same double
  } else {
    out += "null";
  }
}

void append_quoted(std::string& out, std::string_view text) {
  static const char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kDigits[(c >> 4) & 0x0F]);
          out.push_back(kDigits[c & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_scalar(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case Json::value_t::string: append_quoted(out, value.get_ref<const std::string&>()); break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: append_number(out, value); break;
    default: out += "null"; break;  // binary and discarded values never come out of parse_json
  }
}

void append_canonical(std::string& out, const Json& value) {
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [name, member] : value.items()) {
      if (!first) out.push_back(',');
      first = false;
      append_quoted(out, name);
      out.push_back(':');
      append_canonical(out, member);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const Json& element : value) {
      if (!first) out.push_back(',');
      first = false;
      append_canonical(out, element);
    }
    out.push_back(']');
  } else {
    append_scalar(out, value);
  }
}

void append_pretty(std::string& out, const Json& value, std::size_t indent) {
  const bool is_object = value.is_object();
  if ((!is_object && !value.is_array()) || value.empty()) {
    if (is_object) {
      out += "{}";
    } else if (value.is_array()) {
      out += "[]";
    } else {
      append_scalar(out, value);
    }
    return;
  }
  out.push_back(is_object ? '{' : '[');
  out.push_back('\n');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out.append(indent + 2, ' ');
    if (is_object) {
      append_quoted(out, it.key());
      out += ": ";
    }
    append_pretty(out, *it, indent + 2);
  }
  out.push_back('\n');
  out.append(indent, ' ');
  out.push_back(is_object ? '}' : ']');
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  // A byte order mark is not white space; a JSON text is the value alone.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return fail(at_position("unexpected byte order mark", TextPosition{}));
  }
  const std::size_t too_deep = find_excess_nesting(text);
  if (too_deep != std::string_view::npos) {
    return fail(at_position("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels",
                            position_of(text, too_deep)));
  }
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& error) {
    return fail(describe_parse_error(text, error));
  } catch (const Json::exception& error) {
    return fail(std::string(error.what()));
  }
}

std::string canonical_json(const Json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

std::string pretty_json(const Json& value) {
  std::string out;
  append_pretty(out, value, 0);
  return out;
}

std::string json_quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

}  // namespace qeb
