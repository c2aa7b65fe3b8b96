// The result codes of a time-stamp token check and their one table of texts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>

namespace qeb {

enum class TsaVerifyStatus : std::uint8_t { kVerified, kInvalid, kUnavailable };

// In the order in which the checks that give them run; codes added later come at the end, so
// that the numbering of the others never moves.
enum class TsaCode : std::uint8_t {
  kNotPresent,
  kTokenMissing,
  kRequestMissing,
  kTokenDecodeError,
  kRequestDecodeError,
  kTimeParseError,
  kImprintMissing,
  kRootHexError,
  kImprintMismatch,
  kTimeMismatch,
  kTempCreateFailed,
  kTempWriteFailed,
  kOpensslUnavailable,
  kCryptoInvalid,
  kCryptoVerified,
  kVerifiedAtSigningTime,  // only with the signing-time check: valid as of genTime, not now
  kTimeInFuture,  // genTime after the verifier's clock: after the local checks, before openssl
  // The revocation gate after openssl's check, when the "tsa" member carries validation material:
  kRevoked,            // a certificate of the signer's chain revoked by RFC 3161 section 4's rule
  kRevocationUnknown,  // the material does not establish the status of every certificate
  kLtvMissing,         // no validation material, and the verifier asked for it
  kRenewalBroken,      // a link of the renewal chain does not vouch for the one before it
};

// "VERIFIED", "INVALID" or "UNAVAILABLE".
std::string_view status_text(TsaVerifyStatus status);

// "TSA_NOT_PRESENT", "TSA_CRYPTO_VERIFIED", ...
std::string_view code_text(TsaCode code);

// The status every result with this code has.
TsaVerifyStatus status_of(TsaCode code);

std::ostream& operator<<(std::ostream& out, TsaVerifyStatus status);
std::ostream& operator<<(std::ostream& out, TsaCode code);

}  // namespace qeb
