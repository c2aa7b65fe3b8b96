// --tsa-benchmark through the program against the loopback TSA: its whole standard output is the
// golden report of tests/bench/golden/ with what a real TSA makes differ from run to run masked
// (elapsed times, token sizes, generation times), and those values agree with each other.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "e2e/e2e_support.hpp"
#include "support/golden_report.hpp"
#include "support/loopback_tsa.hpp"

namespace qeb::e2e {
namespace {

using testing::golden_report;
using testing::LoopbackTsa;
using testing::mask_report;
using testing::MaskedReport;
using testing::RefusingPort;

TEST(LoopbackBenchmark, ThreeRunsVerifyAndRejectTheirTamperedRoots) {
  LoopbackTsa tsa(0, QEB_TEST_E2E_DIR "/pki");
  TempDir scratch;
  ProcessOptions options = with_tsa_endpoint(tsa.endpoint());
  options.environment["TMPDIR"] = scratch.path().string();
  const ProcessResult result =
      run_in(scratch.path(), QEB_TEST_PROGRAM, {"--tsa-benchmark", "3", "ignored"}, options);
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;

  std::set<std::string> fields = testing::kElapsedTimes;
  fields.insert(testing::kTokenValues.begin(), testing::kTokenValues.end());
  const MaskedReport masked = mask_report(result.standard_output, fields);
  EXPECT_EQ(masked.text, golden_report("report_3_runs.txt",
                                       {{"provider", "localhost"}, {"endpoint", tsa.endpoint()}}));
  testing::expect_statistics_of_the_runs(masked);
  testing::expect_token_values_of_the_runs(masked, result.standard_error);

  // Each run's exchange prints its three progress lines on standard error.
  EXPECT_EQ(lines(result.standard_error).size(), 9u) << result.standard_error;
  EXPECT_TRUE(scratch_leftovers(scratch.path()).empty());
}

TEST(LoopbackBenchmark, ZeroRunsIsAFail) {
  TempDir directory;
  const RefusingPort refusing;
  const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, {"--tsa-benchmark", "0"},
                                      with_tsa_endpoint(refusing.endpoint()));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(result.standard_output,
            golden_report("report_0_runs.txt",
                          {{"provider", "127.0.0.1"}, {"endpoint", refusing.endpoint()}}));
}

// libcurl words the refused connection; the report shows it after "FAIL HTTP: " on every run.
TEST(LoopbackBenchmark, UnreachableTsaFailsEveryRun) {
  TempDir directory;
  const RefusingPort refusing;  // no server is listening
  const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, {"--tsa-benchmark", "+3"},
                                      with_tsa_endpoint(refusing.endpoint()));
  EXPECT_EQ(result.exit_status, 1);
  const MaskedReport masked = mask_report(result.standard_output, {"error"});
  EXPECT_EQ(masked.text,
            golden_report("report_3_failed_runs.txt",
                          {{"provider", "127.0.0.1"}, {"endpoint", refusing.endpoint()}}));
  const auto errors = masked.values.find("error");
  ASSERT_NE(errors, masked.values.end());
  ASSERT_EQ(errors->second.size(), 3u);
  for (const std::string& error : errors->second) {
    EXPECT_TRUE(std::regex_match(error, std::regex("HTTP: .+"))) << error;
  }
}

}  // namespace
}  // namespace qeb::e2e
