/*
 * Runs the TSA benchmark mode in process and checks its exit status, its report on standard output
 * and its progress lines on standard error. Two table tests first check the run-count parser and
 * the percentile function on their own. In the mode tests the arguments go through
 * run_benchmark(), and the captured text is compared with golden reports, after masking whatever
 * differs from run to run. What varies between tests is mainly the transport: one that fails, one
 * that signs with a still clock, one that records requests, or a real client talking to a loopback
 * server. The loopback tests share that server but each has its own project directory and trust
 * file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "bench/benchmark.hpp"
#include "driver/command_line.hpp"
#include "support/blocking_transport.hpp"
#include "support/golden_report.hpp"
#include "support/loopback_tsa.hpp"
#include "support/mode_run.hpp"
#include "support/temp_dir.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/token_verify.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

// The final 1 makes lost precision visible: a double cannot hold this value, so a root built from
// a rounded clock reading would hash differently.
constexpr EpochNanos kNow = 1'765'000'000'000'000'001;
// The same instant as kNow in whole seconds, used as the TSA's clock so that the time in its
// tokens is known beforehand.
constexpr long kNowSeconds = 1'765'000'000;  // 2025-12-06T05:46:40Z

// The newline that ends the text adds no empty element, so the size is the number of printed lines
// and back() is the last of them. Empty text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The host is under .invalid, a domain reserved never to resolve, so no real server answers to
// this endpoint. A test that needs a trust certificate has to set one itself, because the project
// directory does not exist.
Settings fake_settings() {
  Settings settings;
  settings.tsa_endpoint = "https://tsa.invalid/tsr";
  settings.tsa_provider = "bench-provider";
  settings.project_dir = "/nonexistent/project";
  return settings;
}

// The golden file's placeholders for the settings of fake_settings().
std::map<std::string, std::string> fake_settings_values() {
  // These repeat the strings of fake_settings(); change both together, or the golden comparisons
  // fail.
  return {{"provider", "bench-provider"}, {"endpoint", "https://tsa.invalid/tsr"}};
}

// The header of a golden report: everything before the first run line.
std::string golden_header(const std::string& name,
                          const std::map<std::string, std::string>& values) {
  const std::string report = testing::golden_report(name, values);
  // The header ends with this line and the blank line after it. The golden file must keep it word
  // for word, since the cut is placed by finding it and adding its length.
  const std::string end = "token(root A) + root B -> MUST reject\n\n";
  return report.substr(0, report.find(end) + end.size());
}

// What one run of the mode left behind: its exit status and the two streams kept apart, so a test
// can show that progress lines do not leak into the report.
struct BenchOutput {
  int status;
  std::string out;
  std::string err;
};

// Goes through the general mode entry with the whole argument list, program name included, so the
// choice of mode and the reading of the run count are tested along with the benchmark.
BenchOutput run_benchmark(const ArgumentList& arguments, const Settings& settings,
                          const WallClock& clock, HttpsTransport& transport) {
  std::ostringstream out, err;
  ModeIo io{out, err};
  const int status = testing::run_mode(arguments, io, {&settings, &clock, &transport, {}, "."});
  return BenchOutput{status, out.str(), err.str()};
}

struct RunCountCase {
  const char* text;
  // nullopt means the text must be refused, which differs from an accepted 0.
  std::optional<std::uint64_t> count;
};

// The long numbers sit around the 64-bit limit. After the digits 1844674407370955161, times ten
// gives 18446744073709551610: a last digit of 5 reaches the maximum, while 6 overflows in the
// addition. 18446744073709551620 already overflows in the multiplication. The zero-padded maximum
// must pass, so a refusal has to go by value and not by length.
TEST(ParseRunCount, AcceptsPlainUnsignedDecimalsThatFit) {
  const RunCountCase cases[] = {
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-3", std::nullopt},
      {"-0", std::nullopt},
      {"abc", std::nullopt},
      {"7a", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"\xD9\xA3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
      {"25", 25},
      {"+25", 25},
      {"+7", 7},
      {"007", 7},
      {"+007", 7},
      {"0", 0},
      {"+0", 0},
      {"99999999999999999999", std::nullopt},       // 20 nines
      {"9999999999999999999999999", std::nullopt},  // 25 nines
      {"18446744073709551615", UINT64_MAX},
      {"000000000018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551620", std::nullopt},
      {"1844674407370955161", 1844674407370955161u},
  };
  for (const RunCountCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The third argument allows one leading plus sign, which is why "+7" is accepted while "++5"
    // is not.
    EXPECT_EQ(whole_number(c.text, {0, UINT64_MAX}, true), c.count);
  }
}

struct PercentileCase {
  const char* name;
  std::vector<double> values;
  double p;
  double expected;
};

// The expected values follow the index floor(n * p / 100) into the sorted values, capped at n - 1.
// Ten values at p95 give 9.5, so index 9, the largest; three values at p50 give 1.5, so index 1,
// the middle one. At p100 the index would be 10 and is capped to 9. An empty list gives 0.0.
TEST(Percentile, SortedElementAtTheFlooredIndex) {
  const std::vector<double> ten = {7, 3, 10, 1, 9, 2, 8, 4, 6, 5};
  const PercentileCase cases[] = {
      {"5,1,3 p50", {5, 1, 3}, 50, 3},
      {"5,1,3 p95", {5, 1, 3}, 95, 5},
      {"5,1,3 p99", {5, 1, 3}, 99, 5},
      {"ten p50 is the 6th smallest", ten, 50, 6},
      {"ten p95 is the largest", ten, 95, 10},
      {"ten p99 is the largest", ten, 99, 10},
      {"ten p0 is the smallest", ten, 0, 1},
      {"ten p100 clamps to the largest", ten, 100, 10},
      {"ten p9.9 floors to index 0", ten, 9.9, 1},
      {"ten p10 is index 1", ten, 10, 2},
      {"one value p50", {4.25}, 50, 4.25},
      {"one value p99", {4.25}, 99, 4.25},
      {"two values p50 is the larger", {2.5, 1.5}, 50, 2.5},
      {"duplicates", {2, 1, 2}, 50, 2},
      {"empty p50", {}, 50, 0.0},
      {"empty p99", {}, 99, 0.0},
  };
  for (const PercentileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Exact comparison of doubles is right here, because the result is one of the inputs or 0.0
    // and is never interpolated.
    EXPECT_EQ(percentile(c.values, c.p), c.expected);
  }
  // The input is left as it was.
  // The copy is the point: it is what the call gets, compared with the original after it.
  std::vector<double> copy = ten;  // NOLINT(performance-unnecessary-copy-initialization)
  (void)percentile(copy, 50);
  // The values of `ten` are out of order, so a sort in place would show here.
  EXPECT_EQ(copy, ten);
}

TEST(BenchmarkMode, ZeroRunsPrintsHeaderAndEmptyReportAndFails) {
  const Settings settings = fake_settings();
  testing::ScriptedTransport transport(testing::client_failure("unused"));
  testing::FixedClock clock(kNow);
  const BenchOutput run =
      run_benchmark({"qeb_pack_v5", "--tsa-benchmark", "0"}, settings, clock, transport);
  // With no runs no token has been shown to hold, so an empty benchmark must not count as a pass.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, testing::golden_report("report_0_runs.txt", fake_settings_values()));
  EXPECT_EQ(run.err, "");
  // The transport's scripted answer is there only because it needs one; asking for it would mean
  // that a run took place.
  EXPECT_EQ(transport.calls, 0);
}

TEST(BenchmarkMode, EveryRunFailsWhenTheTsaIsDown) {
  const Settings settings = fake_settings();
  testing::ScriptedTransport transport(
      testing::client_failure("Failed to connect to tsa.invalid port 443: Connection refused"));
  testing::FixedClock clock(kNow);
  const BenchOutput run =
      run_benchmark({"qeb_pack_v5", "--tsa-benchmark", "3"}, settings, clock, transport);
  EXPECT_EQ(run.status, 1);
  auto values = fake_settings_values();
  // The report puts "HTTP: " before the transport's own message, so the expected text is not the
  // string given to the transport above.
  values["error"] = "HTTP: Failed to connect to tsa.invalid port 443: Connection refused";
  EXPECT_EQ(run.out, testing::golden_report("report_3_failed_runs.txt", values));
  // One failed request does not end the benchmark: the remaining runs are still tried.
  EXPECT_EQ(transport.calls, 3);
  // Only the exchange's own progress lines go to standard error.
  const auto err_lines = lines_of(run.err);
  ASSERT_EQ(err_lines.size(), 3u) << run.err;
  for (const std::string& line : err_lines) {
    // The size varies because DER writes an integer in as few bytes as it needs, so a random nonce
    // does not always take the same room.
    EXPECT_TRUE(
        std::regex_match(line, std::regex(R"(\[tsa\] sending request \((6[2-9]|70) bytes\))")))
        << line;
  }
}

// Three runs against a TSA whose clock stands still, checked by the real openssl against the test
// PKI: every value of the report but the elapsed times is known beforehand, so the output is the
// golden report with only the times masked, and the statistics agree with the run lines.
TEST(BenchmarkMode, ThreeVerifiedRunsPrintTheGoldenReport) {
  testing::TempDir pki;
  testing::make_test_pki(pki.path());
  Settings settings = fake_settings();
  // Set explicitly, since the project directory of fake_settings() holds no root to verify
  // against.
  settings.trust_certificate = pki / "tsa-root.pem";
  testing::StillClockTsaTransport transport(testing::pki_signer(pki.path()), kNowSeconds);
  testing::FixedClock clock(kNow);
  const BenchOutput run =
      run_benchmark({"qeb_pack_v5", "--tsa-benchmark", "3"}, settings, clock, transport);
  EXPECT_EQ(run.status, 0) << run.out;
  // Must stop the test on failure, because the next line reads the first token.
  ASSERT_EQ(transport.tokens.size(), 3u);
  const std::string token_bytes = std::to_string(transport.tokens[0].size());

  const testing::MaskedReport masked = testing::mask_report(run.out, testing::kElapsedTimes);
  auto values = fake_settings_values();
  values["token_bytes"] = token_bytes;
  // The average equals the size of the first token only while all three have the same length,
  // which the fixed signing time helps to keep.
  values["avg_token_bytes"] = token_bytes + ".0";
  values["gen_time"] = "2025-12-06T05:46:40Z";
  EXPECT_EQ(masked.text, testing::golden_report("report_3_runs.txt", values));
  testing::expect_statistics_of_the_runs(masked);

  // Only the exchange's progress lines go to standard error, three per run.
  const std::regex progress(
      R"((\[tsa\] sending request \(\d+ bytes\)\n\[tsa\] response: \d+ bytes\n)"
      R"(\[tsa\] timestamp: 2025-12-06T05:46:40Z OK\n){3})");
  // regex_match has to cover the whole text, so one extra line, or a missing one, fails the test.
  EXPECT_TRUE(std::regex_match(run.err, progress)) << run.err;
}

// Each run stamps its own root, "juv-tsa-v5.3:{i}:{nanoseconds}" hashed.
TEST(BenchmarkMode, EachRunAsksForItsOwnRoot) {
  const Settings settings = fake_settings();
  // The clock stands still, so the run number alone keeps the roots apart: the hashed texts are
  // juv-tsa-v5.3:0:1765000000000000001 and juv-tsa-v5.3:1:1765000000000000001.
  testing::FixedClock clock(kNow);

  class RecordingTransport final : public testing::BlockingTransport {
   public:
    HttpsOutcome post(const std::string&, std::string_view, ByteView body) override {
      // Takes a copy, since the view does not own the bytes it shows. The failure returned
      // afterwards ends the run without a token to verify.
      bodies.emplace_back(body.begin(), body.end());
      return testing::client_failure("down");
    }
    std::vector<Bytes> bodies;
  } transport;
  const BenchOutput run =
      run_benchmark({"qeb_pack_v5", "--tsa-benchmark", "2"}, settings, clock, transport);
  ASSERT_EQ(transport.bodies.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string root =
        sha256_hex("juv-tsa-v5.3:" + std::to_string(i) + ":" + to_decimal(kNow));
    const Bytes& body = transport.bodies[i];
    // The digest ends at byte 56 (24 + 32), so a shorter body must stop the test before the view
    // below reads past its end.
    ASSERT_GE(body.size(), 56u);
    // In the DER request 24 bytes come before the digest: 2 for the outer header, 3 for the
    // version, 2 for the imprint's header, 15 for the SHA-256 algorithm identifier and 2 for the
    // octet string's header.
    EXPECT_EQ(hex_encode(ByteView(body.data() + 24, 32)), root);
  }
}

struct CountArgumentCase {
  ArgumentList arguments;
  std::size_t runs;
};

// A count that is absent or cannot be read falls back to 10 runs without an error, "-3" and a
// number too large for 64 bits included. Arguments after the count do not change it.
TEST(BenchmarkMode, RunCountFromTheSecondArgument) {
  const CountArgumentCase cases[] = {
      {{"qeb_pack_v5", "--tsa-benchmark"}, 10},
      {{"qeb_pack_v5", "--tsa-benchmark", "abc"}, 10},
      {{"qeb_pack_v5", "--tsa-benchmark", "-3"}, 10},
      {{"qeb_pack_v5", "--tsa-benchmark", "+"}, 10},
      {{"qeb_pack_v5", "--tsa-benchmark", "9999999999999999999999999"}, 10},
      {{"qeb_pack_v5", "--tsa-benchmark", "+2"}, 2},
      {{"qeb_pack_v5", "--tsa-benchmark", "007"}, 7},
      {{"qeb_pack_v5", "--tsa-benchmark", "1", "5", "--other"}, 1},
  };
  const Settings settings = fake_settings();
  testing::FixedClock clock(kNow);
  for (const CountArgumentCase& c : cases) {
    // The first case has no count argument, so its size is checked before indexing.
    SCOPED_TRACE(c.arguments.size() > 2 ? c.arguments[2] : "(none)");
    // A new transport for each case, so that its call count starts from zero.
    testing::ScriptedTransport transport(testing::client_failure("down"));
    const BenchOutput run = run_benchmark(c.arguments, settings, clock, transport);
    EXPECT_EQ(transport.calls, static_cast<int>(c.runs));
    const std::string runs = std::to_string(c.runs);
    // The newlines on both sides tie the match to a whole line; without the last one, an expected
    // 1 would also be found in 10.
    EXPECT_NE(run.out.find("\nruns                              " + runs + "\n"),
              std::string::npos);
    EXPECT_NE(run.out.find("\nrequest_fail                      " + runs + "\n"),
              std::string::npos);
    EXPECT_EQ(run.status, 1);
  }
}

// Run numbers and counts wider than three columns are printed whole.
TEST(BenchmarkMode, WideRunNumbersAreNotCut) {
  const Settings settings = fake_settings();
  testing::ScriptedTransport transport(testing::client_failure("down"));
  testing::FixedClock clock(kNow);
  const BenchOutput run =
      run_benchmark({"qeb_pack_v5", "--tsa-benchmark", "1000"}, settings, clock, transport);
  const auto lines = lines_of(run.out);
  std::vector<std::string> run_lines;
  for (const auto& line : lines) {
    // rfind with position 0 tests for a prefix. The space after "run" keeps out the summary line
    // that starts with "runs".
    if (line.rfind("run ", 0) == 0) run_lines.push_back(line);
  }
  ASSERT_EQ(run_lines.size(), 1000u);
  // The run number is padded on the left to three columns. The chosen lines stand at the changes
  // of width: 99 to 100, and 1000, which is wider than the column.
  EXPECT_EQ(run_lines[0], "run   1/1000 FAIL HTTP: down");
  EXPECT_EQ(run_lines[98], "run  99/1000 FAIL HTTP: down");
  EXPECT_EQ(run_lines[99], "run 100/1000 FAIL HTTP: down");
  EXPECT_EQ(run_lines[999], "run 1000/1000 FAIL HTTP: down");
  EXPECT_NE(run.out.find("\nrequest_success                   0/1000\n"), std::string::npos);
}

TEST(BenchmarkMode, StopsWhenTheClockReadsBefore1970) {
  const Settings settings = fake_settings();
  testing::ScriptedTransport transport(testing::client_failure("down"));
  // A clock without a reading stands for a time before 1970.
  testing::FixedClock clock(std::nullopt);
  const BenchOutput run =
      run_benchmark({"qeb_pack_v5", "--tsa-benchmark", "3"}, settings, clock, transport);
  // Not the 1 of a benchmark that ran and failed: this one could not go on. The header is already
  // out by then, but no request is sent, as a run's root needs the time.
  EXPECT_EQ(run.status, 101);
  EXPECT_EQ(run.out, golden_header("report_3_runs.txt", fake_settings_values()));
  EXPECT_FALSE(run.err.empty());
  EXPECT_EQ(transport.calls, 0);
}

// Forwards to the real transport, except for the calls told to fail.
class FailingFirstTransport final : public testing::BlockingTransport {
 public:
  FailingFirstTransport(HttpsTransport& real, int failures) : real_(real), failures_(failures) {}
  HttpsOutcome post(const std::string& url, std::string_view content_type, ByteView body) override {
    // Counts down, so with 1 the first post fails without reaching the real transport and the
    // second is forwarded.
    if (failures_ > 0) {
      --failures_;
      return testing::client_failure("injected failure");
    }
    return testing::post_and_wait(real_, url, content_type, body);
  }

 private:
  // Not owned: the real transport has to outlive this wrapper.
  HttpsTransport& real_;
  int failures_;
};

// Real runs against the loopback TSA, with its token root where the benchmark looks for it.
class BenchAgainstLoopback : public ::testing::Test {
 protected:
  // Called once before the suite's first test, so whatever a test changes on the server is still
  // there for the next one.
  static void SetUpTestSuite() { tsa_ = new testing::LoopbackTsa(); }
  static void TearDownTestSuite() {
    delete tsa_;
    tsa_ = nullptr;
  }
  void SetUp() override {
    // Sets the shared server's mode anew, so that no test depends on the one that ran before it.
    tsa_->set_mode("ok");
    std::filesystem::create_directories(project_ / "trust");
    std::filesystem::copy_file(tsa_->tsa_root_certificate(),
                               project_ / "trust" / "freetsa-root.pem");
    settings_ = tsa_->settings();
    // Has to come after the settings are copied from the server, as that assignment replaces every
    // field.
    settings_.trust_certificate = project_ / "trust" / "freetsa-root.pem";
  }

  BenchOutput run_count(const std::string& runs, HttpsTransport& transport) {
    return run_benchmark({"qeb_pack_v5", "--tsa-benchmark", runs}, settings_, clock_, transport);
  }

  // Static because the suite's set-up and tear-down are static, and a new fixture object is made
  // for each test. The directory and settings below are per object, so one test can delete its
  // root file without harming another.
  static testing::LoopbackTsa* tsa_;
  testing::TempDir project_;
  Settings settings_;
  SystemWallClock clock_;
};

testing::LoopbackTsa* BenchAgainstLoopback::tsa_ = nullptr;

// Three real runs: the golden report with the elapsed times and the token values masked; those
// agree with the run lines and with the times the exchange reported.
TEST_F(BenchAgainstLoopback, AllRunsVerifyAndRejectTheirTamperedRoot) {
  const auto transport = make_curl_transport(settings_);
  const BenchOutput result = run_count("3", *transport);
  EXPECT_EQ(result.status, 0) << result.out;

  // Works on a copy, so that the shared set of elapsed-time fields stays as it is for other tests.
  std::set<std::string> fields = testing::kElapsedTimes;
  fields.insert(testing::kTokenValues.begin(), testing::kTokenValues.end());
  const testing::MaskedReport masked = testing::mask_report(result.out, fields);
  // The same golden file as in the still-clock test; here the token values stay masked because a
  // real clock sets them.
  EXPECT_EQ(masked.text,
            testing::golden_report("report_3_runs.txt",
                                   {{"provider", "loopback-tsa"}, {"endpoint", tsa_->endpoint()}}));
  testing::expect_statistics_of_the_runs(masked);
  testing::expect_token_values_of_the_runs(masked, result.err);
  // Three progress lines for each of the three runs.
  EXPECT_EQ(lines_of(result.err).size(), 9u) << result.err;
}

// Failed requests alone do not fail the benchmark when every token that came back holds.
TEST_F(BenchAgainstLoopback, SomeFailedRequestsStillPass) {
  const auto real = make_curl_transport(settings_);
  FailingFirstTransport transport(*real, 1);
  const BenchOutput result = run_count("2", transport);
  EXPECT_EQ(result.status, 0) << result.out;
  const auto lines = lines_of(result.out);
  EXPECT_NE(result.out.find("\nrun   1/2   FAIL HTTP: injected failure\n"), std::string::npos);
  EXPECT_NE(result.out.find("\nrequest_success                   1/2\n"), std::string::npos);
  EXPECT_NE(result.out.find("\nrequest_fail                      1\n"), std::string::npos);
  // The denominator is the number of tokens received, not of runs: one of the two requests failed,
  // so one token is left to verify and to tamper with.
  EXPECT_NE(result.out.find("\nverify_success                    1/1\n"), std::string::npos);
  EXPECT_NE(result.out.find("\ntamper_rejected                   1/1\n"), std::string::npos);
  EXPECT_EQ(lines.back(), "RFC3161_BINDING_V5_3=PASS");
}

// Without openssl the positive check cannot run, but the tampered root is still refused because
// that check needs no child process.
TEST_F(BenchAgainstLoopback, FailsWithoutOpensslButStillRejectsTheTamperedRoot) {
  const auto transport = make_curl_transport(settings_);
  testing::TempDir empty_path;
  BenchOutput result;
  {
    // The override lasts only for this block, and the transport is made before it. The result is
    // declared outside so that it can be examined afterwards.
    testing::ScopedEnv path("PATH", empty_path.path().string());
    result = run_count("1", *transport);
  }
  EXPECT_EQ(result.status, 1);
  // The wording of the openssl message is left open, but [^\n]+ cannot cross a line end, so both
  // verdicts must stand on the same run line.
  EXPECT_TRUE(std::regex_search(
      result.out,
      std::regex(R"(\nrun   1/1   request_ms=\d+\.\d{3} verify_ms=\d+\.\d{6} token_bytes=\d+ )"
                 R"(positive=UNAVAILABLE \| code: TSA_OPENSSL_UNAVAILABLE \| [^\n]+ )"
                 R"(tamper=INVALID \| code: TSA_IMPRINT_MISMATCH\n)")))
      << result.out;
  EXPECT_NE(result.out.find("\nrequest_success                   1/1\n"), std::string::npos);
  EXPECT_NE(result.out.find("\nverify_success                    0/1\n"), std::string::npos);
  EXPECT_NE(result.out.find("\ntamper_rejected                   1/1\n"), std::string::npos);
  // A token that could not be verified is not a false accept; that count stays 0 because the
  // tampered root was refused.
  EXPECT_NE(result.out.find("\nfalse_accept                      0\n"), std::string::npos);
  EXPECT_EQ(lines_of(result.out).back(), "RFC3161_BINDING_V5_3=FAIL");
}

// Without the root certificate openssl refuses every token; the verdict is FAIL.
TEST_F(BenchAgainstLoopback, FailsWithoutTheRootCertificate) {
  // Deletes this test's own copy, while the settings go on naming the path.
  std::filesystem::remove(project_ / "trust" / "freetsa-root.pem");
  const auto transport = make_curl_transport(settings_);
  const BenchOutput result = run_count("1", *transport);
  EXPECT_EQ(result.status, 1);
  // INVALID and not UNAVAILABLE as in the test without openssl: here the check was made and
  // refused the token.
  EXPECT_NE(result.out.find(" positive=INVALID | code: TSA_CRYPTO_INVALID | "), std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find(" tamper=INVALID | code: TSA_IMPRINT_MISMATCH\n"), std::string::npos);
  EXPECT_NE(result.out.find("\nverify_success                    0/1\n"), std::string::npos);
  EXPECT_EQ(lines_of(result.out).back(), "RFC3161_BINDING_V5_3=FAIL");
}

}  // namespace
}  // namespace qeb
