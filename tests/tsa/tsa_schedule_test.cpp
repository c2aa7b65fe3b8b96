// The order and timing of an exchange with several TSAs, followed on a scripted network whose
// clock moves only while the client waits: fallback to the next TSA, retries of transient
// failures with back-off and Retry-After, hedging of a slow TSA, the time bound of the whole
// exchange, and the exchange as it always was when nothing is chosen. Passing replies are real
// tokens from `openssl ts -reply` for the very query that was sent.
#include "tsa/tsa_schedule.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "support/loopback_tsa.hpp"
#include "support/temp_dir.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/der.hpp"
#include "tsa/token_fields.hpp"
#include "tsa/tsa_request.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

using std::chrono::milliseconds;
using testing::ScriptedNetwork;

constexpr EpochNanos kScheduleNow = 1'741'944'615'123'456'789;  // 2025-03-14T09:30:15.123456789Z
const std::string kRoot = sha256_hex("tsa-schedule-test");
const std::string kFirst = "https://first.example/tsr";
const std::string kSecond = "http://second.example:8080/tsr";
const std::string kThird = "https://third.example/tsr";

Settings schedule_settings() {
  Settings settings;
  settings.tsa_endpoint = "https://tsa.invalid/tsr";
  settings.tsa_provider = "test-provider";
  settings.http.exchange_bound_ms = 180'000;
  return settings;
}

TsaPlan plan_of(const std::vector<std::string>& urls, unsigned retries = 0,
                std::optional<milliseconds> hedge = std::nullopt) {
  TsaPlan plan;
  for (const std::string& url : urls) plan.endpoints.push_back(TsaEndpoint{url, "p:" + url});
  plan.labelled = true;
  plan.retries = retries;
  plan.hedge = hedge;
  plan.tls_ca_file = "/ca/bundle.pem";
  return plan;
}

