#include "base/json_text.hpp"

#include <locale.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/hex.hpp"
#include "base/secret.hpp"
#include "base/utf8.hpp"

namespace qeb {
namespace {

struct TextPosition {
  std::size_t line = 1;
  std::size_t column = 1;
};

// `position` moved on over `text`: lines counted at line feeds, columns in bytes.
TextPosition advanced(TextPosition position, std::string_view text) {
  for (const char c : text) {
    if (c == '\n') {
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

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of the four hex digits of a \u escape at `at` of `text`, or -1.
long hex_quad(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hex_digit_value(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// Bytes that stand for themselves inside a string: printable ASCII except '"' and '\'. Everything
// else ends the quick scan and is looked at on its own.
constexpr std::array<bool, 256> kPlainStringBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The C locale for strtod_l: the decimal point of a JSON number is always '.', whatever locale
// the process runs in.
locale_t c_locale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Correctly rounded double of a JSON number token (RFC 8259 grammar, already checked). A result
// too small for a double is 0 with the token's sign, as strtod gives it.
double read_double(std::string_view token) {
  const std::string terminated(token);
  const locale_t locale = c_locale();
  return locale != static_cast<locale_t>(nullptr) ? strtod_l(terminated.c_str(), nullptr, locale)
                                                  : std::strtod(terminated.c_str(), nullptr);
}

// A recursive-descent reader of RFC 8259 text that builds the value tree in place. Recursion is
// bounded by kMaxJsonDepth. Every fault records the byte offset where it was found; the first fault
// ends the reading.
class JsonReader {
 public:
  JsonReader(std::string_view text, const JsonReadOptions& options)
      : text_(text), options_(options) {}

  // A reader that may give the memory of the text it has passed back to the system: the bytes
  // before the value it reads next are never looked at again (faults are placed from a position
  // counted as the reader goes), so whole pages of them are dropped (madvise MADV_DONTNEED) every
  // kReleaseStep bytes. They read as zeros afterwards; the text is the reader's alone.
  JsonReader(std::string& owned_text, const JsonReadOptions& options)
      : text_(owned_text), options_(options), releasing_(true) {}

  Result<Json> read() {
    Json document;
    // A byte order mark is not white space; a JSON text is the value alone.
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") {
      fault(0, "unexpected byte order mark");
    } else if (read_value(document, 0)) {
      skip_white_space();
      if (pos_ < text_.size()) fault(pos_, "unexpected characters after the JSON value");
    }
    if (!fault_description_.empty()) {
      if (options_.holds_secret) wipe_json_strings(document);
      // A fault never lies before the text counted so far: the text is let go only where a
      // value starts.
      const std::size_t from = std::min(fault_offset_, counted_offset_);
      return fail(
          at_position(fault_description_,
                      advanced(counted_position_, text_.substr(from, fault_offset_ - from))));
    }
    return ok(std::move(document));
  }

 private:
  bool fault(std::size_t offset, std::string description) {
    fault_offset_ = offset;
    fault_description_ = std::move(description);
    return false;
  }

  std::size_t fault_length(std::size_t offset, const char* description) {
    fault(offset, description);
    return 0;
  }

  // "unexpected end of input; expected ..." or "unexpected character; expected ..." at pos_.
  bool unexpected(const char* expected) {
    return fault(pos_, std::string(pos_ == text_.size() ? "unexpected end of input; expected "
                                                        : "unexpected character; expected ") +
                           expected);
  }

  void skip_white_space() {
    while (pos_ < text_.size() && is_white_space(text_[pos_])) ++pos_;
  }

  // Reads the next value into `out` (a null slot in its parent); `depth` counts the arrays and
  // objects that enclose it.
  bool read_value(Json& out, int depth) {
    skip_white_space();
    if (releasing_ && pos_ - counted_offset_ >= kReleaseStep) release_read_text();
    if (pos_ == text_.size()) return unexpected("a value");
    if (values_ == options_.max_values) {
      return fault(pos_, "more than " + std::to_string(options_.max_values) + " JSON values");
    }
    ++values_;
    switch (text_[pos_]) {
      case '{':
        return read_object(out, depth + 1);
      case '[':
        return read_array(out, depth + 1);
      case '"':
        out = std::string();
        return read_string(out.get_ref<std::string&>());
      case 't':
        return read_literal("true", Json(true), out);
      case 'f':
        return read_literal("false", Json(false), out);
      case 'n':
        return read_literal("null", Json(nullptr), out);
      default:
        if (text_[pos_] == '-' || is_digit(text_[pos_])) return read_number(out);
        return unexpected("a value");
    }
  }

  bool read_literal(std::string_view word, Json value, Json& out) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ + i == text_.size() || text_[pos_ + i] != word[i]) {
        return fault(pos_ + i, "invalid literal; expected true, false or null");
      }
    }
    pos_ += word.size();
    out = std::move(value);
    return true;
  }

  bool too_deep(int depth) {
    if (depth <= kMaxJsonDepth) return false;
    fault(pos_, "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    return true;
  }

  bool read_array(Json& out, int depth) {
    if (too_deep(depth)) return false;
    ++pos_;  // '['
    out = Json::array();
    Json::array_t& elements = out.get_ref<Json::array_t&>();
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      elements.emplace_back();
      if (!read_value(elements.back(), depth)) return false;
      skip_white_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
      } else if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return true;
      } else {
        return unexpected("',' or ']'");
      }
    }
  }

