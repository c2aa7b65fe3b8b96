// Standard base64 (RFC 4648 section 4) with "=" padding and no line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"

namespace qeb {

std::string base64_encode(ByteView bytes);

// Strict decoding: the length is a multiple of four, padding is canonical ("=" only at the end,
// at most two), the unused bits of the last group are zero, and every other character is in the
// standard alphabet (no white space, no line breaks). Returns nothing for anything else.
std::optional<Bytes> base64_decode(std::string_view text);

}  // namespace qeb