Sha256Digest schedule_digest(const std::string& hex) {
  const Bytes bytes = hex_decode(hex).value();
  Sha256Digest digest{};
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

HttpsOutcome status(long code, std::string retry_after = {}) {
  HttpsOutcome outcome = testing::reply(code);
  outcome.retry_after = std::move(retry_after);
  return outcome;
}

// Test PKI made once: passing replies are openssl's tokens for the posted query.
class Schedule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TempDir();
    testing::make_test_pki(pki_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // A token of the PKI's TSA, whose clock agrees with this machine's (kScheduleNow): a token dated
  // after the clock would be refused.
  static Bytes signed_reply(ByteView query) {
    return testing::reply_with_gen_time(testing::pki_signer(pki_->path()), query,
                                        static_cast<long>(kScheduleNow / 1'000'000'000u));
  }
  static ScriptedNetwork::Answer token_after(milliseconds latency) {
    return {latency, [](ByteView query) { return testing::reply(200, signed_reply(query)); }};
  }
  // A genuine, granted token over another digest.
  static ScriptedNetwork::Answer other_digest_after(milliseconds latency) {
    return {latency, [](ByteView) {
              const Bytes query = build_timestamp_request(Sha256Digest{}, 7);
              return testing::reply(200, signed_reply(query));
            }};
  }
  static ScriptedNetwork::Answer outcome_after(milliseconds latency, const HttpsOutcome& outcome) {
    return {latency, [outcome](ByteView) { return outcome; }};
  }

  Result<TsaResponse, TsaError> fetch(const TsaPlan* plan,
                                      Settings settings = schedule_settings()) {
    settings_ = std::move(settings);
    TsaClientContext context{settings_,    network_, clock_,    progress_,
                             std::nullopt, plan,     &network_, [] { return 0.0; }};
    return request_tsa_token(kRoot, context);
  }

  // The nonce of a posted request, as decimal text.
  static std::string nonce_of(const Bytes& body) {
    return read_request_fields(body)->nonce.value();
  }

  static testing::TempDir* pki_;
  Settings settings_;
  ScriptedNetwork network_;
  testing::FixedClock clock_{kScheduleNow};
  std::ostringstream progress_;
};
testing::TempDir* Schedule::pki_ = nullptr;

// A TSA that fails in any way is given up with a warning that names it, and the next is asked at
// once; a fault of the reply itself is not retried.
TEST_F(Schedule, FallsBackToTheNextTsaAfterAnyFailure) {
  struct Row {
    const char* name;
    ScriptedNetwork::Answer first;
    std::string reason;
  };
  const Row rows[] = {
      {"TLS failure",
       outcome_after(milliseconds(30), testing::client_failure("SSL certificate problem")),
       "HTTP: SSL certificate problem"},
      {"404", outcome_after(milliseconds(30), status(404)), "HTTP: http status: 404"},
      {"201", outcome_after(milliseconds(30), status(201)), "HTTP 201 Created"},
      {"garbage", outcome_after(milliseconds(30), testing::reply(200, testing::hex_bytes("5a 00"))),
       "cannot extract token"},
      {"another digest", other_digest_after(milliseconds(30)), "imprint mismatch"},
  };
  for (const Row& row : rows) {
    network_ = ScriptedNetwork();
    progress_.str("");
    network_.script(kFirst, {row.first});
    network_.script(kSecond, {token_after(milliseconds(40))});
    const TsaPlan plan = plan_of({kFirst, kSecond}, 2);
    const auto result = fetch(&plan);
    ASSERT_TRUE(result) << row.name << ": " << result.error().text;
    EXPECT_EQ(result->url, kSecond) << row.name;
    EXPECT_EQ(result->provider, "p:" + kSecond) << row.name;
    ASSERT_EQ(network_.requests.size(), 2u) << row.name;
    EXPECT_EQ(network_.requests[0].url, kFirst);
    EXPECT_EQ(network_.requests[1].url, kSecond);
    EXPECT_EQ(network_.requests[1].at, milliseconds(30)) << row.name;  // at once, no back-off
    EXPECT_EQ(network_.requests[1].ca_file, "/ca/bundle.pem");
    EXPECT_NE(progress_.str().find("[tsa] WARNING: " + kFirst + ": " + row.reason + "\n"),
              std::string::npos)
        << row.name << ": " << progress_.str();
    EXPECT_EQ(network_.elapsed(), milliseconds(70)) << row.name;
  }
}

TEST_F(Schedule, LabelledProgressNamesEachTsa) {
  network_.script(kFirst, {outcome_after(milliseconds(5), status(404))});
  network_.script(kSecond, {token_after(milliseconds(5))});
  const TsaPlan plan = plan_of({kFirst, kSecond});
  const auto result = fetch(&plan);
  ASSERT_TRUE(result) << result.error().text;
  const std::string first_size = std::to_string(network_.requests[0].body.size());
  const std::string second_size = std::to_string(network_.requests[1].body.size());
  EXPECT_TRUE(std::regex_match(
      progress_.str(),
      std::regex("\\[tsa\\] sending request \\(" + first_size + " bytes\\) to " + kFirst +
                 "\n\\[tsa\\] WARNING: " + kFirst + ": HTTP: http status: 404\n" +
                 "\\[tsa\\] sending request \\(" + second_size + " bytes\\) to " + kSecond +
                 "\n\\[tsa\\] response: \\d+ bytes from " + kSecond +
                 "\n\\[tsa\\] timestamp: " + result->gen_time + " OK\n")))
      << progress_.str();
}

// Connection refused, time-outs, 429 and 5xx are tried again after a back-off, each time with a
// fresh request; the back-off doubles from 125 ms (no jitter here).
TEST_F(Schedule, RetriesTransientFailuresWithFreshRequests) {
  HttpsOutcome timed_out = testing::client_failure("Operation timed out");
  timed_out.transient = true;
  network_.script(
      kFirst,
      {outcome_after(milliseconds(10), ScriptedNetwork::refused()),
       outcome_after(milliseconds(10), status(503)), outcome_after(milliseconds(10), timed_out),
       outcome_after(milliseconds(10), status(429)), token_after(milliseconds(10))});
  const TsaPlan plan = plan_of({kFirst, kSecond}, 4);
  const auto result = fetch(&plan);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->url, kFirst);
  ASSERT_EQ(network_.requests.size(), 5u);
  const milliseconds expected_at[] = {milliseconds(0), milliseconds(10 + 125),
                                      milliseconds(145 + 250), milliseconds(405 + 500),
                                      milliseconds(915 + 1000)};
  std::set<std::string> nonces;
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(network_.requests[i].url, kFirst);
    EXPECT_EQ(network_.requests[i].at, expected_at[i]) << i;
    nonces.insert(nonce_of(network_.requests[i].body));
  }
  EXPECT_EQ(nonces.size(), 5u);  // the wall clock stood still, the nonces did not
  EXPECT_EQ(result->query, network_.requests[4].body);
  EXPECT_NE(progress_.str().find("[tsa] retry 1 of 4 for " + kFirst +
                                 " in 125 ms: HTTP: Failed to connect: Connection refused\n"),
            std::string::npos)
      << progress_.str();
  EXPECT_NE(progress_.str().find("[tsa] retry 4 of 4 for " + kFirst +
                                 " in 1000 ms: HTTP: http status: 429\n"),
            std::string::npos)
      << progress_.str();
  EXPECT_EQ(progress_.str().find("WARNING"), std::string::npos) << progress_.str();
}

TEST_F(Schedule, GivesATsaUpWhenItsRetriesAreSpent) {
  network_.script(kFirst, {outcome_after(milliseconds(10), status(503)),
                           outcome_after(milliseconds(10), status(502)),
                           outcome_after(milliseconds(10), status(500))});
  network_.script(kSecond, {token_after(milliseconds(10))});
  const TsaPlan plan = plan_of({kFirst, kSecond}, 2);
  const auto result = fetch(&plan);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->url, kSecond);
  ASSERT_EQ(network_.requests.size(), 4u);
  EXPECT_NE(progress_.str().find("[tsa] WARNING: " + kFirst + ": HTTP: http status: 500\n"),
            std::string::npos);
}

