// Capturing a fresh token's long-term validation material while it is fetched (--ltv,
// --ltv-required): the check that the time-stamp client runs on each token that passed its own
// checks (TsaClientContext::accept_token), gathering the material with evidence/gathering.hpp.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "evidence/validation_material.hpp"
#include "tsa/trust_certificate.hpp"
#include "tsa/tsa_client.hpp"

namespace qeb {

struct LtvCapture {
  TrustRoots trust_roots;                 // the anchors the token was checked against
  std::vector<Bytes> chain_certificates;  // --tsa-chain
  bool required = false;                  // --ltv-required
  const WallClock& clock;                 // the time of gathering
  std::ostream& progress;                 // "[tsa] " lines
};

// The check for TsaClientContext::accept_token. For each token it gathers the material over the
// network and prints "[tsa] validation material: <n> certificates, <n> OCSP responses, <n> CRLs".
// Without `required` it always passes, keeps the material in `captured` (nothing when it holds no
// certificate and no revocation data) and prints one "[tsa] WARNING: validation material
// incomplete: <what is missing>" line per missing part. With `required`, a token with missing
// parts fails with "validation material incomplete: <part>; <part>..." and `captured` is left as
// it was. `captured` must outlive the returned function.
std::function<Status(const TsaResponse&)> ltv_token_check(
    const LtvCapture& capture, std::optional<ValidationMaterial>& captured);

// The source for TsaClientContext::fetch_intermediates with --ltv: the certificates that the
// caIssuers URLs of a token's certificates lead to (fetch_token_issuers), beside --tsa-chain, so
// that a token that does not carry its intermediate passes the check of sealing and is captured.
std::function<std::vector<Bytes>(ByteView token)> ltv_intermediate_fetch(const LtvCapture& capture);

}  // namespace qeb
