// The format-5 pack document: its members, the view the root covers, the root itself and the pack
// file's name and text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.hpp"
#include "base/json_text.hpp"

namespace qeb {

inline constexpr int kPackVersion = 5;
inline constexpr std::string_view kPackFormatVersion = "5.1";

// Most JSON values a pack file may hold. A pack that sealing writes holds 20 to 27 (the object, its
// members, the members of "content_hash", the signature entry and "tsa"); the bound leaves room
// for large members the format does not know (a list of twenty thousand entries, say), and keeps
// the value tree of a hostile file bounded: a file of many tiny values is refused at the first
// value too many. bench/hostile_packs.sh measures the time and memory that the worst shapes of a
// 100 MB file cost under this bound.
inline constexpr std::size_t kMaxPackJsonValues = 1000000;

// What sealing knows before the root is computed.
struct PackFields {
  std::string content_digest_hex;  // SHA-256 of the content, 64 lowercase hex characters
  std::string content_id;
  std::string parent;
  std::string profile;
  std::string sealed_at;       // "%Y-%m-%dT%H:%M:%SZ"
  std::string public_key_hex;  // 64 lowercase hex characters
  std::string fingerprint;     // 16 lowercase hex characters
  // What kind of document the pack is, inside what the root covers: empty for a pack over one
  // content file; a batch pack names itself (see batch/proof.hpp).
  std::vector<std::string> claims;
};

// The ten-member document with "root" and "signature" empty and no "tsa": its own unsigned view.
Json build_unsigned_pack(const PackFields& fields);

// A copy of `pack` with "root" emptied, the first signature entry's "signature" emptied (each added
// when missing) and "tsa" removed; members the format does not know stay and are covered.
// Values that are not objects where an object is expected are left as they are.
Json unsigned_view(const Json& pack);

// What the unsigned view empties or drops: the "root" value and the first signature entry's
// "signature" value (null when missing), and the "tsa" member (empty when the pack has none).
struct PackSignedParts {
  Json root;
  Json signature;
  std::optional<Json> tsa;
};

// Turns `pack` into its own unsigned view in place, moving out what the view empties or drops, so
// that a large pack is never copied. Same rules as unsigned_view.
PackSignedParts strip_to_unsigned_view(Json& pack);

// The root: SHA-256 of the canonical JSON of the unsigned view, as bytes (what is signed) and as
// its lowercase hex text (what the pack stores and the time-stamp request carries).
Sha256Digest pack_root(const Json& pack);
std::string pack_root_hex(const Json& pack);

// SHA-256 of the canonical JSON of `value`, hashed piece by piece as it is written, so the text is
// never held whole. For a value that already is an unsigned view this is the pack's root.
Sha256Digest canonical_sha256(const Json& value);

// SHA-512 of the same canonical text: of the unsigned view, what a re-hashed renewal link covers
// besides the content (docs/renewal.md, "Re-hashing").
Sha512Digest canonical_sha512(const Json& value);

// The content identifier with every "/" replaced by "_", then "_v5_pack.json".
std::string pack_file_name(std::string_view content_id);

}  // namespace qeb
