// Sealing with --ltv through the program: a loopback TSA signs with a signer of the revocation PKI
// (an intermediate CA under the test root), and a loopback revocation server answers at the URLs
// its certificates name. The material stored in the pack is read back with Python's json and the
// openssl program; faults of the revocation server (down, huge, wrong content, a redirect out of
// HTTP, an answer about another certificate) must never reach the pack.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/e2e_support.hpp"
#include "support/loopback_revocation.hpp"
#include "support/loopback_tsa.hpp"
#include "support/process.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackRevocation;
using testing::LoopbackTsa;
using testing::write_file;

const std::regex kTimeShape("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// A PKI of its own (the revocation PKI changes the root's database), a TSA signing with
// tsa-int-good and its intermediate beside it, and the revocation server of that PKI.
class LtvSealing : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "pki");
    testing::make_test_pki(dir_ / "pki");
    tsa_ = std::make_unique<LoopbackTsa>(0, dir_ / "pki");
    revocation_ = std::make_unique<LoopbackRevocation>(dir_ / "pki");
    tsa_->set_signer("tsa-int-good", "tsa-intermediate-chain.pem");
    ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0);
    write_file(dir_ / "content.bin", "bytes worth long-term evidence");
  }

  ProcessResult run(const std::vector<std::string>& arguments) {
    ProcessOptions options;
    if (tsa_) {
      options.environment["QEB_PACK_TSA_CA_FILE"] = tsa_->tls_ca_file().string();
      options.environment["QEB_PACK_TSA_ROOT"] = (dir_ / "pki" / "tsa-root.pem").string();
      options = with_tsa_endpoint(tsa_->endpoint(), std::move(options));
    }
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments, std::move(options));
  }

  ProcessResult seal(const std::string& id, const std::vector<std::string>& extra) {
    std::vector<std::string> arguments = {"content.bin", "prof", id, "--key", "key.json"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(arguments);
  }

  nlohmann::json tsa_member(const std::string& id) {
    return read_json(dir_ / (id + "_v5_pack.json"))["tsa"];
  }

  // Writes entry `index` of validation.<member> as DER and runs openssl over it.
  ProcessResult openssl_on(const nlohmann::json& validation, const std::string& member,
                           std::size_t index, std::vector<std::string> arguments) {
    const std::string file = member + std::to_string(index) + ".der";
    write_file(dir_ / file, base64_decode(validation[member][index].get<std::string>()));
    for (std::string& argument : arguments) {
      if (argument == "{}") argument = file;
    }
    return openssl(dir_.path(), arguments);
  }

  TempDir dir_;
  std::unique_ptr<LoopbackTsa> tsa_;
  std::unique_ptr<LoopbackRevocation> revocation_;
};