// Retry-After is waited out when it asks for longer than the back-off, in seconds or as a date;
// one beyond 30 s moves on to the next TSA at once.
TEST_F(Schedule, HonoursRetryAfter) {
  struct Row {
    std::string retry_after;
    std::optional<milliseconds> retry_at;  // nothing: no retry, the second TSA is asked
  };
  const Row rows[] = {
      {"2", milliseconds(10 + 2000)},
      {"0", milliseconds(10 + 125)},
      {"Fri, 14 Mar 2025 09:30:20 GMT", milliseconds(10 + 4877)},  // 4.877 s after kScheduleNow
      {"Fri, 14 Mar 2025 09:30:00 GMT", milliseconds(10 + 125)},   // in the past
      {"soon", milliseconds(10 + 125)},
      {"31", std::nullopt},
      {"Fri, 14 Mar 2025 10:30:20 GMT", std::nullopt},
  };
  for (const Row& row : rows) {
    network_ = ScriptedNetwork();
    network_.script(kFirst, {outcome_after(milliseconds(10), status(503, row.retry_after)),
                             token_after(milliseconds(10))});
    network_.script(kSecond, {token_after(milliseconds(10))});
    const TsaPlan plan = plan_of({kFirst, kSecond}, 1);
    const auto result = fetch(&plan);
    ASSERT_TRUE(result) << row.retry_after << ": " << result.error().text;
    ASSERT_EQ(network_.requests.size(), 2u) << row.retry_after;
    if (row.retry_at) {
      EXPECT_EQ(network_.requests[1].url, kFirst) << row.retry_after;
      EXPECT_EQ(network_.requests[1].at, *row.retry_at) << row.retry_after;
    } else {
      EXPECT_EQ(network_.requests[1].url, kSecond) << row.retry_after;
      EXPECT_EQ(network_.requests[1].at, milliseconds(10)) << row.retry_after;
    }
  }
}

