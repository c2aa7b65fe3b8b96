// --verify and --verify-member on packs whose "tsa" member carries validation material, through the
// program: tokens by the revocation test world's signers at genTime 2025-06-01, CRLs that
// `openssl ca` made and OCSP responses that `openssl ocsp` fetched from the loopback revocation
// server, put beside the token in a pack sealed with --no-tsa (the "tsa" member lies outside the
// root). The program itself never reaches the server: it judges the material it is given.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "e2e/e2e_support.hpp"
#include "support/loopback_revocation.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/tsa_request.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackRevocation;
using testing::read_file;
using testing::write_file;

// What a pack's "validation" member holds, by the names of files of the revocation world.
struct Material {
  std::vector<std::string> certificates;  // PEM files of the PKI ("tsa-intermediate.pem")
  std::vector<std::string> crls;          // served CRLs ("intermediate", "other-ca")
  std::vector<std::string> ocsp;          // OCSP responses fetched by fetch_ocsp ("good")
};

class LtvVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<LoopbackRevocation>();
    answers_ = std::make_unique<TempDir>();
    // The signers' own answers from the intermediate's delegated responder, the intermediate's
    // from the root, and one for tsa-int-good from a responder the intermediate did not delegate.
    for (const char* name : {"good", "revoked-after", "compromised"}) {
      fetch_ocsp(std::string("tsa-int-") + name + ".pem", "tsa-intermediate.pem", name);
    }
    fetch_ocsp("tsa-intermediate.pem", "tsa-root.pem", "intermediate");
    server_->set_mode("ocsp", "ocsp_not_delegated");
    fetch_ocsp("tsa-int-good.pem", "tsa-intermediate.pem", "good-not-delegated");
    server_->set_mode("ok");
  }
  static void TearDownTestSuite() {
    answers_.reset();
    server_.reset();
  }

  // `openssl ocsp` asks the loopback server about `certificate` and keeps the DER answer as
  // answers_/<name>.der.
  static void fetch_ocsp(const std::string& certificate, const std::string& issuer,
                         const std::string& name) {
    const ProcessResult fetched =
        testing::run_process({"openssl", "ocsp", "-url", server_->base_url() + "/ocsp", "-issuer",
                              pki(issuer), "-cert", pki(certificate), "-no_nonce", "-noverify",
                              "-respout", (answers_->path() / (name + ".der")).string()});
    ASSERT_EQ(fetched.exit_status, 0) << fetched.standard_error;
  }

  static std::string pki(const std::string& name) { return (server_->pki_dir() / name).string(); }

  void SetUp() override {
    ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0);
    public_key_ = read_json(dir_ / "key.json")["public"];
    write_file(dir_ / "content.bin", "bytes with long-term evidence");
  }

  void TearDown() override { EXPECT_EQ(verify_report_schema_errors(reports_), ""); }

  ProcessResult run(const std::vector<std::string>& arguments) {
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments);
  }

  // --verify of `pack` against the revocation world's root, with `options` after it.
  ProcessResult verify(const std::string& pack, const std::vector<std::string>& options = {}) {
    std::vector<std::string> arguments = {"--verify", pack, "--tsa-root", pki("tsa-root.pem")};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return run(arguments);
  }

  std::vector<std::string> strict() const {
    return {"--strict", "--content", "content.bin", "--trusted-key", public_key_};
  }

  static std::string der_base64(const std::string& file) { return base64_encode(read_file(file)); }

  static nlohmann::json material_json(const Material& material) {
    nlohmann::json validation = {{"certificates", nlohmann::json::array()},
                                 {"crls", nlohmann::json::array()},
                                 {"ocsp", nlohmann::json::array()},
                                 {"gathered_at", "2026-01-01T00:00:00Z"}};
    for (const std::string& name : material.certificates) {
      const ProcessResult der =
          testing::run_process({"openssl", "x509", "-in", pki(name), "-outform", "DER"});
      validation["certificates"].push_back(base64_encode(der.standard_output));
    }
    for (const std::string& name : material.crls) {
      validation["crls"].push_back(der_base64(server_->served_file("crl/" + name + ".crl")));
    }
    for (const std::string& name : material.ocsp) {
      validation["ocsp"].push_back(der_base64((answers_->path() / (name + ".der")).string()));
    }
    return validation;
  }

  // A "tsa" member with a token by `signer` (tsa-int-<signer>) over `root` with genTime
  // 2025-06-01, and `validation` beside it when that is not null.
  static nlohmann::json tsa_member(const std::string& root, const std::string& signer,
                                   const nlohmann::json& validation) {
    Sha256Digest digest{};
    const Bytes root_bytes = hex_decode(root).value();
    std::copy(root_bytes.begin(), root_bytes.end(), digest.begin());
    const Bytes query = build_timestamp_request(digest, 0x5151A5A5u);
    const Bytes token = testing::token_with_gen_time(
        testing::intermediate_signer(server_->pki_dir(), "tsa-int-" + signer), query,
        testing::kRevocationGenTime);
    nlohmann::json tsa = obtained_tsa_member(root, std::string(as_text(query)),
                                             std::string(as_text(token)), "revocation-world");
    if (!validation.is_null()) tsa["validation"] = validation;
    return tsa;
  }

  // A pack sealed without a time-stamp, then given tsa_member(its root, signer, validation).
  std::string pack_with(const std::string& id, const std::string& signer,
                        const nlohmann::json& validation) {
    EXPECT_EQ(run({"content.bin", "prof", id, "--key", "key.json", "--no-tsa"}).exit_status, 0);
    std::string file = id + "_v5_pack.json";
    auto pack = read_json(dir_ / file);
    pack["tsa"] = tsa_member(pack["root"], signer, validation);
    write_file(dir_ / file, pack.dump(2));
    return file;
  }

  nlohmann::json kept_report(const ProcessResult& result) {
    const std::filesystem::path file =
        dir_ / ("report_" + std::to_string(reports_.size()) + ".json");
    write_file(file, result.standard_output);
    reports_.push_back(file);
    return nlohmann::json::parse(result.standard_output);
  }

  static inline std::unique_ptr<LoopbackRevocation> server_;
  static inline std::unique_ptr<TempDir> answers_;
  TempDir dir_;
  std::string public_key_;
  std::vector<std::filesystem::path> reports_;
};

