#include "pack/pack_document.hpp"

#include "base/digest.hpp"

namespace qeb {

Json build_unsigned_pack(const PackFields& fields) {
  Json signature_entry = {
      {"alg", "ed25519"},
      {"fingerprint", fields.fingerprint},
      {"public_key", fields.public_key_hex},
      {"signature", ""},
  };
  return Json{
      {"claims", Json::array()},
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

Json unsigned_view(const Json& pack) {
  Json view = pack;
  if (!view.is_object()) return view;
  view["root"] = "";
  const auto signatures = view.find("signatures");
  if (signatures != view.end() && signatures->is_array() && !signatures->empty() &&
      signatures->front().is_object()) {
    signatures->front()["signature"] = "";
  }
  view.erase("tsa");
  return view;
}

std::string pack_root_hex(const Json& pack) { return sha256_hex(canonical_json(unsigned_view(pack))); }

std::string pack_file_name(std::string_view content_id) {
  std::string name(content_id);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name + "_v5_pack.json";
}

}  // namespace qeb