TEST_F(LtvSealing, GathersTheChainAndAnOcspAnswerForEachCertificate) {
  const ProcessResult sealed = seal("ltv", {"--ltv"});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  EXPECT_NE(sealed.standard_error.find(
                "[tsa] validation material: 2 certificates, 2 OCSP responses, 0 CRLs"),
            std::string::npos)
      << sealed.standard_error;
  EXPECT_EQ(sealed.standard_error.find("WARNING"), std::string::npos) << sealed.standard_error;

  // Python's json reads the counts.
  const ProcessResult counted =
      testing::run_process({"python3", "-c",
                            "import json,sys; v=json.load(open(sys.argv[1]))['tsa']['validation']; "
                            "print(len(v['certificates']), len(v['ocsp']), len(v['crls']))",
                            (dir_ / "ltv_v5_pack.json").string()});
  EXPECT_EQ(counted.standard_output, "2 2 0\n") << counted.standard_error;

  const nlohmann::json validation = tsa_member("ltv")["validation"];
  EXPECT_TRUE(std::regex_match(validation["gathered_at"].get<std::string>(), kTimeShape));
  const ProcessResult signer = openssl_on(
      validation, "certificates", 0,
      {"x509", "-inform", "DER", "-in", "{}", "-noout", "-subject", "-nameopt", "RFC2253"});
  EXPECT_NE(signer.standard_output.find("CN=qeb Test TSA good"), std::string::npos)
      << signer.standard_output;
  const ProcessResult intermediate = openssl_on(
      validation, "certificates", 1, {"x509", "-inform", "DER", "-in", "{}", "-noout", "-subject"});
  EXPECT_NE(intermediate.standard_output.find("Intermediate"), std::string::npos)
      << intermediate.standard_output;
  for (std::size_t i = 0; i < 2; ++i) {
    const ProcessResult answer =
        openssl_on(validation, "ocsp", i, {"ocsp", "-respin", "{}", "-resp_text", "-noverify"});
    EXPECT_NE(answer.standard_output.find("OCSP Response Status: successful"), std::string::npos);
    EXPECT_NE(answer.standard_output.find("Cert Status: good"), std::string::npos)
        << answer.standard_output;
  }
  // One OCSP request per certificate below the root, each by POST; no CRL was needed.
  std::string log;
  for (const std::string& line : revocation_->requests()) log += line + "\n";
  EXPECT_EQ(count_of(log, "POST /ocsp ok"), 2u) << log;
  EXPECT_EQ(count_of(log, "/crl/"), 0u) << log;

  // The pack still verifies, and sealing without --ltv stores no material, as before.
  EXPECT_EQ(run({"--verify", "ltv_v5_pack.json"}).exit_status, 0);
  ASSERT_EQ(seal("plain", {}).exit_status, 0);
  EXPECT_FALSE(tsa_member("plain").contains("validation"));
  EXPECT_TRUE(tsa_member("plain")["present"].get<bool>());
}

// The pack alone, with the TSA and every revocation service gone, years after its TSA's
// certificates expired: judged at genTime from the material it carries.
TEST_F(LtvSealing, SealedMaterialVerifiesOfflineDecadesLater) {
  ASSERT_EQ(seal("kept", {"--ltv"}).exit_status, 0);
  ASSERT_EQ(seal("bare", {}).exit_status, 0);
  const std::string key = run({"--public-key", "key.json"}).standard_output;
  ASSERT_EQ(key.size(), 65u);
  tsa_.reset();
  revocation_.reset();
  const std::vector<std::string> strict = {"--strict",
                                           "--trusted-key",
                                           key.substr(0, 64),
                                           "--tsa-root",
                                           (dir_ / "pki" / "tsa-root.pem").string(),
                                           "--require-ltv"};
  const auto verify = [&](const std::string& id, std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"--verify", id + "_v5_pack.json", "--content",
                                          "content.bin", "--details"};
    arguments.insert(arguments.end(), strict.begin(), strict.end());
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return run(arguments);
  };
  const ProcessResult now = verify("kept", {});
  EXPECT_EQ(now.exit_status, 0) << now.standard_output << now.standard_error;
  EXPECT_NE(now.standard_output.find("revocation:"), std::string::npos) << now.standard_output;
  const ProcessResult later = verify("kept", {"--at", "2070-01-01T00:00:00Z", "--at-signing-time"});
  EXPECT_EQ(later.exit_status, 0) << later.standard_output << later.standard_error;
  EXPECT_NE(later.standard_output.find("valid_until:"), std::string::npos) << later.standard_output;
  // The same seal without material has nothing to be judged by.
  const ProcessResult bare = verify("bare", {"--at", "2070-01-01T00:00:00Z", "--at-signing-time"});
  EXPECT_NE(bare.exit_status, 0);
  EXPECT_NE((bare.standard_output + bare.standard_error).find("TSA_LTV_MISSING"), std::string::npos)
      << bare.standard_output << bare.standard_error;
}