const Material kChainByOcsp = {{"tsa-intermediate.pem"}, {}, {"good", "intermediate"}};

// The signers of the revocation world, each with material that decides its status, and material
// that cannot decide: the verdict, the code and the detail that names why, with and without
// --strict.
TEST_F(LtvVerify, RevocationTable) {
  const std::string good_subject = "CN=qeb Test TSA good,O=qeb test";
  const std::string not_delegated_refusal =
      "validation.ocsp[0]: not signed by the certificate's issuer or a responder it delegated";
  const struct {
    const char* name;
    std::string signer;
    nlohmann::json validation;
    const char* code;    // the time-stamp's code
    std::string detail;  // its detail starts with this; empty for a verified one
  } cases[] = {
      {"good by OCSP", "good", material_json(kChainByOcsp), "TSA_CRYPTO_VERIFIED", ""},
      {"good by CRL only", "good",
       material_json({{"tsa-intermediate.pem"}, {"intermediate", "root"}, {}}),
       "TSA_CRYPTO_VERIFIED", ""},
      {"revoked before genTime (superseded)", "revoked-before",
       material_json({{"tsa-intermediate.pem"}, {"intermediate", "root"}, {}}), "TSA_REVOKED",
       "CN=qeb Test TSA revoked-before,O=qeb test revoked at 2025-03-01T00:00:00Z, reason "
       "superseded (crl)"},
      {"keyCompromise after genTime", "compromised",
       material_json({{"tsa-intermediate.pem"}, {}, {"compromised", "intermediate"}}),
       "TSA_REVOKED",
       "CN=qeb Test TSA compromised,O=qeb test revoked at 2025-09-01T00:00:00Z, reason "
       "keyCompromise (ocsp)"},
      {"cessationOfOperation after genTime by OCSP", "revoked-after",
       material_json({{"tsa-intermediate.pem"}, {}, {"revoked-after", "intermediate"}}),
       "TSA_CRYPTO_VERIFIED", ""},
      {"cessationOfOperation after genTime by CRL", "revoked-after",
       material_json({{"tsa-intermediate.pem"}, {"intermediate", "root"}, {}}),
       "TSA_CRYPTO_VERIFIED", ""},
      {"no reason code", "unspecified",
       material_json({{"tsa-intermediate.pem"}, {"intermediate", "root"}, {}}), "TSA_REVOKED",
       "CN=qeb Test TSA unspecified,O=qeb test revoked at 2025-09-01T00:00:00Z, reason not "
       "given (crl)"},
      {"OCSP signer the issuer did not delegate", "good",
       material_json({{"tsa-intermediate.pem"}, {"root"}, {"good-not-delegated"}}),
       "TSA_REVOCATION_UNKNOWN",
       "no usable revocation data for " + good_subject + ": " + not_delegated_refusal},
      {"CRL of another issuer", "good",
       material_json({{"tsa-intermediate.pem"}, {"other-ca", "root"}, {}}),
       "TSA_REVOCATION_UNKNOWN",
       "no usable revocation data for " + good_subject +
           ": validation.crls[0]: issued by CN=qeb Test Unrelated CA,O=qeb test, no issuer of "
           "the signer's chain"},
      {"CRL older than genTime", "good",
       material_json({{"tsa-intermediate.pem"}, {"intermediate-before-gentime", "root"}, {}}),
       "TSA_REVOCATION_UNKNOWN",
       "no usable revocation data for " + good_subject +
           ": validation.crls[0]: thisUpdate 2025-05-01T00:00:00Z is before genTime "
           "2025-06-01T00:00:00Z"},
      {"material of another chain", "good", material_json({{"other-ca.pem"}, {"other-ca"}, {}}),
       "TSA_REVOCATION_UNKNOWN", "no usable revocation data for " + good_subject + ": "},
      {"material that cannot be read",
       "good",
       {{"crls", {"bm90IGEgQ1JM"}}, {"ocsp", nlohmann::json::array()}},
       "TSA_REVOCATION_UNKNOWN",
       "validation.crls[0]: not a DER CRL"},
      {"material that is not an object", "good", nlohmann::json::array(), "TSA_REVOCATION_UNKNOWN",
       "validation"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pack = pack_with("case" + std::to_string(index++), c.signer, c.validation);
    const std::string code = c.code;
    const bool verified = code == "TSA_CRYPTO_VERIFIED";
    const bool invalid = code == "TSA_REVOKED";
    const std::string status = verified ? "VERIFIED" : invalid ? "INVALID" : "UNAVAILABLE";

    // Without --strict only an INVALID time-stamp fails the pack.
    const ProcessResult plain = verify(pack);
    ASSERT_EQ(plain.exit_status, invalid ? 1 : 0) << plain.standard_output << plain.standard_error;
    if (invalid) {
      EXPECT_EQ(plain.standard_error.rfind(
                    "VERIFICATION FAILED\nCode: " + code + "\nReason: " + c.detail + "\n", 0),
                0u)
          << plain.standard_error;
    } else {
      EXPECT_NE(plain.standard_output.find("\ntsa:         " + status + " | code: " + code + " | " +
                                           c.detail),
                std::string::npos)
          << plain.standard_output;
    }

    // --strict fails everything but a verified time-stamp; the JSON report says the same.
    std::vector<std::string> options = strict();
    options.push_back("--json");
    const ProcessResult strict_json = verify(pack, options);
    EXPECT_EQ(strict_json.exit_status, verified ? 0 : 1) << strict_json.standard_error;
    const nlohmann::json report = kept_report(strict_json);
    EXPECT_EQ(report["verdict"], verified ? "verified" : "failed");
    EXPECT_EQ(report["time_stamp"]["status"], status);
    EXPECT_EQ(report["time_stamp"]["code"], code);
    EXPECT_EQ(report["time_stamp"]["provider"], "revocation-world");
    EXPECT_EQ(report["time_stamp"]["token"]["gen_time"], "2025-06-01T00:00:00Z");
    if (verified) {
      EXPECT_TRUE(report["code"].is_null());
      EXPECT_TRUE(report["time_stamp"]["valid_until"].is_string());
    } else {
      EXPECT_EQ(report["code"], code);
      EXPECT_EQ(report["reason"].get<std::string>().rfind(c.detail, 0), 0u) << report["reason"];
      EXPECT_FALSE(report["time_stamp"].contains("valid_until"));
    }
  }
}

// valid_until is the earliest of the chain's notAfter and the deciding data's nextUpdate: here
// the nextUpdate of the CRLs (`openssl ca -crl_nextupdate`), read back with `openssl crl`. The
// --details lines name it and each certificate's status with what decided it.
TEST_F(LtvVerify, ValidUntilInTheJsonReportAndTheDetails) {
  const std::string pack = pack_with(
      "dated", "good", material_json({{"tsa-intermediate.pem"}, {"intermediate", "root"}, {}}));
  const ProcessResult next_update =
      testing::run_process({"openssl", "crl", "-inform", "DER", "-in",
                            server_->served_file("crl/intermediate.crl").string(), "-noout",
                            "-nextupdate", "-dateopt", "iso_8601"});
  ASSERT_EQ(next_update.exit_status, 0) << next_update.standard_error;
  // "nextUpdate=2027-01-14 05:59:12Z"
  std::string expected =
      next_update.standard_output.substr(next_update.standard_output.find('=') + 1);
  expected = expected.substr(0, 10) + "T" + expected.substr(11, 9);

  std::vector<std::string> options = strict();
  options.push_back("--json");
  const nlohmann::json report = kept_report(verify(pack, options));
  EXPECT_EQ(report["time_stamp"]["valid_until"], expected);

  const ProcessResult details = verify(pack, {"--details"});
  ASSERT_EQ(details.exit_status, 0) << details.standard_error;
  EXPECT_NE(details.standard_output.find("\nvalid_until:          " + expected + "\n"),
            std::string::npos)
      << details.standard_output;
  EXPECT_NE(details.standard_output.find(
                "\nrevocation:           CN=qeb Test TSA good,O=qeb test: good (crl); CN=qeb Test "
                "TSA Intermediate CA,O=qeb test: good (crl)\n"),
            std::string::npos)
      << details.standard_output;

  // A revoked signer's lines name the reason and the time; the report has no valid_until.
  const std::string revoked =
      pack_with("revoked", "compromised",
                material_json({{"tsa-intermediate.pem"}, {}, {"compromised", "intermediate"}}));
  const ProcessResult failed = verify(revoked, {"--details"});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.standard_error.find("valid_until:"), std::string::npos);
  EXPECT_NE(failed.standard_error.find("\nrevocation:           CN=qeb Test TSA compromised,O=qeb "
                                       "test: revoked (ocsp: keyCompromise at "
                                       "2025-09-01T00:00:00Z); CN=qeb Test TSA Intermediate "
                                       "CA,O=qeb test: good (ocsp)\n"),
            std::string::npos)
      << failed.standard_error;
}

