/*
 * Measures time-stamp exchanges one at a time and condenses them into figures and a verdict.
 * run_benchmark_once hashes a fresh root, has it stamped and checks the token against that root
 * and a tampered copy; BenchmarkTally::add then folds the run into counters and samples.
 * comparison_row reads a finished tally, and sorted_by_p95 ranks the resulting rows. A clock
 * before 1970 comes back as an error, while other failed exchanges are recorded inside the run as
 * data.
 */
#include "bench/benchmark.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "tsa/tsa_client.hpp"
#include "tsa/tsa_member.hpp"

namespace qeb {
namespace {

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

double percentile(const std::vector<double>& values, double p) {
  if (values.empty()) return 0.0;
  std::vector<double> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  // With 10 values, p = 50 gives index 5 (the sixth smallest) and p = 95 gives floor(9.5) = 9, the
  // largest. p = 100 would give 10, which the clamp brings back to 9.
  const double index = std::floor(p * static_cast<double>(sorted.size()) / 100.0);
  const std::size_t clamped = std::min(static_cast<std::size_t>(index), sorted.size() - 1);
  return sorted[clamped];
}

std::string tampered_root(const std::string& root_hex) {
  Bytes root = hex_decode(root_hex).value();
  // The length stays the same and the digest is sure to differ: a first byte of 0x3c becomes 0xc3.
  // The input must be valid, non-empty hex, which sha256_hex output is.
  root[0] = static_cast<std::uint8_t>(~root[0]);
  return hex_encode(root);
}

Result<BenchmarkRun> run_benchmark_once(std::uint64_t index,
                                        const BenchmarkEnvironment& environment) {
  const auto now = environment.clock.now();
  if (!now) return fail(std::string(kClockBeforeEpoch));
  // The index keeps the roots of two runs apart even when the clock reads the same for both.
  const std::string root_a =
      sha256_hex("juv-tsa-v5.3:" + std::to_string(index) + ":" + to_decimal(*now));

  BenchmarkRun run;
  const TsaClientContext client{environment.settings, environment.transport, environment.clock,
                                environment.progress, std::nullopt,          environment.plan};
  // Only the exchange is timed here, and only the positive check below.
  const auto request_start = std::chrono::steady_clock::now();
  const auto response = request_tsa_token(root_a, client);
  run.request_ms = elapsed_ms(request_start);
  if (!response) {
    // A clock failure inside the exchange ends the whole benchmark, just as the reading above
    // does; other failures are kept in the run, so the next run can still go ahead.
    if (response.error().clock_before_epoch) return fail(response.error().text);
    run.request_error = response.error().text;
    return run;
  }
  run.token_bytes = response->token.size();
  run.gen_time = response->gen_time;

  // Built between the two timers, so its cost is in neither figure. Both checks below use this
  // same member and differ only in the root.
  const Json tsa = tsa_member_obtained(*response, root_a, environment.settings);
  const auto verify_start = std::chrono::steady_clock::now();
  run.positive = verify_tsa_token(tsa, root_a, environment.token_check);
  run.verify_ms = elapsed_ms(verify_start);
  run.tamper = verify_tsa_token(tsa, tampered_root(root_a), environment.token_check);
  return run;
}

void BenchmarkTally::add(const BenchmarkRun& run) {
  // A failed request adds no sample, so the three vectors keep one entry per successful request
  // and the averages are not distorted by zeros.
  if (run.request_error) {
    ++request_fail;
    return;
  }
  request_ms.push_back(run.request_ms);
  ++request_success;
  token_sizes.push_back(run.token_bytes);
  last_gen_time = run.gen_time;
  verify_ms.push_back(run.verify_ms);
  if (run.positive.status == TsaVerifyStatus::kVerified) ++verify_success;
  // A tampered check that fails for some other reason raises neither counter. passed() still turns
  // false then, because tamper_rejected stays below request_success.
  if (run.tamper.code == TsaCode::kImprintMismatch) {
    ++tamper_rejected;
  } else if (run.tamper.status == TsaVerifyStatus::kVerified) {
    ++false_accept;
  }
}

bool BenchmarkTally::passed() const {
  return request_success > 0 && verify_success == request_success &&
         tamper_rejected == request_success && false_accept == 0;
}

TsaPlan single_tsa_plan(const TsaEndpoint& endpoint, const TsaPlan& chosen) {
  TsaPlan plan;
  plan.endpoints.push_back(endpoint);
  plan.tls_ca_file = chosen.tls_ca_file;
  plan.attempt_timeout = chosen.attempt_timeout;
  return plan;
}

TsaComparisonRow comparison_row(const TsaEndpoint& endpoint, std::uint64_t runs,
                                const BenchmarkTally& tally) {
  TsaComparisonRow row;
  row.endpoint = endpoint;
  row.runs = runs;
  row.request_avg_ms = mean(tally.request_ms);
  row.request_p50_ms = percentile(tally.request_ms, 50);
  row.request_p95_ms = percentile(tally.request_ms, 95);
  row.request_fail = tally.request_fail;
  row.passed = tally.passed();
  row.any_success = tally.request_success > 0;
  return row;
}

std::vector<TsaComparisonRow> sorted_by_p95(std::vector<TsaComparisonRow> rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const TsaComparisonRow& a, const TsaComparisonRow& b) {
                     if (a.any_success != b.any_success) return a.any_success;
                     // Two rows without a success compare as equal in both directions, which keeps
                     // the ordering valid and leaves them in the order given.
                     return a.any_success && a.request_p95_ms < b.request_p95_ms;
                   });
  return rows;
}

double mean(const std::vector<double>& values) {
  if (values.empty()) return 0.0;
  double sum = 0.0;
  for (const double value : values) sum += value;
  return sum / static_cast<double>(values.size());
}

double mean_token_bytes(const BenchmarkTally& tally) {
  if (tally.token_sizes.empty()) return 0.0;
  std::uint64_t total = 0;
  for (const std::uint64_t size : tally.token_sizes) total += size;
  return static_cast<double>(total) / static_cast<double>(tally.token_sizes.size());
}

}  // namespace qeb
