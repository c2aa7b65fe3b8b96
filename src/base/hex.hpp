// Hex text: lowercase on output, either letter case on input.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace qeb {

// The digits of lowercase hex, by value.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";

// The value (0 to 15) of one hex digit of either letter case; -1 for any other character.
int hex_digit_value(char c);

// Lowercase hex, two characters per byte, high half first.
std::string hex_encode(ByteView bytes);

// Decodes hex of either letter case. Fails with "Odd number of digits" for an odd length, or with
// "Invalid character 'c' at position N" (N zero-based) for the first non-hex character.
Result<Bytes> hex_decode(std::string_view text);

// True when `text` is hex that hex_decode accepts.
bool is_hex(std::string_view text);

// Writes the lowercase hex of `bytes` into `out`, which must hold exactly two characters per byte;
// for a secret (a seed) that must never sit in a buffer of the encoder's own.
void hex_encode_into(ByteView bytes, std::span<char> out);

// Decodes hex of either letter case straight into `out`, for a secret (a seed) that must never sit
// in a buffer of the decoder's own. Fails as hex_decode does, then with "<n> bytes, want <m>" when
// the text does not decode to exactly out.size() bytes; `out` is written only on success.
Status hex_decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace qeb