// Good material adds the two --details lines and "valid_until" and nothing else: the plain report
// is the one the same pack gives without material, byte for byte, and so is the JSON report
// without that one member.
TEST_F(LtvVerify, MaterialChangesNothingElseOfTheReports) {
  const std::string with = pack_with("with", "good", material_json(kChainByOcsp));
  // The same token and pack, without the member.
  nlohmann::json pack = read_json(dir_ / with);
  pack["tsa"].erase("validation");
  write_file(dir_ / "without_v5_pack.json", pack.dump(2));

  EXPECT_EQ(verify(with).standard_output, verify("without_v5_pack.json").standard_output);
  std::vector<std::string> json = strict();
  json.push_back("--json");
  nlohmann::json with_report = kept_report(verify(with, json));
  const nlohmann::json without_report = kept_report(verify("without_v5_pack.json", json));
  const nlohmann::json report_valid_until = with_report["time_stamp"]["valid_until"];
  EXPECT_FALSE(without_report["time_stamp"].contains("valid_until"));
  with_report["time_stamp"].erase("valid_until");
  // renew_before is the material's valid_until with material, the chain's expiry without.
  EXPECT_EQ(with_report["time_stamp"]["renew_before"], report_valid_until);
  with_report["time_stamp"].erase("renew_before");
  nlohmann::json without_renewal = without_report;
  without_renewal["time_stamp"].erase("renew_before");
  EXPECT_EQ(with_report, without_renewal);

  std::vector<std::string> with_lines = lines(verify(with, {"--details"}).standard_output);
  std::vector<std::string> without_lines =
      lines(verify("without_v5_pack.json", {"--details"}).standard_output);
  for (std::vector<std::string>* report_lines : {&with_lines, &without_lines}) {
    ASSERT_EQ(report_lines->back().rfind("renew_before:         ", 0), 0u);
    report_lines->pop_back();
  }
  ASSERT_EQ(with_lines.size(), without_lines.size() + 2);
  EXPECT_EQ(with_lines[with_lines.size() - 2].rfind("valid_until:          ", 0), 0u);
  EXPECT_EQ(with_lines.back().rfind("revocation:           ", 0), 0u);
  with_lines.resize(without_lines.size());
  EXPECT_EQ(with_lines, without_lines);
}

