// A token's details read from its signed TSTInfo and its signer's certificate, checked against
// what the openssl program prints of the same token and certificate.
#include "tsa/token_details.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/loopback_tsa.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/tsa_request.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

// The value after "<label>: " on the line of `openssl ts -reply -token_in -text` that has it.
std::string openssl_text_field(const std::string& text, const std::string& label) {
  std::smatch match;
  // The leading line feed ties the label to the start of a line; openssl_token_text puts one
  // before the first line for this. The label goes into the pattern as it is, so it must hold no
  // regex characters. A missing label gives an empty string.
  if (!std::regex_search(text, match, std::regex("\n" + label + ": ([^\n]*)"))) return "";
  return match[1];
}

// openssl reads the token from a file, so it is written to a scratch directory first. -token_in
// and -token_out say that input and output are the bare token, not a whole TimeStampResp.
std::string openssl_token_text(ByteView token) {
  testing::TempDir scratch;
  testing::write_file(scratch / "t.der", std::string(as_text(token)));
  const auto shown = testing::run_openssl(
      {"ts", "-reply", "-token_in", "-in", (scratch / "t.der").string(), "-text", "-token_out"});
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(shown.exit_status, 0) << shown.standard_error;
  return "\n" + shown.standard_output;
}

// Callers cut off the 0x with substr(2), so 1F4 comes in and 500 goes out. The number must fit in
// 64 bits; stoull throws beyond that.
std::string hex_to_decimal(const std::string& hex) {
  return std::to_string(std::stoull(hex, nullptr, 16));
}

// The value of one field that `openssl x509 -noout ... -nameopt RFC2253 -dateopt iso_8601` prints,
// dates written as this program writes them.
std::string openssl_certificate_field(const std::filesystem::path& pem, const std::string& field) {
  const auto shown = testing::run_openssl({"x509", "-in", pem.string(), "-noout", "-" + field,
                                           "-nameopt", "RFC2253", "-dateopt", "iso_8601"});
  EXPECT_EQ(shown.exit_status, 0) << shown.standard_error;
  // The output has the form subject=CN=..., so only the first equals sign ends the label and the
  // later ones belong to the name.
  std::string value = shown.standard_output.substr(shown.standard_output.find('=') + 1);
  value.pop_back();  // the line feed
  // iso_8601 puts a space between date and time: 2020-07-01 00:00:00Z has it at index 10, where
  // this program writes T.
  if (field == "startdate" || field == "enddate") value[10] = 'T';
  return value;
}

// Makes the test PKI once and lets the tests share its directory. They may add files to it but
// must leave ts.cnf as it was made, because MatchWhatOpensslPrints expects that configuration's
// policy, accuracy and whole-second clock, whichever test runs first.
class TokenDetailsOfTestTokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TempDir();
    testing::make_test_pki(pki_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  static testing::TempDir* pki_;
};
testing::TempDir* TokenDetailsOfTestTokens::pki_ = nullptr;

TEST_F(TokenDetailsOfTestTokens, MatchWhatOpensslPrints) {
  Sha256Digest digest{};
  digest.fill(0x42);
  const Bytes token =
      testing::openssl_ts_token(pki_->path(), build_timestamp_request(digest, 0x1BC682D0AE433CFBu));
  const auto details = read_token_details(token);
  ASSERT_TRUE(details) << details.error().detail;
  const std::string text = openssl_token_text(token);

  EXPECT_EQ(details->gen_time, testing::openssl_gen_time(token));  // the PKI writes no fraction
  // openssl prints the serial number and the nonce in hex behind 0x, while read_token_details
  // gives decimal, so the openssl side is converted.
  EXPECT_EQ(details->serial_number,
            hex_to_decimal(openssl_text_field(text, "Serial number").substr(2)));
  EXPECT_EQ(details->policy, "1.2.3.4.1");  // ts.cnf's default_policy
  EXPECT_EQ(details->nonce, hex_to_decimal(openssl_text_field(text, "Nonce").substr(2)));
  ASSERT_TRUE(details->accuracy);
  // First confirms that openssl sees the configured accuracy in this token; the values below are
  // the same numbers in decimal, 0x01F4 being 500 and 0x64 being 100.
  EXPECT_EQ(openssl_text_field(text, "Accuracy"),
            "0x01 seconds, 0x01F4 millis, 0x64 micros");  // ts.cnf: secs:1, millisecs:500, ...
  EXPECT_EQ(details->accuracy->seconds, 1u);
  EXPECT_EQ(details->accuracy->millis, 500u);
  EXPECT_EQ(details->accuracy->micros, 100u);
  EXPECT_EQ(details->ordering, openssl_text_field(text, "Ordering") == "yes");
  EXPECT_EQ(details->tsa_name, openssl_text_field(text, "TSA"));
  EXPECT_EQ(details->hash_algorithm, openssl_text_field(text, "Hash Algorithm"));

  const std::filesystem::path signer = pki_->path() / "tsa.pem";
  ASSERT_TRUE(details->signer);
  EXPECT_EQ(details->signer->subject, openssl_certificate_field(signer, "subject"));
  EXPECT_EQ(details->signer->issuer, openssl_certificate_field(signer, "issuer"));
  EXPECT_EQ(details->signer->not_before, openssl_certificate_field(signer, "startdate"));
  EXPECT_EQ(details->signer->not_after, openssl_certificate_field(signer, "enddate"));
}

