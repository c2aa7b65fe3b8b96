// The measurements of the time-stamp benchmark: one run (a fresh root stamped, its token checked
// against that root and against a tampered one), the tally of all runs and their statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/settings.hpp"
#include "tsa/https_transport.hpp"
#include "tsa/token_verify.hpp"
#include "tsa/tsa_plan.hpp"

namespace qeb {

inline constexpr std::uint64_t kDefaultBenchmarkRuns = 10;

// The element at index floor(p * n / 100), clamped to n - 1, of the sorted values; 0.0 when empty.
double percentile(const std::vector<double>& values, double p);

// Root B of a run: root A with every bit of its first byte inverted.
std::string tampered_root(const std::string& root_hex);

struct BenchmarkRun {
  std::optional<std::string> request_error;  // the exchange failed: nothing else is set
  double request_ms = 0;
  double verify_ms = 0;
  std::uint64_t token_bytes = 0;
  std::string gen_time;
  TsaVerifyResult positive;
  TsaVerifyResult tamper;
};

// What a run needs from outside.
struct BenchmarkEnvironment {
  const Settings& settings;
  HttpsTransport& transport;
  const WallClock& clock;
  std::ostream& progress;  // the exchange's "[tsa] " lines
  const TokenCheckEnvironment& token_check;
  // The TSA under measurement; nullptr: the build-time one. Each run makes one request to its
  // first endpoint, whatever retries or hedging the plan allows.
  const TsaPlan* plan = nullptr;
};

// The plan that measures `endpoint` alone: one request per run, no retry, no hedging, reasons
// without the URL (the report's header names it), and the chosen TLS trust and time limit.
TsaPlan single_tsa_plan(const TsaEndpoint& endpoint, const TsaPlan& chosen);

// Run `index` (from 0): its root, the timed exchange, the timed positive check and the untimed
// tamper check. The error is the one thing that stops the benchmark: a wall clock before 1970.
Result<BenchmarkRun> run_benchmark_once(std::uint64_t index,
                                        const BenchmarkEnvironment& environment);

struct BenchmarkTally {
  std::vector<double> request_ms;
  std::vector<double> verify_ms;
  std::vector<std::uint64_t> token_sizes;
  std::uint64_t request_success = 0;
  std::uint64_t request_fail = 0;
  std::uint64_t verify_success = 0;
  std::uint64_t tamper_rejected = 0;
  std::uint64_t false_accept = 0;
  std::string last_gen_time;

  void add(const BenchmarkRun& run);
  // At least one request succeeded, and every successful run verified and rejected its tamper.
  bool passed() const;
};

// One TSA's line of the comparison of several: its endpoint and its tally.
struct TsaComparisonRow {
  TsaEndpoint endpoint;
  std::uint64_t runs = 0;
  double request_avg_ms = 0;
  double request_p50_ms = 0;
  double request_p95_ms = 0;
  std::uint64_t request_fail = 0;
  bool passed = false;
  bool any_success = false;
};

TsaComparisonRow comparison_row(const TsaEndpoint& endpoint, std::uint64_t runs,
                                const BenchmarkTally& tally);

// The rows by request p95 from fastest; TSAs without a successful request (whose percentiles say
// nothing) last; equal ones in the order given.
std::vector<TsaComparisonRow> sorted_by_p95(std::vector<TsaComparisonRow> rows);

// The mean of the values in list order; 0.0 when empty.
double mean(const std::vector<double>& values);
// The mean token size: the sizes summed as integers, then divided; 0.0 when empty.
double mean_token_bytes(const BenchmarkTally& tally);

}  // namespace qeb
