// --tsa-benchmark against the loopback TSA: header, run lines, report and verdict as printed.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "e2e/e2e_support.hpp"
#include "support/loopback_tsa.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackTsa;
using testing::RefusingPort;

const std::string kRule = std::string(60, '=') + "\n";

std::string labelled(const std::string& label, const std::string& value) {
  return label + std::string(34 - label.size(), ' ') + value + "\n";
}

std::string header(const std::string& runs, const std::string& endpoint) {
  return "\n" + kRule + " JUV / VANTORINE / TESSARIN \xe2\x80\x94 RFC3161 BINDING V5.3\n" + kRule +
         "\n" + labelled("runs", runs) + labelled("provider", "loopback-tsa") +
         labelled("endpoint", endpoint) +
         "\nPositive path:\nroot -> TSA -> token -> imprint == root\n"
         "\nNegative path:\ntoken(root A) + root B -> MUST reject\n\n";
}

struct Report {
  std::string request_success, request_fail, request_avg, request_p50, request_p95, request_p99,
      avg_token_bytes, verify_success, verify_avg, verify_p50, verify_p95, tamper_rejected,
      false_accept, last_gen_time, verdict;
};

std::string report_text(const Report& r) {
  return "\n" + kRule + " RFC3161 EXTERNAL REQUEST\n" + kRule + "\n" +
         labelled("request_success", r.request_success) + labelled("request_fail", r.request_fail) +
         labelled("request_avg_ms", r.request_avg) + labelled("request_p50_ms", r.request_p50) +
         labelled("request_p95_ms", r.request_p95) + labelled("request_p99_ms", r.request_p99) +
         labelled("avg_token_bytes", r.avg_token_bytes) + "\n" + kRule +
         " LOCAL TOKEN BINDING VERIFY\n" + kRule + "\n" +
         labelled("verify_success", r.verify_success) + labelled("verify_avg_ms", r.verify_avg) +
         labelled("verify_p50_ms", r.verify_p50) + labelled("verify_p95_ms", r.verify_p95) +
         labelled("tamper_rejected", r.tamper_rejected) + labelled("false_accept", r.false_accept) +
         labelled("last_gen_time", r.last_gen_time) + "\n" + kRule + "\n" +
         "RFC3161_BINDING_V5_3=" + r.verdict + "\n";
}

// Value of a labelled line in `text`.
std::string value_of(const std::string& text, const std::string& label) {
  const std::string start = "\n" + label + std::string(34 - label.size(), ' ');
  const auto at = text.find(start);
  if (at == std::string::npos) return "<missing " + label + ">";
  const auto from = at + start.size();
  return text.substr(from, text.find('\n', from) - from);
}

