/*
 * Reads a pack that already exists and builds its new text once something is added under "tsa";
 * writing the file is left to the caller. The readers hand back a snapshot of the file next to
 * what they read. The two pack_text functions share one path: keep the stored root, turn the
 * addition into JSON, pass it through its own reader, store it, then recompute the root and refuse
 * the result if it moved.
 */
#include "pack/material_refresh.hpp"

#include "base/utf8.hpp"
#include "pack/pack_document.hpp"
#include "tsa/token_verify.hpp"

namespace qeb {
namespace {

// The type test comes before the value is taken, so a "version" of 5.0 or of the text "5" is
// refused, just like a missing one.
bool has_pack_format(const Json& pack) {
  const Json* version = json_member(pack, "version");
  const std::string* pack_version = json_text_member(pack, "pack_version");
  return version != nullptr && version->is_number_unsigned() &&
         version->get<std::uint64_t>() == std::uint64_t{kPackVersion} && pack_version != nullptr &&
         *pack_version == kPackFormatVersion;
}

}  // namespace

Result<PackWithToken> read_pack_with_token(const std::filesystem::path& path) {
  auto contents = read_regular_file(path);
  if (!contents) return fail(contents.error());
  if (!is_valid_utf8(contents->bytes)) return fail("stream did not contain valid UTF-8");
  JsonReadOptions limits;
  limits.max_values = kMaxPackJsonValues;
  auto pack = parse_json(contents->bytes, limits);
  if (!pack) return fail("not a pack: " + pack.error());
  if (!pack->is_object()) return fail("not a pack: not a JSON object");
  if (!has_pack_format(*pack)) return fail("not a pack: expected version 5 / pack_version 5.1");
  // `stored_root` and `tsa` point into `*pack`, so the pack may be moved only in the final return,
  // after their last use.
  const std::string* stored_root = json_text_member(*pack, "root");
  if (stored_root == nullptr || *stored_root != pack_root_hex(*pack)) {
    return fail("the root does not match the pack's contents");
  }
  const Json* tsa = json_member(*pack, "tsa");
  if (tsa == nullptr) {
    return fail("no time-stamp token to gather material for: " + render(tsa_not_present()));
  }
  auto token = check_tsa_token_locally(*tsa, *stored_root);
  if (!token) {
    return fail("no time-stamp token to gather material for: " + render(token.error()));
  }
  // Material that does not read is no error here: the flag stays false, as it does when both lists
  // are empty.
  bool carries_revocation_data = false;
  if (const Json* earlier = json_member(*tsa, "validation")) {
    const auto material = read_validation_material(*earlier);
    carries_revocation_data = material && (!material->crls.empty() || !material->ocsp.empty());
  }
  return PackWithToken{std::move(pack.value()), std::move(token->token), contents->snapshot,
                       carries_revocation_data};
}

// Only the encoding is checked: valid UTF-8 that is no pack, or not even JSON, is returned as
// success.
Result<PackFileText> read_pack_file_text(const std::filesystem::path& path) {
  auto contents = read_regular_file(path);
  if (!contents) return fail(contents.error());
  if (!is_valid_utf8(contents->bytes)) return fail("stream did not contain valid UTF-8");
  return PackFileText{std::move(contents->bytes), contents->snapshot};
}

Result<std::string> pack_text_with_renewal(Json pack, const RenewalLink& link) {
  const std::string* stored_root = json_text_member(pack, "root");
  // `contains` is asked first because operator[] on a mutable object would add a null "tsa".
  Json* tsa = pack.is_object() && pack.contains("tsa") ? &pack["tsa"] : nullptr;
  if (stored_root == nullptr || tsa == nullptr || !tsa->is_object()) {
    return fail("the pack has no root or no \"tsa\" object");
  }
  const std::string root_before = *stored_root;
  // Works on a copy of the list, and a "renewals" that is present but null is refused rather than
  // replaced.
  Json renewals = tsa->contains("renewals") ? (*tsa)["renewals"] : Json::array();
  if (!renewals.is_array()) return fail("the pack's renewals are not an array");
  renewals.push_back(renewal_link_json(link));
  // The whole list goes to the reader, so an earlier link that does not read stops the run too.
  if (const auto read_back = read_renewals(renewals); !read_back) {
    return fail("the renewal would not read back: " + read_back.error());
  }
  (*tsa)["renewals"] = std::move(renewals);
  // This also refuses a pack whose stored root did not match its contents on arrival.
  if (pack_root_hex(pack) != root_before) {
    return fail("the root would change: the renewal was not stored");
  }
  return ok(pretty_json(pack));
}

Result<std::string> pack_text_with_material(Json pack, const ValidationMaterial& material) {
  const std::string* stored_root = json_text_member(pack, "root");
  Json* tsa = pack.is_object() && pack.contains("tsa") ? &pack["tsa"] : nullptr;
  if (stored_root == nullptr || tsa == nullptr || !tsa->is_object()) {
    return fail("the pack has no root or no \"tsa\" object");
  }
  const std::string root_before = *stored_root;
  // The new material replaces an earlier "validation" entirely; nothing is merged.
  Json validation = validation_material_json(material);
  // What is written must be what a verifier reads back (no more entries than it takes, none too
  // large, none twice).
  if (const auto read_back = read_validation_material(validation); !read_back) {
    return fail("the material would not read back: " + read_back.error());
  }
  (*tsa)["validation"] = std::move(validation);
  // The "tsa" member lies outside the root; checked all the same before anything is written.
  if (pack_root_hex(pack) != root_before) {
    return fail("the root would change: the material was not stored");
  }
  return ok(pretty_json(pack));
}

}  // namespace qeb
