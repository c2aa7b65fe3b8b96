// The format-5 pack document: its members, the view the root covers, the root itself and the pack
// file's name and text.
#pragma once

#include <string>
#include <string_view>

#include "base/json_text.hpp"

namespace qeb {

inline constexpr int kPackVersion = 5;
inline constexpr std::string_view kPackFormatVersion = "5.1";

// What sealing knows before the root is computed.
struct PackFields {
  std::string content_digest_hex;  // SHA-256 of the content, 64 lowercase hex characters
  std::string content_id;
  std::string parent;
  std::string profile;
  std::string sealed_at;           // "%Y-%m-%dT%H:%M:%SZ"
  std::string public_key_hex;      // 64 lowercase hex characters
  std::string fingerprint;         // 16 lowercase hex characters
};

// The ten-member document with "root" and "signature" empty and no "tsa": its own unsigned view.
Json build_unsigned_pack(const PackFields& fields);

// A copy of `pack` with "root" emptied, the first signature entry's "signature" emptied (each added
// when missing) and "tsa" removed; members the format does not know stay and are covered.
// Values that are not objects where an object is expected are left as they are.
Json unsigned_view(const Json& pack);

// sha256_hex of the canonical JSON of the unsigned view.
std::string pack_root_hex(const Json& pack);

// The content identifier with every "/" replaced by "_", then "_v5_pack.json".
std::string pack_file_name(std::string_view content_id);

}  // namespace qeb