  bool read_object(Json& out, int depth) {
    if (too_deep(depth)) return false;
    ++pos_;  // '{'
    out = Json::object();
    Json::object_t& members = out.get_ref<Json::object_t&>();
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_white_space();
      if (pos_ == text_.size() || text_[pos_] != '"') return unexpected("a member name");
      const std::size_t name_offset = pos_;
      std::string name;
      if (!read_string(name)) return false;
      // Names are compared as decoded text, so "a" and "\u0061" are the same name. Members in byte
      // order, as canonical and pretty texts have them, go to the end without a search.
      const auto slot = !members.empty() && members.rbegin()->first < name
                            ? members.end()
                            : members.lower_bound(name);
      if (slot != members.end() && slot->first == name) {
        return fault(name_offset, "duplicate member name");
      }
      skip_white_space();
      if (pos_ == text_.size() || text_[pos_] != ':') return unexpected("':'");
      ++pos_;
      const auto member = members.emplace_hint(slot, std::move(name), Json());
      if (!read_value(member->second, depth)) return false;
      skip_white_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
      } else if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        return true;
      } else {
        return unexpected("',' or '}'");
      }
    }
  }

  // Length of the escape at `at` (a backslash inside a string): 2, 6, or 12 for a surrogate pair;
  // 0 after recording the fault.
  std::size_t escape_length(std::size_t at) {
    if (at + 1 == text_.size())
      return fault_length(text_.size(), "unexpected end of input in a string");
    switch (text_[at + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return 2;
      case 'u':
        break;
      default:
        return fault_length(at, "invalid escape in a string");
    }
    const long first = hex_quad(text_, at + 2);
    if (first < 0) return fault_length(at, "invalid \\u escape in a string");
    if (first >= 0xDC00 && first <= 0xDFFF) return fault_length(at, kUnpairedSurrogate);
    if (first < 0xD800 || first > 0xDBFF) return 6;
    // A high surrogate must be followed at once by an escaped low surrogate (RFC 8259 section 7).
    const long second = at + 7 < text_.size() && text_[at + 6] == '\\' && text_[at + 7] == 'u'
                            ? hex_quad(text_, at + 8)
                            : -1;
    if (second < 0xDC00 || second > 0xDFFF) return fault_length(at, kUnpairedSurrogate);
    return 12;
  }

  static constexpr const char* kUnpairedSurrogate = "unpaired surrogate in a \\u escape";

  // Reads the string that starts at pos_ (its opening quote) into `out`. The first pass checks
  // every byte and finds the closing quote; the decoded text is never longer than the raw text,
  // so `out` is allocated once.
  bool read_string(std::string& out) {
    const std::size_t start = ++pos_;
    bool has_escape = false;
    std::size_t i = start;
    for (;;) {
      while (i < text_.size() && kPlainStringBytes[static_cast<unsigned char>(text_[i])]) ++i;
      if (i == text_.size()) return fault(i, "unexpected end of input in a string");
      const unsigned char c = static_cast<unsigned char>(text_[i]);
      if (c == '"') break;
      if (c == '\\') {
        const std::size_t length = escape_length(i);
        if (length == 0) return false;
        has_escape = true;
        i += length;
      } else if (c < 0x20) {
        return fault(i, "unescaped control character in a string");
      } else {
        const std::size_t length = utf8_sequence_length(text_, i);
        if (length == 0) return fault(i, "invalid UTF-8 in a string");
        i += length;
      }
    }
    const std::string_view raw = text_.substr(start, i - start);
    pos_ = i + 1;
    if (!has_escape) {
      out.assign(raw);
      return true;
    }
    out.reserve(raw.size());
    std::size_t at = 0;
    while (at < raw.size()) {
      const std::size_t backslash = raw.find('\\', at);
      out.append(raw.substr(at, backslash - at));
      if (backslash == std::string_view::npos) break;
      const char kind = raw[backslash + 1];
      at = backslash + 2;
      switch (kind) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          // The escapes were checked (escape_length): each \u has four hex digits, and a high
          // surrogate is followed by an escaped low one.
          auto code_point = static_cast<std::uint32_t>(hex_quad(raw, at));
          at += 4;
          if (code_point >= 0xD800 && code_point <= 0xDBFF) {
            const auto low = static_cast<std::uint32_t>(hex_quad(raw, at + 2));
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
            at += 6;
          }
          append_utf8(out, code_point);
          break;
        }
        default:
          out.push_back(kind);
          break;  // '"', '\\' and '/' stand for themselves
      }
    }
    return true;
  }

  bool skip_digits_after(std::size_t& at) {
    if (at == text_.size() || !is_digit(text_[at])) {
      fault(at, at == text_.size() ? "unexpected end of input in a number; expected a digit"
                                   : "invalid number; expected a digit");
      return false;
    }
    while (at < text_.size() && is_digit(text_[at])) ++at;
    return true;
  }

  bool read_number(Json& out) {
    const std::size_t start = pos_;
    std::size_t at = pos_;
    const bool negative = text_[at] == '-';
    if (negative) ++at;
    const std::size_t digits_start = at;
    if (at < text_.size() && text_[at] == '0') {
      ++at;  // no leading zeros: a digit after this one ends the number
    } else if (!skip_digits_after(at)) {
      return false;
    }
    bool integer = true;
    if (at < text_.size() && text_[at] == '.') {
      integer = false;
      if (!skip_digits_after(++at)) return false;
    }
    if (at < text_.size() && (text_[at] == 'e' || text_[at] == 'E')) {
      integer = false;
      ++at;
      if (at < text_.size() && (text_[at] == '+' || text_[at] == '-')) ++at;
      if (!skip_digits_after(at)) return false;
    }
    pos_ = at;
    const std::string_view token = text_.substr(start, at - start);
    if (!integer) {
      const double value = read_double(token);
      if (!std::isfinite(value)) return fault(start, "number too large for a double");
      out = value;
      return true;
    }
    const std::string_view digits = text_.substr(digits_start, at - digits_start);
    std::uint64_t magnitude = 0;
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    constexpr std::uint64_t kMostNegative = std::uint64_t{1} << 63;  // magnitude of -2^63
    if (parsed.ec != std::errc() || (negative && magnitude > kMostNegative)) {
      return fault(start, "integer outside the 64-bit range");
    }
    if (!negative) {
      out = magnitude;
    } else if (magnitude == kMostNegative) {
      out = std::numeric_limits<std::int64_t>::min();
    } else {
      out = -static_cast<std::int64_t>(magnitude);
    }
    return true;
  }

  // Everything before pos_ (the start of a value) is behind the reader for good: count its lines,
  // then drop the whole pages it covers.
  void release_read_text() {
    counted_position_ =
        advanced(counted_position_, text_.substr(counted_offset_, pos_ - counted_offset_));
    counted_offset_ = pos_;
    static const std::uintptr_t page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Only the reader of an owned, writable text releases, so the pages may be advised through
    // a pointer into that text (made from it, not from an integer).
    char* const data = const_cast<char*>(text_.data());
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = address + released_offset_;
    const std::uintptr_t last = address + pos_;
    const std::uintptr_t begin = (first + page_size - 1) / page_size * page_size;
    const std::uintptr_t end = last / page_size * page_size;
    // Advice only: when the system declines, the text simply stays in memory.
    if (begin < end) ::madvise(data + (begin - address), end - begin, MADV_DONTNEED);
    released_offset_ = pos_;
  }

  static constexpr std::size_t kReleaseStep = std::size_t{4} << 20;

  std::string_view text_;
  const JsonReadOptions& options_;
  const bool releasing_ = false;
  std::size_t released_offset_ = 0;  // the text before it may be gone
  std::size_t counted_offset_ = 0;   // where counted_position_ stands
  TextPosition counted_position_;
  std::size_t pos_ = 0;
  std::size_t values_ = 0;
  std::size_t fault_offset_ = 0;
  std::string fault_description_;
};

