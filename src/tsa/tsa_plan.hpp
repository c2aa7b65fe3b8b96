// Which time-stamping authorities an exchange asks, in which order, and how patiently.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/settings.hpp"

namespace qeb {

struct TsaEndpoint {
  std::string url;       // http:// or https://, where requests are posted and what packs record
  std::string provider;  // the label packs record and reports print
};

struct TsaPlan {
  std::vector<TsaEndpoint> endpoints;  // tried in this order
  // The user chose the endpoints: progress lines, warnings and the final error name the TSA
  // they are about. Without it they read as they always have for the one build-time TSA.
  bool labelled = false;
  // Further attempts at one TSA after a transient failure (connection refused or reset, a time
  // limit, HTTP 429 or 5xx), each with a fresh request.
  unsigned retries = 0;
  // Ask the next TSA as well when no token has come this long after the latest was asked.
  std::optional<std::chrono::milliseconds> hedge;
  // The CA bundle that authenticates the TSAs' TLS servers; empty: the build-time one.
  std::string tls_ca_file;
};

// The build-time endpoint alone, unlabelled, without retries or hedging: the exchange as it is
// when the user chooses nothing.
inline TsaPlan build_time_plan(const Settings& settings) {
  TsaPlan plan;
  plan.endpoints.push_back(TsaEndpoint{settings.tsa_endpoint, settings.tsa_provider});
  return plan;
}

}  // namespace qeb
