/*
 * Checks, repairs, encodes and decodes UTF-8, and makes text fit to show on a terminal. One
 * routine, sequence_length, decides what is well-formed; validation, lossy replacement and
 * decoding rest on it, so they agree on where a sequence ends. Trimming walks inwards from both
 * ends with the decoder, while display text passes through replacement and then escaping. No state
 * is kept between calls.
 */
#include "base/utf8.hpp"

#include "base/hex.hpp"

namespace qeb {
namespace {

// Length of the well-formed sequence at `pos`, or 0 when it is ill-formed; `consumed` receives the
// length of the maximal ill-formed subpart then (at least 1).
std::size_t sequence_length(std::string_view text, std::size_t pos, std::size_t& consumed) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Bounds for the second byte only; later bytes take the full 80 to BF. Some leads narrow them:
  // E0 9F BF would give U+07FF, which two bytes already encode, so E0 needs at least A0 next.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    // A stray continuation byte, C0 or C1 (which could only start overlong forms), or F5 and
    // above: just this one byte is consumed.
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // The text ends inside the sequence. `consumed` already covers the bytes that fitted, so a
    // final E2 82 counts as one subpart of 2 bytes.
    if (pos + i >= text.size()) return 0;
    const unsigned char next = byte(pos + i);
    const unsigned char min = i == 1 ? low : 0x80;
    const unsigned char max = i == 1 ? high : 0xBF;
    if (next < min || next > max) return 0;
    // Raised only after the byte is accepted, so an offending byte is looked at again as a
    // possible lead: E2 41 consumes 1, and the "A" survives.
    consumed = i + 1;
  }
  return length;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  std::size_t consumed = 0;
  return sequence_length(text, pos, consumed);
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t consumed = 0;
    const std::size_t length = sequence_length(text, pos, consumed);
    if (length == 0) return false;
    pos += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t consumed = 0;
    const std::size_t length = sequence_length(bytes, pos, consumed);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      pos += consumed;
    } else {
      out.append(bytes.substr(pos, length));
      pos += length;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    // For example U+20AC: 2 goes into E2, the middle six bits (02) into 82 and the low six (2C)
    // into AC.
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

char32_t decode_utf8(std::string_view valid_utf8, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(valid_utf8[pos + i]));
  };
  length = utf8_sequence_length(valid_utf8, pos);
  switch (length) {
    case 2:
      return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
    case 3:
      return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
    case 4:
      return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
             (byte(3) & 0x3F);
    default:
      // The length must not stay 0, or a loop that adds it to its position would stand still.
      length = 1;  // ASCII, or a byte that valid UTF-8 would not hold
      return byte(0);
  }
}

namespace {

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view valid_utf8) {
  std::size_t begin = 0;
  while (begin < valid_utf8.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_utf8(valid_utf8, begin, length))) break;
    begin += length;
  }
  std::size_t end = valid_utf8.size();
  while (end > begin) {
    // Backs up over continuation bytes to the lead: for a final U+3000 (E3 80 80) it moves two
    // bytes back. `begin` is the floor, so text already trimmed to nothing is not entered.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(valid_utf8[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    if (!is_white_space(decode_utf8(valid_utf8, start, length))) break;
    end = start;
  }
  // A view into the caller's characters, valid only as long as they are.
  return valid_utf8.substr(begin, end - begin);
}

std::string escape_control_characters(std::string_view text) {
  const auto escape = [](std::string& out, unsigned code) {
    out += "\\u00";
    // Two digits are enough, as the codes passed here end at 9F: 1B is written as 1 and b.
    out.push_back(kLowerHexDigits[code >> 4]);
    out.push_back(kLowerHexDigits[code & 0x0F]);
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      escape(out, byte);
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // After C2 the second byte equals the code point (C2 9B is U+009B), so it is escaped as it
      // stands, and the increment skips it.
      escape(out, static_cast<unsigned char>(text[++i]));  // U+0080-U+009F
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string display_text(std::string_view bytes) {
  // Replacement comes first so that escaping sees well-formed text; the escapes are plain ASCII,
  // so the result stays valid.
  return escape_control_characters(utf8_lossy(bytes));
}

}  // namespace qeb