// A TSA that writes milliseconds: the fraction is kept as written.
TEST_F(TokenDetailsOfTestTokens, GenTimeKeepsItsFraction) {
  std::string config = testing::read_file(pki_->path() / "ts.cnf");
  // 26 is the length of the replaced setting. If ts.cnf did not contain it, find would give npos
  // and replace would throw, so the test cannot go on with an unchanged clock.
  config.replace(config.find("clock_precision_digits = 0"), 26, "clock_precision_digits = 3");
  testing::write_file(pki_->path() / "ts-millis.cnf", config);
  Sha256Digest digest{};
  const Bytes query = build_timestamp_request(digest, 7);
  testing::write_file(pki_->path() / "q.tsq", std::string(as_text(query)));
  // A fraction of .000 is dropped by openssl; ask until one is not.
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto made = testing::run_openssl(
        {"ts", "-reply", "-config", (pki_->path() / "ts-millis.cnf").string(), "-section",
         "tsa_config1", "-queryfile", (pki_->path() / "q.tsq").string(), "-token_out", "-out",
         (pki_->path() / "t.der").string()});
    ASSERT_EQ(made.exit_status, 0) << made.standard_error;
    const Bytes token = testing::file_bytes(pki_->path() / "t.der");
    const std::string shown = openssl_text_field(openssl_token_text(token), "Time stamp");
    std::smatch fraction;
    // Wants a fraction between the seconds and the space before the year, as in 09:30:15.123 2025.
    // A token without one is dropped and another made from the same query.
    if (!std::regex_search(shown, fraction, std::regex(R"(:\d\d(\.\d+) )"))) continue;
    const auto details = read_token_details(token);
    ASSERT_TRUE(details) << details.error().detail;
    // The first 19 characters run up to the seconds, so the fraction lands before the Z:
    // 2025-03-14T09:30:15Z becomes 2025-03-14T09:30:15.123Z.
    EXPECT_EQ(details->gen_time, testing::openssl_gen_time(token).insert(19, fraction[1].str()));
    return;
  }
  FAIL() << "no token with a fraction of a second";
}

TEST(TokenDetailsOfRealTokens, ThePublicTsasFive) {
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const Bytes token = testing::file_bytes(testing::vector_dir() / "freetsa" /
                                            ("freetsa_" + std::to_string(n) + ".token.der"));
    const auto details = read_token_details(token);
    ASSERT_TRUE(details) << details.error().detail;
    const std::string text = openssl_token_text(token);
    EXPECT_EQ(details->gen_time, testing::openssl_gen_time(token));
    EXPECT_EQ(details->hash_algorithm, openssl_text_field(text, "Hash Algorithm"));
    EXPECT_EQ(details->tsa_name, openssl_text_field(text, "TSA"));
    EXPECT_EQ(details->accuracy.has_value(), openssl_text_field(text, "Accuracy") != "unspecified");
    if (n == 3) {  // asked for without certificates
      // With no certificate in the token there is nothing to read a signer or an expiry from; both
      // stay empty while the TSTInfo fields above are still read.
      EXPECT_FALSE(details->signer);
      EXPECT_FALSE(details->earliest_expiry);
      continue;
    }
    ASSERT_TRUE(details->signer);
    const std::filesystem::path signer = testing::vector_dir() / "freetsa" / "freetsa_tsa.crt";
    EXPECT_EQ(details->signer->subject, openssl_certificate_field(signer, "subject"));
    EXPECT_EQ(details->signer->not_after, openssl_certificate_field(signer, "enddate"));
    EXPECT_EQ(details->earliest_expiry, details->signer->not_after);  // before the root's
  }
}

}  // namespace
}  // namespace qeb
