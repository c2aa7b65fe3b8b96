// The three DER operations (ITU-T X.690) the time-stamp client needs: wrap content in a tag and a
// definite length, encode a non-negative INTEGER, and read an element header. There is no object
// model: no high tag numbers, no indefinite lengths, no lengths above 65,535.
#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.hpp"

namespace qeb {

struct DerHeader {
  std::uint8_t tag = 0;           // the first byte, unchanged
  std::uint32_t content_len = 0;  // 0 to 65,535
  std::uint8_t header_len = 0;    // 2, 3 or 4
};

// Tag, minimal definite length octets, then a copy of the content. Content of 65,536 bytes or more
// uses the four-byte long form (0x84), so the length always matches the content.
Bytes der_wrap(std::uint8_t tag, ByteView content);

// A complete INTEGER element (tag 0x02) for `value`, with a 0x00 in front when the top bit of the
// first content byte is set.
Bytes der_integer(std::uint64_t value);

// Reads the header at `pos`: short form, 0x81 with one length byte or 0x82 with two. Yields
// nothing for a truncated header, the indefinite form (0x80) or longer length forms. Never reads
// past the data; does not check that the content fits in it.
std::optional<DerHeader> parse_der_tag_len(ByteView data, std::size_t pos);

}  // namespace qeb