TEST_F(Schedule, AllFailingListsEachTsasReason) {
  network_.script(kFirst, {outcome_after(milliseconds(10), ScriptedNetwork::refused()),
                           outcome_after(milliseconds(10), ScriptedNetwork::refused())});
  network_.script(kSecond, {other_digest_after(milliseconds(10))});
  network_.script(kThird, {outcome_after(milliseconds(10), status(403))});
  const TsaPlan plan = plan_of({kFirst, kSecond, kThird}, 1);
  const auto result = fetch(&plan);
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().clock_before_epoch);
  EXPECT_TRUE(result.error().reported);
  EXPECT_EQ(result.error().text, kFirst + ": HTTP: Failed to connect: Connection refused; " +
                                     kSecond + ": imprint mismatch; " + kThird +
                                     ": HTTP: http status: 403");
  EXPECT_EQ(network_.requests.size(), 4u);
}

// With hedging, a TSA that has not answered within the delay gets company; the first reply that
// passes wins and the slow exchange is abandoned, not waited for.
TEST_F(Schedule, HedgingAsksTheNextTsaWhenTheFirstIsSlow) {
  network_.script(kFirst, {token_after(milliseconds(2000))});
  network_.script(kSecond, {token_after(milliseconds(50))});
  const TsaPlan plan = plan_of({kFirst, kSecond}, 2, milliseconds(200));
  const auto result = fetch(&plan);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->url, kSecond);
  ASSERT_EQ(network_.requests.size(), 2u);
  EXPECT_EQ(network_.requests[1].at, milliseconds(200));
  EXPECT_EQ(network_.elapsed(), milliseconds(250));
  EXPECT_EQ(network_.abandoned, std::vector<ExchangeId>{network_.requests[0].id});
  EXPECT_NE(progress_.str().find("[tsa] no token within 200 ms: also asking " + kSecond + "\n"),
            std::string::npos)
      << progress_.str();
  EXPECT_EQ(result->query, network_.requests[1].body);
}

// The first reply that passes wins even when the hedged TSA was asked later and the first one
// answers in the meantime; a bad fast reply does not end the wait for the slow good one.
TEST_F(Schedule, HedgingTakesTheFirstReplyThatPasses) {
  network_.script(kFirst, {token_after(milliseconds(300))});
  network_.script(kSecond, {other_digest_after(milliseconds(10)), token_after(milliseconds(900))});
  network_.script(kThird, {token_after(milliseconds(900))});
  const TsaPlan plan = plan_of({kFirst, kSecond, kThird}, 2, milliseconds(200));
  const auto result = fetch(&plan);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->url, kFirst);
  EXPECT_EQ(network_.elapsed(), milliseconds(300));
  // The second failed at 210 ms and the third was asked at once; both then lost to the first.
  ASSERT_EQ(network_.requests.size(), 3u);
  EXPECT_EQ(network_.requests[2].url, kThird);
  EXPECT_EQ(network_.requests[2].at, milliseconds(210));
  EXPECT_EQ(network_.abandoned, std::vector<ExchangeId>{network_.requests[2].id});
}

TEST_F(Schedule, WithoutHedgingASlowTsaIsWaitedFor) {
  network_.script(kFirst, {token_after(milliseconds(2000))});
  network_.script(kSecond, {token_after(milliseconds(50))});
  const TsaPlan plan = plan_of({kFirst, kSecond}, 2);
  const auto result = fetch(&plan);
  ASSERT_TRUE(result) << result.error().text;
  EXPECT_EQ(result->url, kFirst);
  EXPECT_EQ(network_.requests.size(), 1u);
  EXPECT_EQ(network_.elapsed(), milliseconds(2000));
}