TEST_F(LtvSealing, OcspDownFallsBackToTheCrls) {
  // CRLs are dated when the PKI was made: a genTime an hour earlier lets them speak for it.
  tsa_->set_clock_offset("-1h");
  revocation_->set_mode("ocsp", "http500");
  const ProcessResult sealed = seal("crl", {"--ltv"});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  EXPECT_EQ(sealed.standard_error.find("WARNING"), std::string::npos) << sealed.standard_error;
  const nlohmann::json validation = tsa_member("crl")["validation"];
  ASSERT_EQ(validation["crls"].size(), 2u) << validation.dump();
  EXPECT_EQ(validation["ocsp"].size(), 0u);
  EXPECT_EQ(validation["certificates"].size(), 2u);
  const ProcessResult first = openssl_on(
      validation, "crls", 0, {"crl", "-inform", "DER", "-in", "{}", "-noout", "-issuer"});
  EXPECT_NE(first.standard_output.find("Intermediate"), std::string::npos) << first.standard_output;
  const ProcessResult second = openssl_on(
      validation, "crls", 1, {"crl", "-inform", "DER", "-in", "{}", "-noout", "-issuer"});
  EXPECT_NE(second.standard_output.find("Root CA"), std::string::npos) << second.standard_output;
}

TEST_F(LtvSealing, MissingPartsAreWarnedAndThePackIsWritten) {
  revocation_->set_mode("http500");
  const ProcessResult sealed = seal("down", {"--ltv"});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  EXPECT_NE(sealed.standard_output.find("PACK CREATED: down_v5_pack.json"), std::string::npos);
  EXPECT_EQ(count_of(sealed.standard_error,
                     "[tsa] WARNING: validation material incomplete: no revocation "
                     "data for "),
            2u)
      << sealed.standard_error;
  EXPECT_NE(sealed.standard_error.find("HTTP: http status: 500"), std::string::npos)
      << sealed.standard_error;
  const nlohmann::json member = tsa_member("down");
  EXPECT_TRUE(member["present"].get<bool>());
  EXPECT_EQ(member["validation"]["certificates"].size(), 2u);
  EXPECT_EQ(member["validation"]["ocsp"].size(), 0u);
  EXPECT_EQ(member["validation"]["crls"].size(), 0u);
}

TEST_F(LtvSealing, ACrlOlderThanGenTimeIsMissingWithWhenANewerOneComes) {
  // A genTime two minutes ahead (within the five minutes of skew sealing allows) lies surely after
  // the CRLs, which were made with the PKI.
  tsa_->set_clock_offset("+2m");
  revocation_->set_mode("ocsp", "http500");
  const ProcessResult sealed = seal("stale", {"--ltv"});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  EXPECT_NE(sealed.standard_error.find("is before genTime"), std::string::npos)
      << sealed.standard_error;
  EXPECT_NE(sealed.standard_error.find("a newer one can be fetched after its nextUpdate"),
            std::string::npos)
      << sealed.standard_error;
  EXPECT_EQ(tsa_member("stale")["validation"]["crls"].size(), 0u);
}

TEST_F(LtvSealing, LtvRequiredMakesMissingPartsATsaFailure) {
  revocation_->set_mode("http500");
  const ProcessResult sealed = seal("required", {"--ltv-required"});
  // As after any other TSA failure: the pack is written without a token, after a warning.
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  EXPECT_NE(sealed.standard_output.find("tsa:         none"), std::string::npos)
      << sealed.standard_output;
  // The TSA comes from QEB_PACK_TSA, a chosen TSA, so its warning names it.
  EXPECT_NE(sealed.standard_error.find(": validation material incomplete: no revocation data"),
            std::string::npos)
      << sealed.standard_error;
  const nlohmann::json member = tsa_member("required");
  EXPECT_FALSE(member["present"].get<bool>());
  EXPECT_NE(member["error"].get<std::string>().find(": validation material incomplete: "),
            std::string::npos);

  // With chosen TSAs, the failure gives the TSA up for the next one.
  const std::string url = tsa_->endpoint();
  const ProcessResult fallback =
      seal("fallback", {"--ltv-required", "--tsa", url, "--tsa", url, "--tsa-retries", "2"});
  ASSERT_EQ(fallback.exit_status, 0) << fallback.standard_error;
  EXPECT_EQ(count_of(fallback.standard_error,
                     "[tsa] WARNING: " + url + ": validation material incomplete"),
            2u)
      << fallback.standard_error;
  EXPECT_EQ(count_of(fallback.standard_error, "[tsa] retry"), 0u) << fallback.standard_error;
}

