/*
 * Builds the unsigned pack document and derives the root that is signed and stored. A root cannot
 * cover itself, its signature or a time-stamp made later, so pack_root copies the pack, blanks or
 * drops those parts, and hashes the canonical JSON of the rest. The same root therefore comes out
 * before and after they are filled in.
 */
#include "pack/pack_document.hpp"

#include "base/digest.hpp"
#include "base/hex.hpp"

namespace qeb {

Json build_unsigned_pack(const PackFields& fields) {
  Json signature_entry = {
      {"alg", "ed25519"},
      {"fingerprint", fields.fingerprint},
      {"public_key", fields.public_key_hex},
      {"signature", ""},
  };
  return Json{
      {"claims", Json(fields.claims)},
      {"content_hash", {{"alg", "sha256"}, {"digest", fields.content_digest_hex}}},
      {"content_id", fields.content_id},
      {"pack_version", kPackFormatVersion},
      {"parent", fields.parent},
      {"profile", fields.profile},
      {"root", ""},
      {"sealed_at", fields.sealed_at},
      {"signatures", Json::array({signature_entry})},
      {"version", kPackVersion},
  };
}

PackSignedParts strip_to_unsigned_view(Json& pack) {
  PackSignedParts parts;
  if (!pack.is_object()) return parts;
  // operator[] adds a missing "root", so a pack without one hashes like a pack with an empty one.
  Json& root = pack["root"];
  parts.root = std::move(root);
  root = "";
  // Only the first entry is blanked: a signature in a second entry stays and changes the root.
  const auto signatures = pack.find("signatures");
  if (signatures != pack.end() && signatures->is_array() && !signatures->empty() &&
      signatures->front().is_object()) {
    Json& signature = signatures->front()["signature"];
    parts.signature = std::move(signature);
    signature = "";
  }
  const auto tsa = pack.find("tsa");
  if (tsa != pack.end()) {
    parts.tsa = std::move(*tsa);
    pack.erase(tsa);
  }
  return parts;
}

// Copies the whole pack; a caller that may alter its own can strip it in place instead.
Json unsigned_view(const Json& pack) {
  Json view = pack;
  strip_to_unsigned_view(view);
  return view;
}

Sha256Digest pack_root(const Json& pack) { return canonical_sha256(unsigned_view(pack)); }

std::string pack_root_hex(const Json& pack) { return hex_encode(pack_root(pack)); }

Sha256Digest canonical_sha256(const Json& value) {
  Sha256Stream hasher;
  stream_canonical_json(value,
                        [&hasher](std::string_view piece) { hasher.update(as_bytes(piece)); });
  return hasher.finish();
}

Sha512Digest canonical_sha512(const Json& value) {
  const std::string text = canonical_json(value);
  return sha512(as_bytes(text));
}

// For example, "a/b" gives "a_b_v5_pack.json", the same name as "a_b" gives.
std::string pack_file_name(std::string_view content_id) {
  std::string name(content_id);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name + "_v5_pack.json";
}

}  // namespace qeb
