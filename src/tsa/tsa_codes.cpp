/*
 * Maps each result code to its printed name and its status through one constant table, indexed by
 * the code's numeric value. Text and status share a row, so the two lookups cannot drift apart,
 * and the stream operators print through those same lookups.
 */
#include "tsa/tsa_codes.hpp"

#include <array>

namespace qeb {
namespace {

struct CodeEntry {
  TsaCode code;
  std::string_view text;
  TsaVerifyStatus status;
};

// The size is written out: a surplus row does not compile, and a missing one leaves a zeroed entry
// at the end, whose code 0 fails the order check below.
constexpr std::array<CodeEntry, 21> kCodes = {{
    {TsaCode::kNotPresent, "TSA_NOT_PRESENT", TsaVerifyStatus::kUnavailable},
    {TsaCode::kTokenMissing, "TSA_TOKEN_MISSING", TsaVerifyStatus::kInvalid},
    {TsaCode::kRequestMissing, "TSA_REQUEST_MISSING", TsaVerifyStatus::kUnavailable},
    {TsaCode::kTokenDecodeError, "TSA_TOKEN_DECODE_ERROR", TsaVerifyStatus::kInvalid},
    {TsaCode::kRequestDecodeError, "TSA_REQUEST_DECODE_ERROR", TsaVerifyStatus::kInvalid},
    {TsaCode::kTimeParseError, "TSA_TIME_PARSE_ERROR", TsaVerifyStatus::kInvalid},
    {TsaCode::kImprintMissing, "TSA_IMPRINT_MISSING", TsaVerifyStatus::kInvalid},
    {TsaCode::kRootHexError, "TSA_ROOT_HEX_ERROR", TsaVerifyStatus::kInvalid},
    {TsaCode::kImprintMismatch, "TSA_IMPRINT_MISMATCH", TsaVerifyStatus::kInvalid},
    {TsaCode::kTimeMismatch, "TSA_TIME_MISMATCH", TsaVerifyStatus::kInvalid},
    {TsaCode::kTempCreateFailed, "TSA_TEMP_CREATE_FAILED", TsaVerifyStatus::kUnavailable},
    {TsaCode::kTempWriteFailed, "TSA_TEMP_WRITE_FAILED", TsaVerifyStatus::kUnavailable},
    {TsaCode::kOpensslUnavailable, "TSA_OPENSSL_UNAVAILABLE", TsaVerifyStatus::kUnavailable},
    {TsaCode::kCryptoInvalid, "TSA_CRYPTO_INVALID", TsaVerifyStatus::kInvalid},
    {TsaCode::kCryptoVerified, "TSA_CRYPTO_VERIFIED", TsaVerifyStatus::kVerified},
    {TsaCode::kVerifiedAtSigningTime, "TSA_VERIFIED_AT_SIGNING_TIME", TsaVerifyStatus::kVerified},
    {TsaCode::kTimeInFuture, "TSA_TIME_IN_FUTURE", TsaVerifyStatus::kInvalid},
    {TsaCode::kRevoked, "TSA_REVOKED", TsaVerifyStatus::kInvalid},
    {TsaCode::kRevocationUnknown, "TSA_REVOCATION_UNKNOWN", TsaVerifyStatus::kUnavailable},
    {TsaCode::kLtvMissing, "TSA_LTV_MISSING", TsaVerifyStatus::kUnavailable},
    {TsaCode::kRenewalBroken, "TSA_RENEWAL_BROKEN", TsaVerifyStatus::kInvalid},
}};

// Compares each row's code with its index; with kRevoked (17) and kRevocationUnknown (18) swapped,
// row 17 would hold 18 and the build would stop. Only rows are checked, so a new enumerator needs
// its row added here too.
constexpr bool listed_in_order() {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (static_cast<std::size_t>(kCodes[i].code) != i) return false;
  }
  return true;
}
static_assert(listed_in_order(), "the table lists the codes in enumeration order");

// The index is not range-checked: `code` must be a listed enumerator, 0 to 20.
const CodeEntry& entry(TsaCode code) { return kCodes[static_cast<std::size_t>(code)]; }

}  // namespace

std::string_view status_text(TsaVerifyStatus status) {
  switch (status) {
    case TsaVerifyStatus::kVerified:
      return "VERIFIED";
    case TsaVerifyStatus::kInvalid:
      return "INVALID";
    case TsaVerifyStatus::kUnavailable:
      return "UNAVAILABLE";
  }
  // Reached only by a value outside the three enumerators, such as a cast integer.
  return "UNAVAILABLE";
}

std::string_view code_text(TsaCode code) { return entry(code).text; }

// For example, kLtvMissing is 19, and row 19 gives kUnavailable.
TsaVerifyStatus status_of(TsaCode code) { return entry(code).status; }

std::ostream& operator<<(std::ostream& out, TsaVerifyStatus status) {
  return out << status_text(status);
}

std::ostream& operator<<(std::ostream& out, TsaCode code) { return out << code_text(code); }

}  // namespace qeb