TEST_F(LtvSealing, TsaChainLetsATokenWithoutItsIntermediatePass) {
  tsa_->set_signer("tsa-int-good", "tsa-extra-certs.pem");  // the root only
  const ProcessResult without = seal("without", {});
  ASSERT_EQ(without.exit_status, 0) << without.standard_error;
  EXPECT_NE(without.standard_error.find("token does not verify"), std::string::npos)
      << without.standard_error;
  EXPECT_FALSE(tsa_member("without")["present"].get<bool>());

  const std::string chain = (dir_ / "pki" / "tsa-intermediate-chain.pem").string();
  const ProcessResult with = seal("with", {"--tsa-chain", chain, "--ltv"});
  ASSERT_EQ(with.exit_status, 0) << with.standard_error;
  EXPECT_TRUE(tsa_member("with")["present"].get<bool>()) << with.standard_error;
  EXPECT_EQ(tsa_member("with")["validation"]["certificates"].size(), 2u);
  EXPECT_EQ(tsa_member("with")["validation"]["ocsp"].size(), 2u);
  // Verification finds the intermediate in the material, also once the chain has expired.
  const std::string key = run({"--public-key", "key.json"}).standard_output.substr(0, 64);
  tsa_.reset();
  revocation_.reset();
  const std::string root = (dir_ / "pki" / "tsa-root.pem").string();
  for (const std::vector<std::string>& at :
       {std::vector<std::string>{},
        std::vector<std::string>{"--at", "2070-01-01T00:00:00Z", "--at-signing-time"}}) {
    std::vector<std::string> arguments = {"--verify",    "with_v5_pack.json", "--content",
                                          "content.bin", "--tsa-root",        root,
                                          "--strict",    "--trusted-key",     key};
    arguments.insert(arguments.end(), at.begin(), at.end());
    const ProcessResult verified = run(arguments);
    EXPECT_EQ(verified.exit_status, 0) << verified.standard_output << verified.standard_error;
  }
}

// With --ltv, a token that does not carry its intermediate is checked with the one its
// certificate's caIssuers URL gives, and that intermediate is stored with the rest.
TEST_F(LtvSealing, CaIssuersCompletesAChainTheTokenDoesNotCarry) {
  tsa_->set_signer("tsa-int-good", "tsa-extra-certs.pem");  // the root only
  const ProcessResult sealed = seal("fetched", {"--ltv"});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  EXPECT_TRUE(tsa_member("fetched")["present"].get<bool>()) << sealed.standard_error;
  const nlohmann::json validation = tsa_member("fetched")["validation"];
  EXPECT_EQ(validation["certificates"].size(), 2u) << validation.dump();
  EXPECT_EQ(validation["ocsp"].size(), 2u) << validation.dump();
  std::string log;
  for (const std::string& line : revocation_->requests()) log += line + "\n";
  EXPECT_NE(log.find("/ca/"), std::string::npos) << log;
  // The intermediate came from the revocation server, not from the TSA or the command line.
  const ProcessResult intermediate = openssl_on(
      validation, "certificates", 1, {"x509", "-inform", "DER", "-in", "{}", "-noout", "-subject"});
  EXPECT_NE(intermediate.standard_output.find("Intermediate"), std::string::npos)
      << intermediate.standard_output;
}

