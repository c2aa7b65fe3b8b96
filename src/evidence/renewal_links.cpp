/*
 * Turns the "renewals" array into RenewalLink values and back, and computes the imprint that ties
 * one link to the next. Reading is all or nothing: the first fault ends it, and its text grows a
 * path such as "renewals[1].rehash.algorithm" as each level passes its own position down. Writing
 * goes through renewal_link_json, which the "tsa"-like form extends. The digest functions take
 * decoded token bytes, so a caller decodes token_b64 first. No state is shared between calls.
 */
#include "evidence/renewal_links.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "evidence/validation_material.hpp"

namespace qeb {
namespace {

// The names read_link accepts in an entry. A new member must be added here as well as to the
// reading and writing code, or entries that carry it are refused as unknown.
constexpr std::array<std::string_view, 7> kLinkMembers = {
    "provider", "rehash", "request_b64", "time", "token_b64", "url", "validation"};

// True for an empty string too, so the caller has to check the length itself.
bool is_lowercase_hex(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "rehash": exactly {"algorithm": "sha512", "content_sha512": <128 lowercase hex digits>}.
Result<std::string> read_rehash(const Json& value, const std::string& where) {
  if (!value.is_object()) return fail(where + ": not an object");
  for (const auto& member : value.items()) {
    if (member.key() != "algorithm" && member.key() != "content_sha512") {
      return fail(where + ": unknown member " + json_quote(member.key()));
    }
  }
  const std::string* algorithm = json_text_member(value, "algorithm");
  if (algorithm == nullptr) return fail(where + ".algorithm: missing or not a string");
  if (*algorithm != kRehashAlgorithm) {
    return fail(where + ".algorithm: " + json_quote(*algorithm) + " is not supported (only " +
                json_quote(kRehashAlgorithm) + ")");
  }
  const std::string* digest = json_text_member(value, "content_sha512");
  if (digest == nullptr) return fail(where + ".content_sha512: missing or not a string");
  // SHA-512 gives 64 bytes, so 2 * 64 = 128 digits. Uppercase digits are refused, which leaves one
  // spelling per digest.
  if (digest->size() != 2 * imprint_length(ImprintAlgorithm::kSha512) ||
      !is_lowercase_hex(*digest)) {
    return fail(where + ".content_sha512: not 128 lowercase hex digits");
  }
  return ok(*digest);
}

// With `non_empty` false an empty string passes, but the member must still be there and be a
// string.
Result<std::string> link_text(const Json& entry, const std::string& where, std::string_view name,
                              bool non_empty) {
  const std::string* text = json_text_member(entry, name);
  if (text == nullptr) return fail(where + "." + std::string(name) + ": missing or not a string");
  if (non_empty && text->empty()) return fail(where + "." + std::string(name) + ": empty");
  return ok(*text);
}

Result<RenewalLink> read_link(const Json& entry, const std::string& where) {
  if (!entry.is_object()) return fail(where + ": not an object");
  for (const auto& member : entry.items()) {
    bool known = false;
    for (const std::string_view name : kLinkMembers) known = known || member.key() == name;
    if (!known) return fail(where + ": unknown member " + json_quote(member.key()));
  }
  RenewalLink link;
  // Each row points into `link`, so the loop fills the fields in place. Row order decides which
  // fault is reported when several texts are wrong: a missing "token_b64" is named before a
  // missing "time".
  const struct {
    std::string_view name;
    std::string* into;
    bool non_empty;
  } texts[] = {{"token_b64", &link.token_b64, true},
               {"request_b64", &link.request_b64, true},
               {"time", &link.time, false},
               {"url", &link.url, false},
               {"provider", &link.provider, false}};
  for (const auto& text : texts) {
    auto value = link_text(entry, where, text.name, text.non_empty);
    if (!value) return fail(value.error());
    *text.into = std::move(value.value());
  }
  if (const Json* validation = json_member(entry, "validation")) {
    // The decoded material serves only as a check and is dropped. The link keeps the JSON value
    // itself, because the renewal digest covers that value's canonical text.
    if (const auto material = read_validation_material(*validation); !material) {
      return fail(where + "." + material.error());
    }
    link.validation = *validation;
  }
  if (const Json* rehash = json_member(entry, "rehash")) {
    auto digest = read_rehash(*rehash, where + ".rehash");
    if (!digest) return fail(digest.error());
    link.rehash_content_sha512 = std::move(digest.value());
  }
  return link;
}

}  // namespace

Result<std::vector<RenewalLink>> read_renewals(const Json& value) {
  if (!value.is_array()) return fail("renewals: not an array");
  if (value.empty()) return fail("renewals: empty");
  // Checked before the reserve and the loop, so an oversized array costs no decoding. Exactly
  // kMaxRenewals entries still pass.
  if (value.size() > kMaxRenewals) {
    return fail("renewals: more than " + std::to_string(kMaxRenewals) + " entries");
  }
  std::vector<RenewalLink> links;
  links.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto link = read_link(value[i], "renewals[" + std::to_string(i) + "]");
    if (!link) return fail(link.error());
    links.push_back(std::move(link.value()));
  }
  return links;
}

Json renewal_link_json(const RenewalLink& link) {
  Json entry{{"provider", link.provider},
             {"request_b64", link.request_b64},
             {"time", link.time},
             {"token_b64", link.token_b64},
             {"url", link.url}};
  // An unset optional is left out rather than written as null, since read_link would take a null
  // "rehash" as present and refuse it.
  if (link.validation) entry["validation"] = *link.validation;
  if (link.rehash_content_sha512) {
    entry["rehash"] =
        Json{{"algorithm", kRehashAlgorithm}, {"content_sha512", *link.rehash_content_sha512}};
  }
  return entry;
}

Json renewal_link_as_tsa_member(const RenewalLink& link) {
  Json tsa = renewal_link_json(link);
  // "present" is not among kLinkMembers, so this object cannot go back into a "renewals" array.
  tsa["present"] = true;
  return tsa;
}

namespace {

// Joins the parts without separators, so their order is part of the digest. With re-hashing the
// token starts at byte 128, after two 64-byte digests; with empty views it starts at byte 0.
Bytes renewal_input(const RehashedDigests& rehashed, ByteView token_der, const Json* validation) {
  Bytes input(rehashed.content_sha512.begin(), rehashed.content_sha512.end());
  input.insert(input.end(), rehashed.view_sha512.begin(), rehashed.view_sha512.end());
  input.insert(input.end(), token_der.begin(), token_der.end());
  if (validation != nullptr) {
    const std::string text = canonical_json(*validation);
    input.insert(input.end(), text.begin(), text.end());
  }
  return input;
}

}  // namespace

MessageImprint renewal_imprint(ByteView token_der, const Json* validation,
                               ImprintAlgorithm algorithm, const RehashedDigests& rehashed) {
  // `rehashed` has no effect on this path: a SHA-256 imprint covers just the token and its
  // validation text.
  if (algorithm == ImprintAlgorithm::kSha256) {
    return sha256_imprint_of(renewal_digest(token_der, validation));
  }
  const Sha512Digest digest = sha512(renewal_input(rehashed, token_der, validation));
  return MessageImprint{algorithm, Bytes(digest.begin(), digest.end())};
}

Sha256Digest renewal_digest(ByteView token_der, const Json* validation) {
  Bytes input(token_der.begin(), token_der.end());
  if (validation != nullptr) {
    // The value is serialised afresh here, so writer and checker must use the same canonical form
    // or their digests differ.
    const std::string text = canonical_json(*validation);
    input.insert(input.end(), text.begin(), text.end());
  }
  return sha256(input);
}

}  // namespace qeb