// Where the writers put their text: kept whole, or handed to a sink in pieces of about
// kPieceSize bytes.
class TextOut {
 public:
  TextOut() = default;
  explicit TextOut(const JsonTextSink& sink) : sink_(&sink) { text_.reserve(kPieceSize); }

  void put(char c) {
    text_.push_back(c);
    if (sink_ != nullptr && text_.size() >= kPieceSize) flush();
  }
  void put(std::string_view part) {
    if (sink_ != nullptr && text_.size() + part.size() >= kPieceSize) {
      flush();
      if (part.size() >= kPieceSize) {
        (*sink_)(part);  // a long run of a string goes on without a copy
        return;
      }
    }
    text_.append(part);
  }
  void put_spaces(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) put(' ');
  }
  void flush() {
    if (!text_.empty()) (*sink_)(text_);
    text_.clear();
  }
  std::string take() { return std::move(text_); }

 private:
  static constexpr std::size_t kPieceSize = std::size_t{1} << 16;
  const JsonTextSink* sink_ = nullptr;
  std::string text_;
};

void put_number(TextOut& out, const Json& value) {
  if (value.is_number_unsigned()) {
    out.put(std::to_string(value.get<std::uint64_t>()));
  } else if (value.is_number_integer()) {
    out.put(std::to_string(value.get<std::int64_t>()));
  } else if (std::isfinite(value.get<double>())) {
    out.put(value.dump());  // shortest text that reads back to the same double
  } else {
    out.put("null");
  }
}

