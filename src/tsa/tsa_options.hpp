// The user's choice of time-stamping authorities and trust anchors, as the driver reads it from
// the command line and from environment variables of the same meaning:
//
//   --tsa <url>          QEB_PACK_TSA          the TSAs to ask, in order (the variable: URLs
//                                              separated by white space)
//   --tsa-ca-file <pem>  QEB_PACK_TSA_CA_FILE  the CA bundle for the TSAs' TLS servers
//   --tsa-root <pem>     QEB_PACK_TSA_ROOT     the trust anchors of tokens (the variable: paths
//                                              separated by ':')
//   --tsa-retries <n>    QEB_PACK_TSA_RETRIES  retries after a transient failure, 0 to 10
//   --tsa-hedge <ms>     QEB_PACK_TSA_HEDGE_MS ask the next TSA too after this long, 1 to 60000
//   --tsa-timeout <s>    QEB_PACK_TSA_TIMEOUT  each attempt's time limit in seconds, 1 to 600
//                                              (tsa/tsa_plan.hpp, attempt_limits)
//
// and, for the modes that take them (sealing, --seal-batch, --tsa-export), without variables:
//
//   --tsa-chain <pem>    untrusted intermediates for the token's check and for gathering
//   --ltv                gather the token's validation material (evidence/gathering.hpp)
//   --ltv-required       the same, and a token whose material is incomplete is a TSA failure
//
// An option overrides its variable; a variable that is empty counts as not set. --tsa and
// --tsa-root may be repeated; of the others the first occurrence counts, as with every valued
// option of the program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/settings.hpp"
#include "tsa/trust_certificate.hpp"
#include "tsa/tsa_plan.hpp"

namespace qeb {

inline constexpr unsigned kDefaultRetriesForChosenTsas = 2;
inline constexpr unsigned kMaxTsaRetries = 10;
inline constexpr unsigned kMinTsaHedgeMs = 1;
inline constexpr unsigned kMaxTsaHedgeMs = 60'000;
inline constexpr unsigned kMinTsaTimeoutSeconds = 1;
inline constexpr unsigned kMaxTsaTimeoutSeconds = 600;

struct TsaOptions {
  // The build-time plan unless TSAs were chosen; retries default to 2 when they were, else 0.
  TsaPlan plan;
  // The chosen trust anchors, as absolute paths; nothing: the certificate beside the program.
  std::optional<TrustRoots> trust_roots;
  // --tsa-chain: DER certificates, in the file's order.
  std::vector<Bytes> chain_certificates = {};
  bool ltv = false;           // --ltv or --ltv-required
  bool ltv_required = false;  // --ltv-required
};

// The anchors a token check uses: the chosen ones, else the certificate beside the program.
inline TrustRoots trust_roots_for(const TsaOptions& options, const Settings& settings) {
  if (options.trust_roots) return *options.trust_roots;
  return freetsa_root_path(settings);
}

}  // namespace qeb
