// Gathering the long-term validation material of a time-stamp token (evidence/
// validation_material.hpp): the certificates of its signer's chain below a trust root, and for each
// of them the revocation data that shows its status once the token exists.
//
// The chain is built from the token's own certificates, then the certificates a user brings
// (a PEM file), then, over the network, each certificate's AIA caIssuers URL (RFC 5280 section
// 4.2.2.1). For every certificate below the trust root the revocation data is, in order: the
// files a user brings that concern it (an OCSP response, RFC 6960; a CRL, RFC 5280 section 5);
// else, over the network, an OCSP response from its AIA OCSP URL; else the CRL of its CRL
// distribution point. Network fetches use HTTP or HTTPS only, with the TSA exchange's bounds on
// waits, sizes and redirects. What is kept is what judge_revocation (evidence/revocation.hpp) can
// use for this token.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "evidence/validation_material.hpp"
#include "tsa/https_transport.hpp"
#include "tsa/trust_certificate.hpp"

namespace qeb {

// Where gathering may look.
struct GatheringSources {
  std::vector<Bytes> extra_certificates;  // DER certificates, untrusted intermediates (--tsa-chain)
  std::vector<Bytes> crl_files;           // DER CRLs a user brings (--crl)
  std::vector<Bytes> ocsp_files;          // DER OCSPResponses a user brings (--ocsp)
  bool use_network = true;                // fetch caIssuers, OCSP and CRLs over HTTP(S)
  long timeout_seconds = 30;              // the whole of each fetch
};

struct GatheredMaterial {
  ValidationMaterial material;  // gathered_at: the time of gathering
  // What is missing for a complete judgement, one line each ("no revocation data for
  // CN=...: <why>", "no issuer for CN=...: <why>"). Empty when every certificate below the
  // root has usable revocation data.
  std::vector<std::string> missing;
  // Data a user brought that is not material of this token's chain (about no certificate of it,
  // not signed by the issuer or its delegated responder, or a --tsa-chain certificate outside the
  // chain found), one line each ("--crl <index>: <why>", the index counting the files of its kind
  // from 1): a caller that was given files refuses the run when this is not empty.
  std::vector<std::string> refused;
};

// The certificates that the AIA caIssuers URLs (RFC 5280 section 4.2.2.1) lead to from `token`'s
// signer upwards, fetched over the network, for as long as neither the token's certificates nor
// `known` (DER) hold the next issuer and until a self-issued certificate: candidate intermediates
// for checking a fresh token that does not carry them. Each fetch within `timeout_seconds`, HTTP
// and HTTPS only; what cannot be fetched ends the walk. Never fails; DER certificates, in order.
std::vector<Bytes> fetch_token_issuers(ByteView token, const std::vector<Bytes>& known,
                                       long timeout_seconds);

// Gathers the material of `token` (a DER timeStampToken) as of `now_seconds` (seconds since 1970).
// Fails only when the token cannot be read or the trust roots cannot be read; everything else that
// cannot be found goes to `missing`. An allocation or library failure throws InternalError.
Result<GatheredMaterial> gather_validation_material(ByteView token, const TrustRoots& trust_roots,
                                                    const GatheringSources& sources,
                                                    long long now_seconds);

// As above, with the fetches made through `transport` (each a GET for a CRL or a CA certificate,
// a POST of an OCSPRequest, RFC 6960 appendix A.1), whose body limit should be
// kMaxValidationEntryBytes; the one above makes its own libcurl transport so. Revocation data is
// judged as of `now_seconds` plus kGatheringClockSkewSeconds: a responder whose clock runs a little
// ahead of this machine's still counts.
Result<GatheredMaterial> gather_validation_material(ByteView token, const TrustRoots& trust_roots,
                                                    const GatheringSources& sources,
                                                    long long now_seconds,
                                                    HttpsTransport& transport);

inline constexpr long long kGatheringClockSkewSeconds = 300;

}  // namespace qeb