void put_quoted(TextOut& out, std::string_view text) {
  out.put('"');
  std::size_t run = 0;  // start of the bytes not yet written, which need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) continue;
    out.put(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out.put("\\\"");
        break;
      case '\\':
        out.put("\\\\");
        break;
      case '\b':
        out.put("\\b");
        break;
      case '\t':
        out.put("\\t");
        break;
      case '\n':
        out.put("\\n");
        break;
      case '\f':
        out.put("\\f");
        break;
      case '\r':
        out.put("\\r");
        break;
      default:
        out.put("\\u00");
        out.put(kLowerHexDigits[(c >> 4) & 0x0F]);
        out.put(kLowerHexDigits[c & 0x0F]);
    }
  }
  out.put(text.substr(run));
  out.put('"');
}

void put_scalar(TextOut& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      out.put("null");
      break;
    case Json::value_t::boolean:
      out.put(value.get<bool>() ? "true" : "false");
      break;
    case Json::value_t::string:
      put_quoted(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      put_number(out, value);
      break;
    default:
      out.put("null");
      break;  // binary and discarded values never come out of parse_json
  }
}

void put_canonical(TextOut& out, const Json& value) {
  if (value.is_object()) {
    out.put('{');
    bool first = true;
    for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
      if (!first) out.put(',');
      first = false;
      put_quoted(out, name);
      out.put(':');
      put_canonical(out, member);
    }
    out.put('}');
  } else if (value.is_array()) {
    out.put('[');
    bool first = true;
    for (const Json& element : value.get_ref<const Json::array_t&>()) {
      if (!first) out.put(',');
      first = false;
      put_canonical(out, element);
    }
    out.put(']');
  } else {
    put_scalar(out, value);
  }
}

void put_pretty(TextOut& out, const Json& value, std::size_t indent) {
  const bool is_object = value.is_object();
  if ((!is_object && !value.is_array()) || value.empty()) {
    if (is_object) {
      out.put("{}");
    } else if (value.is_array()) {
      out.put("[]");
    } else {
      put_scalar(out, value);
    }
    return;
  }
  out.put(is_object ? '{' : '[');
  out.put('\n');
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out.put(",\n");
    first = false;
    out.put_spaces(indent + 2);
    if (is_object) {
      put_quoted(out, it.key());
      out.put(": ");
    }
    put_pretty(out, *it, indent + 2);
  }
  out.put('\n');
  out.put_spaces(indent);
  out.put(is_object ? '}' : ']');
}

}  // namespace

Result<Json> parse_json(std::string_view text, const JsonReadOptions& options) {
  return JsonReader(text, options).read();
}

Result<Json> parse_json_releasing(std::string&& text, const JsonReadOptions& options) {
  std::string owned = std::move(text);
  return JsonReader(owned, options).read();
}

const Json* json_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

const std::string* json_text_member(const Json& value, std::string_view name) {
  const Json* found = json_member(value, name);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

void wipe_json_strings(Json& value) {
  if (value.is_string()) {
    wipe_string(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (Json& element : value) wipe_json_strings(element);
  }
}

std::string canonical_json(const Json& value) {
  TextOut out;
  put_canonical(out, value);
  return out.take();
}

void stream_canonical_json(const Json& value, const JsonTextSink& sink) {
  TextOut out(sink);
  put_canonical(out, value);
  out.flush();
}

std::string pretty_json(const Json& value) {
  TextOut out;
  put_pretty(out, value, 0);
  return out.take();
}

std::string json_quote(std::string_view text) {
  TextOut out;
  put_quoted(out, text);
  return out.take();
}

}  // namespace qeb
