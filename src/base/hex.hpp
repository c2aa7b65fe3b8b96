// Hex text: lowercase on output, either letter case on input.
#pragma once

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

}  // namespace qeb
