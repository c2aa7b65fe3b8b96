/*
 * Converts between bytes and hexadecimal text, either returning a new buffer or filling a span the
 * caller owns. Decoding and checking accept both letter cases through hex_digit_value. Malformed
 * text comes back as an error result, with an odd length reported before any bad character, while
 * a wrongly sized span given to the encoder throws InternalError.
 */
#include "base/hex.hpp"

namespace qeb {

// Yields 0 to 15, or -1 for any other character, so callers must test the sign before shifting:
// 'b' gives 1 + 10 = 11.
int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

// Renders the offending character as it would appear in a diagnostic: the character itself in
// single quotes when it is one printable ASCII byte, otherwise the whole UTF-8 sequence starting
// there, or an escape for a stray byte.
std::string quote_character(std::string_view text, std::size_t pos) {
  // Where char is signed, bytes from 0x80 up would be negative and fail the range tests below.
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 1;
  if (lead >= 0xF0) {
    length = 4;
  } else if (lead >= 0xE0) {
    length = 3;
  } else if (lead >= 0xC0) {
    length = 2;
  }
  std::string quoted(1, '\'');
  if (lead >= 0x20 && lead < 0x7F) {
    quoted.push_back(text[pos]);
  } else if (lead >= 0xC0 && pos + length <= text.size()) {
    quoted.append(text.substr(pos, length));
  } else {
    quoted.append("\\u{");
    if (lead >= 0x10) quoted.push_back(kLowerHexDigits[lead >> 4]);
    quoted.push_back(kLowerHexDigits[lead & 0x0F]);
    quoted.push_back('}');
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  std::string text(bytes.size() * 2, '\0');
  char* out = text.data();
  for (const std::uint8_t byte : bytes) {
    *out++ = kLowerHexDigits[byte >> 4];
    *out++ = kLowerHexDigits[byte & 0x0F];
  }
  return text;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  Bytes bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    if (high < 0) {
      return fail("Invalid character " + quote_character(text, i) + " at position " +
                  std::to_string(i));
    }
    const int low = hex_digit_value(text[i + 1]);
    if (low < 0) {
      return fail("Invalid character " + quote_character(text, i + 1) + " at position " +
                  std::to_string(i + 1));
    }
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

// Empty text counts as hex, just as hex_decode turns it into zero bytes.
bool is_hex(std::string_view text) {
  if (text.size() % 2 != 0) return false;
  for (const char c : text) {
    if (hex_digit_value(c) < 0) return false;
  }
  return true;
}

void hex_encode_into(ByteView bytes, std::span<char> out) {
  // The loop below writes through a raw pointer with no bounds check, so the size must match
  // exactly first.
  if (out.size() != bytes.size() * 2) {
    throw InternalError("hex_encode_into: " + std::to_string(out.size()) + " characters for " +
                        std::to_string(bytes.size()) + " bytes");
  }
  char* digit = out.data();
  for (const std::uint8_t byte : bytes) {
    *digit++ = kLowerHexDigits[byte >> 4];
    *digit++ = kLowerHexDigits[byte & 0x0F];
  }
}

Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 2 != 0) return fail("Odd number of digits");
  // All digits are checked before the first write, so a failure leaves `out` untouched.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hex_digit_value(text[i]) < 0) {
      return fail("Invalid character " + quote_character(text, i) + " at position " +
                  std::to_string(i));
    }
  }
  if (text.size() / 2 != out.size()) {
    return fail(std::to_string(text.size() / 2) + " bytes, want " + std::to_string(out.size()));
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(hex_digit_value(text[2 * i]) << 4 |
                                       hex_digit_value(text[2 * i + 1]));
  }
  return ok_status();
}

}  // namespace qeb
