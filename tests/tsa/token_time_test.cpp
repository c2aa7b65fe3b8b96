// A token's genTime against the verifier's clock: the bound of accuracy plus five minutes, on
// genuine tokens of libcrypto's TSA responder with chosen times and accuracies, through the token
// check that the program runs.
#include "tsa/token_time.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "support/loopback_tsa.hpp"
#include "support/temp_dir.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/token_verify.hpp"
#include "tsa/tsa_request.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

constexpr long kClock = 1'590'969'600;  // 2020-06-01T00:00:00Z, the verifier's clock
constexpr long kMinute = 60;
constexpr EpochNanos kNanos = 1'000'000'000;

// The boundary of the bound, to the nanosecond: genTime may lie after the clock by the accuracy
// (all three parts) plus five minutes, and not by a nanosecond more.
TEST(TokenTimeBound, AccuracyPlusFiveMinutes) {
  struct Row {
    const char* name;
    long long gen_time_seconds;
    std::uint32_t gen_time_nanos;
    TokenAccuracy accuracy;
    EpochNanos clock;
    bool after;
  };
  const EpochNanos clock = static_cast<EpochNanos>(kClock) * kNanos;
  const Row rows[] = {
      {"same second", kClock, 0, {}, clock, false},
      {"five minutes ahead", kClock + 5 * kMinute, 0, {}, clock, false},
      {"five minutes and a nanosecond", kClock + 5 * kMinute, 1, {}, clock, true},
      {"five minutes and a second", kClock + 5 * kMinute + 1, 0, {}, clock, true},
      {"half a second of genTime, 500 ms of accuracy",
       kClock + 5 * kMinute,
       500'000'000,
       {0, 500, 0},
       clock,
       false},
      {"999.999 ms of accuracy fall short of a second",
       kClock + 5 * kMinute + 1,
       0,
       {0, 999, 999},
       clock,
       true},
      {"a second of accuracy covers a second",
       kClock + 5 * kMinute + 1,
       0,
       {1, 0, 0},
       clock,
       false},
      {"in the past", kClock - 86'400, 0, {}, clock, false},
      {"before 1970", -86'400, 0, {}, 0, false},
      {"clock before the token by a day", kClock + 86'400, 0, {}, clock, true},
      {"an accuracy too large to matter", kClock + 86'400, 0, {~0ULL, 999, 999}, clock, false},
      {"clock at the top of its range", kClock + 86'400, 0, {}, ~EpochNanos{0}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const TokenTime time{"", row.gen_time_seconds, row.gen_time_nanos, row.accuracy};
    EXPECT_EQ(is_after_clock(time, row.clock), row.after);
  }
}

class TokenTimeCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TempDir();
    testing::make_test_pki(pki_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // The member a pack would hold for a token of the PKI's signer "tsa" (valid now, so that only
  // genTime can decide) with genTime `gen_time` and accuracy `accuracy_seconds`.
  static Json member(long gen_time, int accuracy_seconds, Bytes* token_out = nullptr) {
    const Bytes query = build_timestamp_request(digest(), 0x0102030405060708);
    const Bytes token = testing::token_with_gen_time(testing::pki_signer(pki_->path()), query,
                                                     gen_time, accuracy_seconds);
    if (token_out != nullptr) *token_out = token;
    return Json{{"present", true},
                {"provider", "loopback-tsa"},
                {"token_b64", base64_encode(token)},
                {"request_b64", base64_encode(query)}};
  }
  static std::string root() { return sha256_hex("stamped ahead of the clock"); }
  static Sha256Digest digest() {
    Sha256Digest out{};
    const Bytes bytes = hex_decode(root()).value();
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
  }
  static std::filesystem::path trust_root() { return pki_->path() / "tsa-root.pem"; }

  static testing::TempDir* pki_;
};
testing::TempDir* TokenTimeCheck::pki_ = nullptr;

// What the responder signs is what the bound reads: genTime and the accuracy, which openssl prints
// too.
TEST_F(TokenTimeCheck, ReadsGenTimeAndAccuracyFromTheSignedTstInfo) {
  Bytes token;
  (void)member(kClock + 12 * kMinute, 600, &token);
  const auto time = read_token_time(token);
  ASSERT_TRUE(time) << time.error().detail;
  EXPECT_EQ(time->gen_time, "2020-06-01T00:12:00Z");
  EXPECT_EQ(time->gen_time, testing::openssl_gen_time(token));
  EXPECT_EQ(time->gen_time_seconds, kClock + 12 * kMinute);
  EXPECT_EQ(time->accuracy.seconds, 600u);
  EXPECT_EQ(time->accuracy.millis, 0u);

  (void)member(kClock, 0, &token);
  EXPECT_EQ(read_token_time(token)->accuracy.seconds, 0u);  // no accuracy: the bound is 5 minutes

  const auto cut = read_token_time(ByteView(token).first(token.size() - 1));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().fault, TokenFault::kMalformed);
}

// Through the token check, with the verifier's clock at 2020-06-01T00:00:00Z: a token whose
// genTime is ahead by no more than its accuracy plus five minutes goes on to openssl; one further
// ahead is TSA_TIME_IN_FUTURE, naming both times, before any openssl runs (openssl here is a
// program that does not exist).
TEST_F(TokenTimeCheck, GenTimeAheadOfTheClock) {
  struct Row {
    const char* name;
    long ahead_seconds;
    int accuracy_seconds;
    const char* code;
    const char* gen_time;
  };
  const Row rows[] = {
      {"10 minutes accuracy, 12 minutes ahead", 12 * kMinute, 600, "TSA_CRYPTO_VERIFIED",
       "2020-06-01T00:12:00Z"},
      {"10 minutes accuracy, 15 minutes ahead", 15 * kMinute, 600, "TSA_CRYPTO_VERIFIED",
       "2020-06-01T00:15:00Z"},
      {"10 minutes accuracy, 16 minutes ahead", 16 * kMinute, 600, "TSA_TIME_IN_FUTURE",
       "2020-06-01T00:16:00Z"},
      {"no accuracy, 5 minutes ahead", 5 * kMinute, 0, "TSA_CRYPTO_VERIFIED",
       "2020-06-01T00:05:00Z"},
      {"no accuracy, 5 minutes and a second ahead", 5 * kMinute + 1, 0, "TSA_TIME_IN_FUTURE",
       "2020-06-01T00:05:01Z"},
      {"ten years ahead", 3652 * 86'400L, 0, "TSA_TIME_IN_FUTURE", "2030-06-01T00:00:00Z"},
  };
  testing::FixedClock clock(static_cast<EpochNanos>(kClock) * kNanos + 999'999'999);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json tsa = member(kClock + row.ahead_seconds, row.accuracy_seconds);
    for (const bool at_signing_time : {false, true}) {
      TokenCheckEnvironment environment{trust_root(), clock};
      environment.at_signing_time = at_signing_time;
      const TsaVerifyResult result = verify_tsa_token(tsa, root(), environment);
      EXPECT_EQ(code_text(result.code), row.code) << result.detail;
      if (result.code == TsaCode::kTimeInFuture) {
        EXPECT_EQ(render(result), std::string("INVALID | code: TSA_TIME_IN_FUTURE | genTime:") +
                                      row.gen_time + " clock:2020-06-01T00:00:00Z");
        // A report still says what the token is.
        ASSERT_TRUE(result.token);
        EXPECT_EQ(result.token->gen_time, row.gen_time);
        EXPECT_EQ(result.provider, "loopback-tsa");
        environment.openssl_program = "no-such-openssl-xyz";
        EXPECT_EQ(verify_tsa_token(tsa, root(), environment).code, TsaCode::kTimeInFuture);
      }
    }
  }
}

// The local checks come first: a token ahead of the clock that stamps another root is
// TSA_IMPRINT_MISMATCH, as the benchmark's tampered root expects.
TEST_F(TokenTimeCheck, LocalChecksComeFirst) {
  testing::FixedClock clock(static_cast<EpochNanos>(kClock) * kNanos);
  const Json tsa = member(kClock + 86'400, 0);
  const TsaVerifyResult result =
      verify_tsa_token(tsa, sha256_hex("another root"), TokenCheckEnvironment{trust_root(), clock});
  EXPECT_EQ(code_text(result.code), "TSA_IMPRINT_MISMATCH");
}

}  // namespace
}  // namespace qeb
