// The time-stamping options of a command line (tsa/tsa_options.hpp lists them with their
// environment variables) turned into the TSA plan and the trust anchors of a run.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/settings.hpp"
#include "driver/command_line.hpp"
#include "tsa/tsa_options.hpp"

namespace qeb {

enum class TsaOptionScope {
  kTrustRoots,  // --verify, --verify-member: only --tsa-root and QEB_PACK_TSA_ROOT are read
  kExchange,    // sealing, --seal-batch, --tsa-export and --tsa-benchmark: all of them
};

// Reads the options of `scope` and their variables, checking every value before any work: a
// URL must be http:// or https:// with a host and without user name or password, a file must be
// readable and hold a PEM certificate, a number must be in its range. An option given last
// without its value is an error here, unlike the program's other valued options. The error is
// the usage diagnostic, one line naming the option or variable and what it wants, for example
// "--tsa-retries wants a whole number from 0 to 10, got 'many'".
Result<TsaOptions> read_tsa_options(const ParsedCommandLine& command, const Settings& settings,
                                    TsaOptionScope scope);

// The decoding of the --tsa-root files' certificates, left by read_tsa_options_deferring_decoding
// until first_failure() is asked, so that work which needs no libcrypto can begin first. Each
// file's text is read at once; only the decoding waits.
class DeferredRootChecks {
 public:
  // The diagnostic read_tsa_options gives for the first file whose text holds no certificate
  // that decodes; nothing when every one does. Decodes once; later calls give the same.
  const std::optional<std::string>& first_failure();

  struct Pending {
    std::string diagnostic_prefix;  // "<name> wants ..., got '<value>'", for ": <why>"
    std::string text;
  };
  void add(Pending pending) { pending_.push_back(std::move(pending)); }

 private:
  std::vector<Pending> pending_;
  std::optional<std::string> failure_;
};

// read_tsa_options with the certificates of the --tsa-root files decoded later, by `deferred`.
// The diagnostics and their order are those of read_tsa_options, as long as the caller asks
// `deferred.first_failure()` before it reports any other error or starts any work with a lasting
// effect: an error found here after a file whose decoding waits is given only when that file's
// decodes.
Result<TsaOptions> read_tsa_options_deferring_decoding(const ParsedCommandLine& command,
                                                       const Settings& settings,
                                                       TsaOptionScope scope,
                                                       DeferredRootChecks& deferred);

// The options of a sealing run (one file or a batch): read as read_tsa_options reads them for an
// exchange when it is `time_stamped`, else none of them are read and the build-time plan stands.
Result<TsaOptions> sealing_tsa_options(const ParsedCommandLine& command, const Settings& settings,
                                       bool time_stamped);

}  // namespace qeb
