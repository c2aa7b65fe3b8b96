// Which time-stamping authorities an exchange asks, in which order, and how patiently.
#pragma once

#include <algorithm>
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
  // The time limit of each attempt's whole exchange with one TSA (connection, TLS, request and
  // reply); nothing: the build-time HttpLimits. See attempt_limits for how the other limits follow.
  std::optional<std::chrono::seconds> attempt_timeout;
};

// The libcurl limits of one attempt under `plan`: with an attempt timeout T, the whole attempt
// ends within T, and the connection and stall limits are each the smaller of their build-time
// value and T, so that neither can outlast the attempt. Without one, the build-time limits.
inline HttpLimits attempt_limits(const TsaPlan& plan, const HttpLimits& build_time) {
  HttpLimits limits = build_time;
  if (!plan.attempt_timeout) return limits;
  const long timeout_ms =
      static_cast<long>(std::chrono::milliseconds(*plan.attempt_timeout).count());
  limits.total_timeout_ms = timeout_ms;
  limits.connect_timeout_ms = std::min(build_time.connect_timeout_ms, timeout_ms);
  limits.stall_timeout_ms = std::min(build_time.stall_timeout_ms, timeout_ms);
  return limits;
}

// The time bound of the whole exchange, every TSA, retry and back-off included: the build-time
// bound, or with an attempt timeout longer than the build-time one, that bound lengthened by the
// difference, so that one attempt may use all of its time and the room left for retries and
// fallback stays what it is by default.
inline long exchange_bound_ms(const TsaPlan& plan, const HttpLimits& build_time) {
  const HttpLimits limits = attempt_limits(plan, build_time);
  return build_time.exchange_bound_ms +
         std::max(0L, limits.total_timeout_ms - build_time.total_timeout_ms);
}

// The build-time endpoint alone, unlabelled, without retries or hedging: the exchange as it is
// when the user chooses nothing.
inline TsaPlan build_time_plan(const Settings& settings) {
  TsaPlan plan;
  plan.endpoints.push_back(TsaEndpoint{settings.tsa_endpoint, settings.tsa_provider});
  return plan;
}

}  // namespace qeb