TEST_F(LtvSealing, BatchPacksAndExportsGatherToo) {
  ASSERT_EQ(run({"--seal-batch", "batch", "prof", "content.bin", "--key", "key.json", "--ltv"})
                .exit_status,
            0);
  const nlohmann::json validation = tsa_member("batch")["validation"];
  EXPECT_EQ(validation["certificates"].size(), 2u) << validation.dump();
  EXPECT_EQ(validation["ocsp"].size(), 2u);

  const ProcessResult exported = run({"--tsa-export", "token.der", "root.txt", "--ltv"});
  ASSERT_EQ(exported.exit_status, 0) << exported.standard_error;
  EXPECT_NE(exported.standard_output.find(
                "validation_certificates=2\nvalidation_ocsp=2\nvalidation_crls=0\n"),
            std::string::npos)
      << exported.standard_output;
  // Without --ltv, the export's output is as before.
  const ProcessResult plain = run({"--tsa-export", "token2.der", "root2.txt"});
  ASSERT_EQ(plain.exit_status, 0);
  EXPECT_EQ(plain.standard_output.find("validation"), std::string::npos);

  // An export whose material is incomplete fails as any TSA failure does with --ltv-required.
  revocation_->set_mode("http500");
  const ProcessResult required = run({"--tsa-export", "token3.der", "root3.txt", "--ltv-required"});
  EXPECT_EQ(required.exit_status, 1);
  EXPECT_NE(required.standard_error.find("TSA_EXPORT=FAIL "), std::string::npos);
  EXPECT_NE(required.standard_error.find("validation material incomplete: "), std::string::npos);
}

// Each fault of the revocation server: refused, never stored, never a crash.
TEST_F(LtvSealing, FetchedDataThatIsNotMaterialIsRefused) {
  struct Case {
    const char* kind;
    const char* mode;
    const char* says;
    const char* signer;
  };
  const Case cases[] = {
      {"ocsp", "huge", "reply body exceeds 1048576 bytes", "tsa-int-good"},
      {"ocsp", "not_der", "not a DER OCSP response", "tsa-int-good"},
      {"ocsp", "redirect_file", "HTTP: Protocol \"file\" not supported", "tsa-int-good"},
      {"ocsp", "ocsp_other_cert", "it says nothing about the certificate", "tsa-int-revoked-after"},
      {"ocsp", "ocsp_not_delegated", "not signed by the certificate's issuer", "tsa-int-good"},
      {"crl", "huge", "reply body exceeds 1048576 bytes", "tsa-int-good"},
      {"crl", "redirect_file", "HTTP: Protocol \"file\" not supported", "tsa-int-good"},
  };
  int n = 0;
  for (const Case& one : cases) {
    SCOPED_TRACE(std::string(one.kind) + " " + one.mode);
    // The other kind gives nothing either: no OCSP answer to rely on, no CRL to fall back on.
    const bool ocsp_case = std::string(one.kind) == "ocsp";
    revocation_->set_mode("ok");
    revocation_->set_mode(ocsp_case ? "crl" : "ocsp", "not_der");
    revocation_->set_mode(one.kind, one.mode);
    // ocsp_other_cert answers about tsa-int-good: another signer's token must not take it.
    tsa_->set_signer(one.signer, "tsa-intermediate-chain.pem");
    const std::string id = "fault" + std::to_string(n++);
    const ProcessResult sealed = seal(id, {"--ltv"});
    ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
    EXPECT_NE(sealed.standard_error.find(one.says), std::string::npos) << sealed.standard_error;
    EXPECT_NE(sealed.standard_error.find(ocsp_case ? "not a DER CRL" : "not a DER OCSP response"),
              std::string::npos)
        << sealed.standard_error;
    const nlohmann::json validation = tsa_member(id)["validation"];
    EXPECT_EQ(validation["ocsp"].size(), 0u) << validation.dump();
    EXPECT_EQ(validation["crls"].size(), 0u);
  }
  // A redirect to a file is never followed: nothing but http and https is fetched.
  std::string log;
  for (const std::string& line : revocation_->requests()) log += line + "\n";
  EXPECT_NE(log.find("redirect_file"), std::string::npos) << log;
}

}  // namespace
}  // namespace qeb::e2e