TEST(LoopbackBenchmark, TwoRunsVerifyAndRejectTheirTamperedRoots) {
  LoopbackTsa tsa(0, QEB_TEST_E2E_DIR "/pki");
  TempDir scratch;
  ProcessOptions options = with_tsa_endpoint(tsa.endpoint());
  options.environment["TMPDIR"] = scratch.path().string();
  const ProcessResult result = run_in(scratch.path(), QEB_TEST_LOOPBACK_PROGRAM,
                                      {"--tsa-benchmark", "2", "ignored"}, options);
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  const std::string& out = result.standard_output;
  ASSERT_EQ(out.rfind(header("2", tsa.endpoint()), 0), 0u) << out;

  const std::regex run_line(
      "run   ([12])/2   request_ms=(\\d+\\.\\d{3}) verify_ms=(\\d+\\.\\d{6}) token_bytes=(\\d+) "
      "positive=VERIFIED \\| code: TSA_CRYPTO_VERIFIED \\| provider: loopback-tsa \\| time: "
      "(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ) tamper=INVALID \\| code: TSA_IMPRINT_MISMATCH");
  const auto all = lines(out.substr(header("2", tsa.endpoint()).size()));
  ASSERT_GE(all.size(), 2u);
  std::vector<std::smatch> runs(2);
  for (std::size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(std::regex_match(all[i], runs[i], run_line)) << all[i];
    EXPECT_EQ(runs[i][1], std::to_string(i + 1));
  }

  // With two values every percentile is the larger one.
  const auto larger = [](const std::string& a, const std::string& b) {
    return std::stod(a) >= std::stod(b) ? a : b;
  };
  const std::string request_max = larger(runs[0][2], runs[1][2]);
  const std::string verify_max = larger(runs[0][3], runs[1][3]);
  char token_mean[32];
  std::snprintf(token_mean, sizeof token_mean, "%.1f",
                (std::stod(runs[0][4]) + std::stod(runs[1][4])) / 2);

  const std::string body = out.substr(header("2", tsa.endpoint()).size());
  const std::string report = body.substr(body.find("\n\n" + kRule) + 1);
  Report expected{"2/2",       "0",         value_of(report, "request_avg_ms"),
                  request_max, request_max, request_max,
                  token_mean,  "2/2",       value_of(report, "verify_avg_ms"),
                  verify_max,  verify_max,  "2/2",
                  "0",         runs[1][5],  "PASS"};
  EXPECT_EQ(report, report_text(expected));
  EXPECT_TRUE(std::regex_match(expected.request_avg, std::regex("\\d+\\.\\d{3}")));
  EXPECT_TRUE(std::regex_match(expected.verify_avg, std::regex("\\d+\\.\\d{6}")));
  const double request_mean = (std::stod(runs[0][2]) + std::stod(runs[1][2])) / 2;
  EXPECT_NEAR(std::stod(expected.request_avg), request_mean, 0.0011);

  // Each run's exchange prints its three progress lines on standard error.
  EXPECT_EQ(lines(result.standard_error).size(), 6u) << result.standard_error;
  EXPECT_TRUE(scratch_leftovers(scratch.path()).empty());
}

TEST(LoopbackBenchmark, ZeroRunsIsAFail) {
  TempDir directory;
  const RefusingPort refusing;
  const ProcessResult result =
      run_in(directory.path(), QEB_TEST_LOOPBACK_PROGRAM, {"--tsa-benchmark", "0"},
             with_tsa_endpoint(refusing.endpoint()));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "");
  const Report expected{"0/0",      "0",        "0.000",    "0.000", "0.000", "0.000", "0.0", "0/0",
                        "0.000000", "0.000000", "0.000000", "0/0",   "0",     "",      "FAIL"};
  EXPECT_EQ(result.standard_output, header("0", refusing.endpoint()) + report_text(expected));
}

TEST(LoopbackBenchmark, UnreachableTsaFailsEveryRun) {
  TempDir directory;
  const RefusingPort refusing;  // no server is listening
  const ProcessResult result =
      run_in(directory.path(), QEB_TEST_LOOPBACK_PROGRAM, {"--tsa-benchmark", "+2"},
             with_tsa_endpoint(refusing.endpoint()));
  EXPECT_EQ(result.exit_status, 1);
  const std::string& out = result.standard_output;
  ASSERT_EQ(out.rfind(header("2", refusing.endpoint()), 0), 0u) << out;
  const auto all = lines(out.substr(header("2", refusing.endpoint()).size()));
  ASSERT_GE(all.size(), 2u);
  EXPECT_TRUE(std::regex_match(all[0], std::regex("run   1/2   FAIL HTTP: .+"))) << all[0];
  EXPECT_TRUE(std::regex_match(all[1], std::regex("run   2/2   FAIL HTTP: .+"))) << all[1];
  const Report expected{"0/2",      "2",        "0.000",    "0.000", "0.000", "0.000", "0.0", "0/0",
                        "0.000000", "0.000000", "0.000000", "0/0",   "0",     "",      "FAIL"};
  EXPECT_EQ(out.substr(out.find("\n\n" + kRule) + 1), report_text(expected));
}

}  // namespace
}  // namespace qeb::e2e