// The whole exchange ends at its time bound: what is under way is abandoned, what was never
// asked says so, and a back-off that would end past the bound is not waited out.
TEST_F(Schedule, EndsAtTheTimeBoundOfTheWholeExchange) {
  Settings settings = schedule_settings();
  settings.http.exchange_bound_ms = 1000;
  network_.script(kFirst, {token_after(milliseconds(5000))});
  const TsaPlan plan = plan_of({kFirst, kSecond}, 2);
  const auto result = fetch(&plan, settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            kFirst + ": HTTP: no reply within the time bound of the whole exchange (1000 ms); " +
                kSecond + ": not asked within the time bound of the whole exchange (1000 ms)");
  EXPECT_EQ(network_.elapsed(), milliseconds(1000));
  EXPECT_EQ(network_.abandoned, std::vector<ExchangeId>{network_.requests[0].id});

  network_ = ScriptedNetwork();
  network_.script(kFirst, {outcome_after(milliseconds(900), status(503))});
  network_.script(kSecond, {token_after(milliseconds(10))});
  const auto gave_up = fetch(&plan, settings);
  ASSERT_TRUE(gave_up) << gave_up.error().text;  // 900 + 125 ms would pass the bound
  EXPECT_EQ(gave_up->url, kSecond);
  EXPECT_EQ(network_.requests[1].at, milliseconds(900));
}

// Nothing chosen: one request to the build-time endpoint, no retry, and the reason as it always
// was, without a URL and without a warning of its own (the caller prints it).
TEST_F(Schedule, TheBuildTimePlanMakesOneRequestAndKeepsTheOldTexts) {
  network_.script("https://tsa.invalid/tsr", {outcome_after(milliseconds(10), status(503))});
  const auto result = fetch(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "HTTP: http status: 503");
  EXPECT_FALSE(result.error().reported);
  ASSERT_EQ(network_.requests.size(), 1u);
  EXPECT_EQ(network_.requests[0].ca_file, "");
  EXPECT_EQ(progress_.str(), "[tsa] sending request (" +
                                 std::to_string(network_.requests[0].body.size()) + " bytes)\n");
  EXPECT_EQ(network_.requests[0].body,
            build_timestamp_request(schedule_digest(kRoot), tsa_nonce(kScheduleNow)));

  network_ = ScriptedNetwork();
  progress_.str("");
  network_.script("https://tsa.invalid/tsr", {token_after(milliseconds(10))});
  const auto obtained = fetch(nullptr);
  ASSERT_TRUE(obtained) << obtained.error().text;
  EXPECT_EQ(obtained->url, "https://tsa.invalid/tsr");
  EXPECT_EQ(obtained->provider, "test-provider");
}

