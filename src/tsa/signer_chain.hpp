// The certificate chain of a time-stamp token's signer, built and checked in process as
// `openssl ts -verify` builds it: the signer certificate named by the token's SignerInfo, the
// certificates the token carries as untrusted intermediates, the trust roots as the only trust
// anchors, and the time-stamp signing purpose (RFC 3161 section 2.3, RFC 5280 section 6).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "tsa/trust_certificate.hpp"

namespace qeb {

struct SignerChainCheck {
  // Every X509_V_ERR_* code met while checking the chain, in the order met; empty when the chain
  // holds. The check goes on after each error, so that one error never hides another.
  std::vector<int> errors;
  // When the chain holds: the earliest notAfter among its certificates, trust anchor included
  // ("YYYY-MM-DDThh:mm:ssZ").
  std::optional<std::string> earliest_expiry;

  bool holds() const { return errors.empty(); }
  // True when the chain fails only because certificates of it have expired.
  bool only_expired() const;
};

// Checks the chain of `token`'s signer as of `at_seconds` (seconds since 1970). Fails, with one
// line, when the token is not a SignedData, does not name exactly one signer among the
// certificates it carries, or a trust root file cannot be loaded. An allocation failure throws
// InternalError.
// `untrusted` (DER certificates) joins the token's own certificates as candidate intermediates.
Result<SignerChainCheck> check_signer_chain(ByteView token, const TrustRoots& trust_roots,
                                            long long at_seconds,
                                            const std::vector<Bytes>& untrusted = {});

}  // namespace qeb
