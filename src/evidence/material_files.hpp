// The validation material a user brings in files: the certificates of a time-stamp signer's chain
// (PEM, one or more), a CRL (RFC 5280 section 5; DER or PEM) and an OCSP response (RFC 6960; DER
// or PEM), each turned into the DER that the pack's "validation" member stores
// (evidence/validation_material.hpp). Whether the material belongs to a token's chain is decided
// where it is gathered (evidence/gathering.hpp), not here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "evidence/validation_material.hpp"

namespace qeb {

// The largest material file read: a PEM text of the largest entry the material holds, with room
// for explanatory text around it.
inline constexpr std::size_t kMaxMaterialFileBytes = 2 * kMaxValidationEntryBytes;

// The certificates of a PEM file, in the file's order (text around and between the PEM blocks is
// ignored, as openssl does), or of a file that is one DER certificate. Each is one DER
// Certificate that decode_certificate_der accepts. Refused, with one line that says why: a file
// that cannot be read (the OS error text, "not a regular file", "larger than N bytes"), a file
// without a certificate, a PEM block that is not a certificate, more than kMaxValidationEntries
// certificates. An allocation or library failure throws InternalError.
Result<std::vector<Bytes>> read_certificate_file(const std::filesystem::path& path);

// The one CRL of a DER or PEM file, as DER that decode_crl_der accepts. Refused as above, and a
// file with more than one CRL.
Result<Bytes> read_crl_file(const std::filesystem::path& path);

// The one OCSPResponse of a DER or PEM ("OCSP RESPONSE") file, as DER that
// decode_ocsp_response_der accepts. Refused as read_crl_file.
Result<Bytes> read_ocsp_file(const std::filesystem::path& path);

}  // namespace qeb