// Years later, with every certificate expired and the servers gone: the chain is judged as of
// genTime and the revocation from the material alone.
TEST_F(LtvVerify, DecadesLaterWithoutNetwork) {
  const std::string pack = pack_with("later", "good", material_json(kChainByOcsp));
  server_->stop();
  std::vector<std::string> options = strict();
  options.insert(options.end(), {"--at", "2040-01-01T00:00:00Z", "--at-signing-time", "--json"});
  const ProcessResult result = verify(pack, options);
  EXPECT_EQ(result.exit_status, 0) << result.standard_output << result.standard_error;
  const nlohmann::json report = kept_report(result);
  EXPECT_EQ(report["time_stamp"]["code"], "TSA_VERIFIED_AT_SIGNING_TIME");
  EXPECT_TRUE(report["time_stamp"]["valid_until"].is_string());

  // Without --at-signing-time the expired chain fails in openssl, before the material counts.
  options.erase(options.end() - 2);
  const ProcessResult now_only = verify(pack, options);
  EXPECT_EQ(now_only.exit_status, 1);
  EXPECT_EQ(kept_report(now_only)["code"], "TSA_CRYPTO_INVALID");
}

// --require-ltv fails, under --strict, a verified time-stamp that carries no material; without
// --strict it changes nothing, and a pack with good material passes it.
TEST_F(LtvVerify, RequireLtv) {
  const std::string bare = pack_with("bare", "good", nullptr);
  const std::string kept = pack_with("kept", "good", material_json(kChainByOcsp));

  std::vector<std::string> options = strict();
  options.push_back("--require-ltv");
  const ProcessResult missing = verify(bare, options);
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.standard_error,
            "VERIFICATION FAILED\nCode: TSA_LTV_MISSING\nReason: the time-stamp carries no "
            "validation material\n");
  EXPECT_EQ(verify(kept, options).exit_status, 0);
  options.push_back("--json");
  const nlohmann::json report = kept_report(verify(bare, options));
  EXPECT_EQ(report["code"], "TSA_LTV_MISSING");
  EXPECT_EQ(report["time_stamp"]["status"], "UNAVAILABLE");
  EXPECT_EQ(report["checks"].back()["outcome"], "failed");

  EXPECT_EQ(verify(bare, {"--require-ltv"}).standard_output, verify(bare).standard_output);
  EXPECT_EQ(verify(bare, {"--require-ltv"}).exit_status, 0);
}

