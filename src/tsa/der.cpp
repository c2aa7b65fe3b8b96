/*
 * Builds DER elements bottom-up, with the integer encoder trimming its bytes and leaving tag and
 * length to der_wrap, and reads element headers back without touching their content.
 */
#include "tsa/der.hpp"

namespace qeb {

Bytes der_wrap(std::uint8_t tag, ByteView content) {
  const std::size_t n = content.size();
  Bytes out;
  // Six is the longest header: the tag, 0x84 and four length bytes.
  out.reserve(n + 6);
  out.push_back(tag);
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFF) {
    out.push_back(0x81);
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xFFFF) {
    // A length of 300 (0x012C) becomes 82 01 2C.
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x84);
    for (int shift = 24; shift >= 0; shift -= 8)
      out.push_back(static_cast<std::uint8_t>(n >> shift));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes der_integer(std::uint64_t value) {
  Bytes content;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(value >> shift);
    // Leading zero bytes are dropped, but the last byte stays, so 0 encodes as 02 01 00 and
    // front() below has a byte to read.
    if (content.empty() && byte == 0 && shift != 0) continue;
    content.push_back(byte);
  }
  // INTEGER is signed: 128 needs 02 02 00 80, since a lone 80 would mean -128.
  if (content.front() >= 0x80) content.insert(content.begin(), 0x00);
  return der_wrap(0x02, content);
}

std::optional<DerHeader> parse_der_tag_len(ByteView data, std::size_t pos) {
  // Testing pos first keeps the unsigned subtraction from wrapping.
  if (pos >= data.size() || data.size() - pos < 2) return std::nullopt;
  const std::uint8_t length_byte = data[pos + 1];
  DerHeader header;
  header.tag = data[pos];
  if (length_byte < 0x80) {
    header.content_len = length_byte;
    header.header_len = 2;
  } else if (length_byte == 0x81) {
    if (data.size() - pos < 3) return std::nullopt;
    header.content_len = data[pos + 2];
    header.header_len = 3;
  } else if (length_byte == 0x82) {
    if (data.size() - pos < 4) return std::nullopt;
    header.content_len = static_cast<std::uint32_t>(data[pos + 2]) << 8 | data[pos + 3];
    header.header_len = 4;
  } else {
    return std::nullopt;
  }
  return header;
}

}  // namespace qeb
