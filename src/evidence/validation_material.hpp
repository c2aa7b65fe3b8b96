// The long-term validation material a pack may carry in its "tsa" member, under "validation":
// the certificates of the time-stamp signer's chain below the trust root, and the revocation data
// (CRLs, RFC 5280 section 5; OCSP responses, RFC 6960) gathered for them.
//
//   "validation": {
//     "certificates": ["<base64 DER Certificate>", ...],
//     "crls": ["<base64 DER CertificateList>", ...],
//     "ocsp": ["<base64 DER OCSPResponse>", ...],
//     "gathered_at": "YYYY-MM-DDThh:mm:ssZ"
//   }
//
// Every member is optional; an absent array reads as an empty one. Members with other names are
// ignored, as a verifier ignores the "tsa" member's unknown members.
#pragma once

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/json_fwd.hpp"
#include "base/openssl_handles.hpp"
#include "base/result.hpp"

namespace qeb {

// Bounds of the material: entries per array and bytes per entry (after base64 decoding).
inline constexpr std::size_t kMaxValidationEntries = 16;
inline constexpr std::size_t kMaxValidationEntryBytes = std::size_t{1024} * 1024;

struct ValidationMaterial {
  std::vector<Bytes> certificates;         // DER Certificate, each decoded once by the reader
  std::vector<Bytes> crls;                 // DER CertificateList
  std::vector<Bytes> ocsp;                 // DER OCSPResponse
  std::optional<std::string> gathered_at;  // "YYYY-MM-DDThh:mm:ssZ"

  bool operator==(const ValidationMaterial&) const = default;
};

// Reads the "validation" value. Refused, with one line that names the member and, for an entry,
// its index ("validation.crls[2]: not a DER CRL"): a value that is not an object; an array
// member that is not an array or holds more than kMaxValidationEntries entries; an entry that is
// not a string, not strict base64 (base/base64.hpp), larger than kMaxValidationEntryBytes once
// decoded, not exactly one DER structure of its kind with nothing after it, or the same bytes as
// an earlier entry of its array; a "gathered_at" that is not a string of the form
// "YYYY-MM-DDThh:mm:ssZ" naming a real UTC instant. Takes any JSON value without fault.
Result<ValidationMaterial> read_validation_material(const Json& value);

// The "validation" value of `material`: the three arrays (empty ones included) and "gathered_at"
// when it is set. What read_validation_material accepts, this writes back to equal JSON.
Json validation_material_json(const ValidationMaterial& material);

// The decoders the reader applies: one DER structure filling `der` whole, re-encoded by libcrypto
// to the same bytes; nothing for anything else. An allocation failure throws InternalError.
X509Ptr decode_certificate_der(ByteView der);
X509CrlPtr decode_crl_der(ByteView der);
OcspResponsePtr decode_ocsp_response_der(ByteView der);

}  // namespace qeb
