// The signer's chain of a token, built in process as `openssl ts -verify` builds it, at chosen
// times: which errors it meets, whether expiry is the only one, and the earliest notAfter of the
// chain that holds. Each verdict is compared with `openssl verify` over the same certificates.
#include "tsa/signer_chain.hpp"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

#include "base/digest.hpp"
#include "support/loopback_tsa.hpp"
#include "support/temp_dir.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/tsa_request.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

constexpr long kGenTime = 1'590'969'600;  // 2020-06-01T00:00:00Z
constexpr long kDay = 86'400;

class SignerChain : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TempDir();
    testing::make_test_pki(pki());
    // Valid for 60 days around genTime: expired from 2020-07-01 on.
    brief_ = new testing::TsaSigner(
        testing::add_tsa_signer(pki(), "tsa-brief", kGenTime - 30 * kDay, kGenTime + 30 * kDay));
    // A certificate the token carries beside its chain, expiring before the chain does.
    decoy_ = new testing::TsaSigner(
        testing::add_tsa_signer(pki(), "tsa-decoy", kGenTime - 60 * kDay, kGenTime + 10 * kDay));
    testing::write_file(
        pki() / "extra-with-decoy.pem",
        testing::read_file(pki() / "tsa-root.pem") + testing::read_file(pki() / "tsa-decoy.pem"));
  }
  static void TearDownTestSuite() {
    delete brief_;
    delete decoy_;
    delete pki_;
  }
  static std::filesystem::path pki() { return pki_->path(); }

  static Bytes token_of(const testing::TsaSigner& signer) {
    const Bytes query = build_timestamp_request(Sha256Digest{}, 0x0A0B0C0D0E0F1011);
    return testing::token_with_gen_time(signer, query, kGenTime);
  }

  // `openssl verify` of the signer's certificate at `at`, with the same purpose, anchors and
  // intermediates.
  static int openssl_verify(const testing::TsaSigner& signer, const TrustRoots& roots, long at) {
    std::vector<std::string> arguments = {"verify",
                                          "-purpose",
                                          "timestampsign",
                                          "-attime",
                                          std::to_string(at),
                                          "-untrusted",
                                          signer.extra_certificates.string()};
    for (const auto& root : roots.files)
      arguments.insert(arguments.end(), {"-CAfile", root.string()});
    arguments.push_back(signer.certificate.string());
    return testing::run_openssl(arguments).exit_status;
  }

  static testing::TempDir* pki_;
  static testing::TsaSigner* brief_;
  static testing::TsaSigner* decoy_;
};
testing::TempDir* SignerChain::pki_ = nullptr;
testing::TsaSigner* SignerChain::brief_ = nullptr;
testing::TsaSigner* SignerChain::decoy_ = nullptr;

TEST_F(SignerChain, ErrorsAtChosenTimes) {
  testing::TsaSigner carrying_decoy = *brief_;
  carrying_decoy.extra_certificates = pki() / "extra-with-decoy.pem";
  const TrustRoots trusted(pki() / "tsa-root.pem");
  const TrustRoots rogue(pki() / "rogue-root.pem");
  struct Row {
    const char* name;
    testing::TsaSigner signer;
    TrustRoots roots;
    long at;
    std::vector<int> errors;
  };
  const Row rows[] = {
      {"at genTime", *brief_, trusted, kGenTime, {}},
      {"after the signer expired",
       *brief_,
       trusted,
       kGenTime + 40 * kDay,
       {X509_V_ERR_CERT_HAS_EXPIRED}},
      {"before the signer was valid",
       *brief_,
       trusted,
       kGenTime - 40 * kDay,
       {X509_V_ERR_CERT_NOT_YET_VALID}},
      // The root is valid from 2000 on: before it, both certificates are not yet valid.
      {"before the root was valid",
       *brief_,
       trusted,
       900'000'000,
       {X509_V_ERR_CERT_NOT_YET_VALID, X509_V_ERR_CERT_NOT_YET_VALID}},
      // Expired, and its chain ends in a root that is not trusted: not expiry alone.
      {"an expired signer under another root",
       *brief_,
       rogue,
       kGenTime + 40 * kDay,
       {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, X509_V_ERR_CERT_HAS_EXPIRED}},
      {"a decoy carried beside the chain", carrying_decoy, trusted, kGenTime, {}},
      {"the decoy expired, the chain holds", carrying_decoy, trusted, kGenTime + 20 * kDay, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto check = check_signer_chain(token_of(row.signer), row.roots, row.at);
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(check->errors, row.errors);
    EXPECT_EQ(check->holds(), row.errors.empty());
    EXPECT_EQ(check->only_expired(), row.errors == std::vector<int>{X509_V_ERR_CERT_HAS_EXPIRED});
    EXPECT_EQ(check->holds(), openssl_verify(row.signer, row.roots, row.at) == 0);
  }
}

// The earliest notAfter of the chain that holds: the signer's here (the root lasts longer),
// never that of a certificate the token merely carries.
TEST_F(SignerChain, EarliestExpiryIsTheChainsOwn) {
  testing::TsaSigner carrying_decoy = *brief_;
  carrying_decoy.extra_certificates = pki() / "extra-with-decoy.pem";
  const auto check =
      check_signer_chain(token_of(carrying_decoy), TrustRoots(pki() / "tsa-root.pem"), kGenTime);
  ASSERT_TRUE(check) << check.error();
  ASSERT_TRUE(check->holds());
  EXPECT_EQ(check->earliest_expiry, "2020-07-01T00:00:00Z");
  const auto expired = check_signer_chain(token_of(carrying_decoy),
                                          TrustRoots(pki() / "tsa-root.pem"), kGenTime + 40 * kDay);
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->earliest_expiry);  // a chain that fails names no date
}

// Several trust root files are trusted alike; one that cannot be read is an error, not a verdict.
TEST_F(SignerChain, TrustRootsAndUnreadableInput) {
  const Bytes token = token_of(*brief_);
  const TrustRoots both(
      std::vector<std::filesystem::path>{pki() / "rogue-root.pem", pki() / "tsa-root.pem"});
  const auto check = check_signer_chain(token, both, kGenTime);
  ASSERT_TRUE(check) << check.error();
  EXPECT_TRUE(check->holds());

  testing::write_file(pki() / "not-pem.pem", "no certificate here\n");
  const auto unreadable = check_signer_chain(token, TrustRoots(pki() / "not-pem.pem"), kGenTime);
  ASSERT_FALSE(unreadable);
  EXPECT_NE(unreadable.error().find("cannot load trust certificate"), std::string::npos)
      << unreadable.error();

  const auto cut = check_signer_chain(ByteView(token).first(token.size() - 3),
                                      TrustRoots(pki() / "tsa-root.pem"), kGenTime);
  EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace qeb