// A member proof carries the batch pack's "tsa" member, and --verify-member gives its material
// the same gate: a revoked signer fails, a good one shows valid_until, --require-ltv --strict
// fails a batch pack without material.
TEST_F(LtvVerify, MemberProofCarriesTheGate) {
  ASSERT_EQ(run({"--seal-batch", "batch", "prof", "content.bin", "--key", "key.json", "--no-tsa"})
                .exit_status,
            0);
  const std::filesystem::path proof_file = dir_ / "batch_proofs" / "content.bin.proof.json";
  const nlohmann::json proof = read_json(proof_file);
  const auto proof_with = [&](const std::string& name, const std::string& signer,
                              const nlohmann::json& validation) {
    nlohmann::json changed = proof;
    changed["batch_pack"]["tsa"] = tsa_member(proof["batch_pack"]["root"], signer, validation);
    write_file(dir_ / name, changed.dump(2));
    return name;
  };
  const auto verify_member = [&](const std::string& name, std::vector<std::string> more) {
    std::vector<std::string> arguments = {"--verify-member", name,         "--content",
                                          "content.bin",     "--tsa-root", pki("tsa-root.pem")};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run(arguments);
  };
  const std::vector<std::string> strict_member = {"--strict", "--trusted-key", public_key_};

  const ProcessResult revoked = verify_member(
      proof_with("revoked.json", "revoked-before",
                 material_json({{"tsa-intermediate.pem"}, {"intermediate", "root"}, {}})),
      {});
  EXPECT_EQ(revoked.exit_status, 1);
  EXPECT_EQ(revoked.standard_error,
            "VERIFICATION FAILED\nCode: TSA_REVOKED\nReason: CN=qeb Test TSA revoked-before,O=qeb "
            "test revoked at 2025-03-01T00:00:00Z, reason superseded (crl)\n");

  const std::string good = proof_with("good.json", "good", material_json(kChainByOcsp));
  std::vector<std::string> details = strict_member;
  details.push_back("--details");
  const ProcessResult verified = verify_member(good, details);
  EXPECT_EQ(verified.exit_status, 0) << verified.standard_error;
  EXPECT_NE(verified.standard_output.find("\nvalid_until:          "), std::string::npos)
      << verified.standard_output;
  std::vector<std::string> json = strict_member;
  json.insert(json.end(), {"--json", "--require-ltv"});
  EXPECT_TRUE(kept_report(verify_member(good, json))["time_stamp"]["valid_until"].is_string());

  const std::string bare = proof_with("bare.json", "good", nullptr);
  EXPECT_EQ(verify_member(bare, strict_member).exit_status, 0);
  const nlohmann::json missing = kept_report(verify_member(bare, json));
  EXPECT_EQ(missing["verdict"], "failed");
  EXPECT_EQ(missing["code"], "TSA_LTV_MISSING");
}

}  // namespace
}  // namespace qeb::e2e
