// The user's choice of time-stamping authorities and trust anchors, from the command line and
// from environment variables of the same meaning:
//
//   --tsa <url>          QEB_PACK_TSA          the TSAs to ask, in order (the variable: URLs
//                                              separated by white space)
//   --tsa-ca-file <pem>  QEB_PACK_TSA_CA_FILE  the CA bundle for the TSAs' TLS servers
//   --tsa-root <pem>     QEB_PACK_TSA_ROOT     the trust anchors of tokens (the variable: paths
//                                              separated by ':')
//   --tsa-retries <n>    QEB_PACK_TSA_RETRIES  retries after a transient failure, 0 to 10
//   --tsa-hedge <ms>     QEB_PACK_TSA_HEDGE_MS ask the next TSA too after this long, 1 to 60000
//
// An option overrides its variable; a variable that is empty counts as not set. --tsa and
// --tsa-root may be repeated; of the others the first occurrence counts, as with every valued
// option of the program.
#pragma once

#include <optional>
#include <string>

#include "base/arguments.hpp"
#include "base/environment.hpp"
#include "base/result.hpp"
#include "base/settings.hpp"
#include "tsa/trust_certificate.hpp"
#include "tsa/tsa_plan.hpp"

namespace qeb {

inline constexpr unsigned kDefaultRetriesForChosenTsas = 2;
inline constexpr unsigned kMaxTsaRetries = 10;
inline constexpr long kMinTsaHedgeMs = 1;
inline constexpr long kMaxTsaHedgeMs = 60'000;

struct TsaOptions {
  // The build-time plan unless TSAs were chosen; retries default to 2 when they were, else 0.
  TsaPlan plan;
  // The chosen trust anchors, as absolute paths; nothing: the certificate beside the program.
  std::optional<TrustRoots> trust_roots;
};

enum class TsaOptionScope {
  kTrustRoots,  // --verify: only --tsa-root and QEB_PACK_TSA_ROOT are read
  kExchange,    // sealing, --tsa-export and --tsa-benchmark: all of them
};

// Reads the options of `scope` and their variables, checking every value before any work: a
// URL must be http:// or https:// with a host and without user name or password, a file must be
// readable and hold a PEM certificate, a number must be in its range. The error is the usage
// diagnostic, one line naming the option or variable and what it wants, for example
// "--tsa-retries wants a whole number from 0 to 10, got 'many'".
Result<TsaOptions> read_tsa_options(const Arguments& arguments, const Settings& settings,
                                    const EnvironmentLookup& environment, TsaOptionScope scope);

// The options of a sealing run (one file or a batch): read as read_tsa_options reads them for an
// exchange when it is `time_stamped`, else none of them are read and the build-time plan stands.
Result<TsaOptions> sealing_tsa_options(const Arguments& arguments, const Settings& settings,
                                       bool time_stamped);

// The anchors a token check uses: the chosen ones, else the certificate beside the program.
TrustRoots trust_roots_for(const TsaOptions& options, const Settings& settings);

}  // namespace qeb
