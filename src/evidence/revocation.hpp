// The revocation status of a time-stamp signer's chain, judged from the validation material a
// pack carries (evidence/validation_material.hpp) as of the token's genTime.
//
// The chain runs from the signer certificate that the token's SignerInfo names (the token's own
// copy, else one of the material's certificates), through the material's and the token's
// certificates as untrusted intermediates, to a certificate of the trust roots, with the
// time-stamp signing purpose for the signer (RFC 3161 section 2.3, RFC 5280 section 6). Each
// certificate below the trust anchor is then judged by:
//
//  1. an OCSP response (RFC 6960) that names it by a SHA-1 or SHA-256 CertID, signed by its
//     issuer or by a responder that the issuer delegated (issued by the issuer, with the EKU
//     id-kp-OCSPSigning; RFC 6960 section 4.2.2.2), whose producedAt and thisUpdate are not
//     before genTime and not after the evaluation time, and whose status is good or revoked;
//  2. else a complete CRL (RFC 5280 section 5: no delta, no issuing distribution point, no
//     unknown critical extension) named after the certificate's issuer and signed with its key,
//     whose thisUpdate is not before genTime and not after the evaluation time.
//
// Among several usable items of one kind the one with the latest thisUpdate decides. RFC 3161
// section 4 then gives the status: a certificate revoked at or before genTime is revoked; one
// revoked with no reason, or for keyCompromise, cACompromise or aACompromise, is revoked whenever
// that happened; one revoked after genTime for another reason was good when the token was made.
// With no usable data the status is unknown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "evidence/validation_material.hpp"
#include "tsa/trust_certificate.hpp"

namespace qeb {

enum class RevocationStatus { kGood, kRevoked, kUnknown };

// "good", "revoked", "unknown".
std::string_view revocation_status_text(RevocationStatus status);

// The name RFC 5280 section 5.3.1 gives a CRLReason code ("keyCompromise"); "reason N" for a code
// it does not define.
std::string crl_reason_name(int reason);

// When the chain's certificates must be valid: at the evaluation time, or at the token's genTime
// (for a token whose signer's certificates have expired since).
enum class ChainCheckTime { kEvaluationTime, kGenTime };

struct RevocationTimes {
  long long evaluation_seconds = 0;  // "now" or a chosen instant, seconds since 1970
  ChainCheckTime chain_check_time = ChainCheckTime::kEvaluationTime;
};

struct CertificateRevocation {
  std::string subject;  // RFC 2253
  RevocationStatus status = RevocationStatus::kUnknown;
  // What the deciding data says when it lists the certificate as revoked (the status may still be
  // good: revoked after genTime for a reason that leaves earlier tokens standing).
  std::optional<std::string> reason;       // crl_reason_name; absent when the data gives none
  std::optional<std::string> revoked_at;   // "YYYY-MM-DDThh:mm:ssZ"
  std::optional<std::string> decided_by;   // "ocsp" or "crl"; absent when the status is unknown
  std::optional<std::string> next_update;  // of the deciding data, when it has one
  // Data about this certificate that did not count, each "validation.<member>[i]: <why>".
  std::vector<std::string> refused;
};

struct RevocationJudgement {
  std::string gen_time;  // the token's genTime, "YYYY-MM-DDThh:mm:ssZ" (fraction dropped)
  // The signer first, then each issuer up to the one below the trust anchor.
  std::vector<CertificateRevocation> certificates;
  // revoked when any certificate is, else unknown when any is, else good.
  RevocationStatus verdict = RevocationStatus::kUnknown;
  // The earliest of the notAfter of every certificate of the chain (the trust anchor included)
  // and the nextUpdate of the data that decided each status ("YYYY-MM-DDThh:mm:ssZ").
  std::string valid_until;
  // Material that concerns no certificate of this chain, each "validation.<member>[i]: <why>".
  std::vector<std::string> ignored;
};

enum class RevocationFault {
  kMalformedToken,  // not a time-stamp token with exactly one signer and a readable genTime
  kSignerNotFound,  // neither the token nor the material holds the certificate it names
  kSignerMismatch,  // that certificate's key does not verify the token's signature
  kTrustRootUnreadable,
  kChainBroken,  // no chain to a trust root that holds at the chain check time
};

struct RevocationError {
  RevocationFault fault = RevocationFault::kMalformedToken;
  std::string detail;  // one line
};

// Judges the chain of `token`'s signer (a DER timeStampToken) from `material`. Never prints; the
// material's own decoding problems are listed in `ignored` rather than refused, so that a value
// built by hand is judged as read_validation_material would have kept it. An allocation or
// library failure throws InternalError.
Result<RevocationJudgement, RevocationError> judge_revocation(ByteView token,
                                                              const ValidationMaterial& material,
                                                              const TrustRoots& trust_roots,
                                                              const RevocationTimes& times);

}  // namespace qeb
