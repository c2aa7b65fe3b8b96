// The renewal chain of a pack's time-stamp (RFC 4998's archive time-stamps, in the pack's own
// layout): the "renewals" array of the "tsa" member, each entry a later time-stamp over the
// renewal digest of the link before it. docs/renewal.md defines the layout and the digest.
//
//   "renewals": [
//     {"provider": "...", "request_b64": "...", "time": "YYYY-MM-DDThh:mm:ssZ",
//      "token_b64": "...", "url": "...", "validation": {...}},
//     {"provider": "...", "rehash": {"algorithm": "sha512", "content_sha512": "<hex>"}, ...},
//     ...
//   ]
//
// Link 0 is the token of the "tsa" member itself; link k (k >= 1) is renewals[k-1].
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/result.hpp"
#include "tsa/message_imprint.hpp"

namespace qeb {

// At most this many entries in "renewals".
inline constexpr std::size_t kMaxRenewals = 64;

struct RenewalLink {
  std::string token_b64;
  std::string request_b64;
  std::string time;
  std::string url;
  std::string provider;
  // The "validation" value as stored (read_validation_material accepts it), when there is one.
  std::optional<Json> validation;
  // A re-hashed link ("rehash": {"algorithm": "sha512", "content_sha512": "<hex>"}): the SHA-512
  // digest of the pack's content, 128 lowercase hex digits, that its imprint covers.
  std::optional<std::string> rehash_content_sha512;

  bool operator==(const RenewalLink&) const = default;
};

// Reads the "renewals" value. Refused, with one line that names the member ("renewals[1].time:
// missing or not a string", "renewals[0]: unknown member \"x\"",
// "renewals[0].validation.crls[1]: not a DER CRL"): a value that is not an array, an empty array
// or one of more than kMaxRenewals entries; an entry that is not an object, has a member other
// than those of RenewalLink, lacks one of the five texts or holds another type there, has an empty
// "token_b64" or "request_b64", a "validation" that read_validation_material refuses, or a
// "rehash" that is not an object of exactly "algorithm" ("sha512", the only one) and
// "content_sha512" (128 lowercase hex digits): "renewals[0].rehash.algorithm: \"sha384\" is not
// supported (only \"sha512\")". Takes any JSON value without fault.
Result<std::vector<RenewalLink>> read_renewals(const Json& value);

// The entry of `link`, members in byte order of their names ("rehash" and "validation" only when
// set).
Json renewal_link_json(const RenewalLink& link);

// The "tsa"-like object that the token checks read for `link`: "present" true and its five texts,
// with its "validation" when it has one.
Json renewal_link_as_tsa_member(const RenewalLink& link);

// The renewal digest of a link: SHA-256 over the DER token followed by the canonical JSON text of
// its "validation" value, or over the token alone when `validation` is null.
Sha256Digest renewal_digest(ByteView token_der, const Json* validation);

// What a re-hashed link covers besides link i: the content's SHA-512 (its "rehash") and the
// SHA-512 of the pack's unsigned view, 64 bytes each.
struct RehashedDigests {
  ByteView content_sha512;
  ByteView view_sha512;
};

// The imprint that the link after link i must carry (docs/renewal.md, "Re-hashing"): with SHA-256,
// renewal_digest; with SHA-512, SHA-512 over `rehashed` (when the next link re-hashes: the
// content's SHA-512, then the view's; else nothing), then the DER token, then the canonical
// "validation" text of link i.
MessageImprint renewal_imprint(ByteView token_der, const Json* validation,
                               ImprintAlgorithm algorithm, const RehashedDigests& rehashed = {});

// The algorithm name of "rehash" (the pack format's name), and its one accepted value.
inline constexpr const char* kRehashAlgorithm = "sha512";

}  // namespace qeb