// An attempt timeout travels with every request as that attempt's limits, and a timeout above the
// build-time attempt limit lengthens the bound of the whole exchange by the difference.
TEST_F(Schedule, AttemptTimeoutSetsEachRequestsLimits) {
  Settings settings = schedule_settings();
  settings.http.connect_timeout_ms = 30'000;
  settings.http.stall_timeout_ms = 30'000;
  settings.http.total_timeout_ms = 120'000;
  network_.script(kFirst,
                  {outcome_after(milliseconds(10), status(503)), token_after(milliseconds(10))});
  TsaPlan plan = plan_of({kFirst}, 1);
  plan.attempt_timeout = std::chrono::seconds(7);
  const auto result = fetch(&plan, settings);
  ASSERT_TRUE(result) << result.error().text;
  ASSERT_EQ(network_.requests.size(), 2u);
  for (const auto& request : network_.requests) {
    ASSERT_TRUE(request.limits);
    EXPECT_EQ(request.limits->total_timeout_ms, 7'000);
    EXPECT_EQ(request.limits->connect_timeout_ms, 7'000);
    EXPECT_EQ(request.limits->stall_timeout_ms, 7'000);
  }

  network_ = ScriptedNetwork();
  // A reply after 400 s comes within the lengthened bound (the build-time one is 180 s); one after
  // 700 s does not.
  network_.script(kFirst, {token_after(milliseconds(400'000))});
  plan.attempt_timeout = std::chrono::seconds(600);
  ASSERT_TRUE(fetch(&plan, settings));
  network_ = ScriptedNetwork();
  network_.script(kFirst, {token_after(milliseconds(700'000))});
  const auto out_of_time = fetch(&plan, settings);
  ASSERT_FALSE(out_of_time);
  EXPECT_EQ(out_of_time.error().text,
            kFirst + ": HTTP: no reply within the time bound of the whole exchange (660000 ms)");
  EXPECT_EQ(network_.elapsed(), milliseconds(660'000));

  // Without a timeout the transport keeps its own limits.
  network_ = ScriptedNetwork();
  network_.script(kFirst, {token_after(milliseconds(10))});
  const TsaPlan plain = plan_of({kFirst});
  ASSERT_TRUE(fetch(&plain, settings));
  ASSERT_EQ(network_.requests.size(), 1u);
  EXPECT_FALSE(network_.requests[0].limits);
}

// Without a chosen TSA a failure for want of trust reads as it always has: no hint of the option
// that would supply it.
TEST_F(Schedule, TheBuildTimePlanGivesNoTrustHint) {
  HttpsOutcome untrusted;
  untrusted.kind = HttpsOutcome::Kind::kClientFailure;
  untrusted.description = "SSL certificate problem: unable to get local issuer certificate";
  untrusted.tls_issuer_untrusted = true;
  network_.script("https://tsa.invalid/tsr", {outcome_after(milliseconds(10), untrusted)});
  const auto result = fetch(nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text,
            "HTTP: SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(progress_.str().find("--tsa-"), std::string::npos) << progress_.str();

  network_ = ScriptedNetwork();
  progress_.str("");
  network_.script(kFirst, {outcome_after(milliseconds(10), untrusted)});
  const TsaPlan chosen = plan_of({kFirst});
  ASSERT_FALSE(fetch(&chosen));
  EXPECT_NE(
      progress_.str().find(" (--tsa-ca-file <pem> gives the CA bundle of this TSA's server)\n"),
      std::string::npos)
      << progress_.str();
}

TEST_F(Schedule, StopsWhenTheClockReadsBefore1970) {
  testing::FixedClock before_1970(std::nullopt);
  const TsaPlan plan = plan_of({kFirst});
  TsaClientContext context{settings_,    network_, before_1970, progress_,
                           std::nullopt, &plan,    &network_};
  const auto result = request_tsa_token(kRoot, context);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().clock_before_epoch);
  EXPECT_TRUE(network_.requests.empty());
}

TEST(BackoffDelay, DoublesFrom250MsUpTo4sWithTheSecondHalfJittered) {
  EXPECT_EQ(backoff_delay(1, 0.0), milliseconds(125));
  EXPECT_EQ(backoff_delay(1, 0.999), milliseconds(249));
  EXPECT_EQ(backoff_delay(2, 0.5), milliseconds(375));
  EXPECT_EQ(backoff_delay(4, 0.0), milliseconds(1000));
  EXPECT_EQ(backoff_delay(5, 0.0), milliseconds(2000));
  EXPECT_EQ(backoff_delay(6, 0.0), milliseconds(2000));
  EXPECT_EQ(backoff_delay(10, 1.0), milliseconds(4000));
}

// RFC 9110 section 10.2.3 and the three HTTP-date forms of section 5.6.7, against a clock at
// 1994-11-06T08:49:30Z (the RFC's own example date less seven seconds).
TEST(ParseRetryAfter, SecondsAndTheThreeDateForms) {
  const EpochNanos now = EpochNanos{784111770} * 1'000'000'000u;
  struct Row {
    const char* value;
    std::optional<milliseconds> wait;
  };
  const Row rows[] = {
      {"120", milliseconds(120'000)},
      {"0", milliseconds(0)},
      {"007", milliseconds(7000)},
      {"99999999", milliseconds(86'400'000)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", milliseconds(7000)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", milliseconds(7000)},
      {"Sun Nov  6 08:49:37 1994", milliseconds(7000)},
      {"Sun, 06 Nov 1994 08:49:00 GMT", milliseconds(0)},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(parse_retry_after(row.value, now), row.wait) << row.value;
  }
  EXPECT_EQ(parse_retry_after("Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt), std::nullopt);
  EXPECT_EQ(parse_retry_after("5", std::nullopt), milliseconds(5000));
}

}  // namespace
}  // namespace qeb
