// --verify --json, --details and --at-signing-time through the loopback build of the program, on
// packs time-stamped by the loopback TSA and on packs whose token was signed by a TSA certificate
// that has expired since (made under the same test PKI).
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "e2e/e2e_support.hpp"
#include "support/loopback_tsa.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/tsa_request.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackTsa;
using testing::read_file;
using testing::write_file;

const std::filesystem::path kPki = QEB_TEST_E2E_DIR "/pki";

class VerifyReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0);
    public_key_ = read_json(dir_ / "key.json")["public"];
    write_file(dir_ / "content.bin", "bytes worth a report");
  }

  ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    return run_in(dir_.path(), QEB_TEST_LOOPBACK_PROGRAM, arguments, std::move(options));
  }

  std::vector<std::string> strict(std::vector<std::string> more = {}) const {
    std::vector<std::string> options = {"--strict", "--content", "content.bin", "--trusted-key",
                                        public_key_};
    options.insert(options.end(), more.begin(), more.end());
    return options;
  }

  ProcessResult verify(const std::string& pack, const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"--verify", pack};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return run(arguments);
  }

  // A pack sealed without a time-stamp, then given a token of `signer` over its root whose
  // genTime is `gen_time`: the "tsa" member lies outside the root, so the pack stays intact.
  std::string pack_with_token(const std::string& id, const testing::TsaSigner& signer,
                              long gen_time) {
    EXPECT_EQ(run({"content.bin", "prof", id, "--key", "key.json", "--no-tsa"}).exit_status, 0);
    auto pack = read_json(dir_ / (id + "_v5_pack.json"));
    const std::string root = pack["root"];
    Sha256Digest digest{};
    const Bytes root_bytes = hex_decode(root).value();
    std::copy(root_bytes.begin(), root_bytes.end(), digest.begin());
    const Bytes query = build_timestamp_request(digest, 0xABCDEF0123456789u);
    const Bytes token = testing::token_with_gen_time(signer, query, gen_time);
    pack["tsa"] = {{"hash_algorithm", "sha256"},
                   {"message_imprint", root},
                   {"present", true},
                   {"provider", "loopback-tsa"},
                   {"request_b64", base64_encode(std::string(as_text(query)))},
                   {"time", ""},
                   {"token_b64", base64_encode(std::string(as_text(token)))},
                   {"url", "https://localhost:1/tsr"}};
    write_file(dir_ / (id + "_v5_pack.json"), pack.dump(2));
    return id + "_v5_pack.json";
  }

  // Writes a report to a file of its own and keeps the name for the schema check.
  nlohmann::json kept_report(const ProcessResult& result) {
    const std::filesystem::path file =
        dir_ / ("report_" + std::to_string(reports_.size()) + ".json");
    write_file(file, result.standard_output);
    reports_.push_back(file);
    return nlohmann::json::parse(result.standard_output);
  }

  void TearDown() override { EXPECT_EQ(verify_report_schema_errors(reports_), ""); }

  TempDir dir_;
  std::string public_key_;
  std::vector<std::filesystem::path> reports_;
};

// A pack time-stamped by the loopback TSA: the JSON report of a verified and of a failed run, and
// the --details lines, each token detail as openssl prints it.
TEST_F(VerifyReport, TokenDetailsInBothReports) {
  LoopbackTsa tsa(0, kPki);
  ASSERT_EQ(
      run({"content.bin", "prof", "case", "--key", "key.json"}, with_tsa_endpoint(tsa.endpoint()))
          .exit_status,
      0);
  const auto pack = read_json(dir_ / "case_v5_pack.json");
  const std::string token = base64_decode(pack["tsa"]["token_b64"]);
  write_file(dir_ / "token.der", token);
  const ProcessResult openssl_text = openssl(
      dir_.path(), {"ts", "-reply", "-token_in", "-in", "token.der", "-text", "-token_out"});
  std::smatch tsa_name;
  ASSERT_TRUE(
      std::regex_search(openssl_text.standard_output, tsa_name, std::regex("\nTSA: ([^\n]*)\n")));

  const ProcessResult verified = verify("case_v5_pack.json", strict({"--json"}));
  ASSERT_EQ(verified.exit_status, 0) << verified.standard_error;
  EXPECT_EQ(verified.standard_error, "");
  const auto report = kept_report(verified);
  EXPECT_EQ(report["verdict"], "verified");
  EXPECT_EQ(report["code"], nullptr);
  EXPECT_EQ(report["pack"]["root"], pack["root"]);
  EXPECT_EQ(report["pack"]["public_key"], public_key_);
  EXPECT_EQ(report["issuer_trusted"], true);
  EXPECT_EQ(report["time_stamp"]["code"], "TSA_CRYPTO_VERIFIED");
  EXPECT_EQ(report["time_stamp"]["provider"], "loopback-tsa");
  const auto& details = report["time_stamp"]["token"];
  EXPECT_EQ(details["gen_time"], pack["tsa"]["time"]);
  EXPECT_EQ(details["policy"], "1.2.3.4.1");
  EXPECT_EQ(details["tsa_name"], tsa_name[1].str());
  EXPECT_EQ(details["hash_algorithm"], "sha256");
  EXPECT_EQ(details["signer"]["subject"], "CN=qeb Test TSA,O=qeb test");
  for (const auto& check : report["checks"]) EXPECT_EQ(check["outcome"], "passed") << check;

  // The human report gains the details as lines after the existing eleven, and the signer's
  // subject after the provider label on the tsa line.
  const ProcessResult human = verify("case_v5_pack.json", strict({"--details"}));
  ASSERT_EQ(human.exit_status, 0) << human.standard_error;
  auto report_lines = lines(human.standard_output);
  ASSERT_GT(report_lines.size(), 11u);
  const ProcessResult plain = verify("case_v5_pack.json", strict());
  const std::string signer = " (signer: CN=qeb Test TSA,O=qeb test)";
  const std::size_t signer_at = report_lines[9].find(signer);
  ASSERT_NE(signer_at, std::string::npos) << report_lines[9];
  report_lines[9].erase(signer_at, signer.size());
  EXPECT_EQ(std::vector<std::string>(report_lines.begin(), report_lines.begin() + 11),
            lines(plain.standard_output));
  EXPECT_EQ(report_lines[11], "token_gen_time:       " + pack["tsa"]["time"].get<std::string>());
  EXPECT_NE(human.standard_output.find("\ntoken_tsa_name:       " + tsa_name[1].str() + "\n"),
            std::string::npos);

  // A failed run: the same code as the failure report, the token still described.
  auto tampered = pack;
  tampered["tsa"]["time"] = "2001-01-01T00:00:00Z";
  write_file(dir_ / "tampered.json", tampered.dump(2));
  const ProcessResult failed = verify("tampered.json", strict({"--json"}));
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.standard_error, "");
  const auto failure = kept_report(failed);
  EXPECT_EQ(failure["verdict"], "failed");
  EXPECT_EQ(failure["code"], "TSA_TIME_MISMATCH");
  const auto human_failure = lines(verify("tampered.json", strict()).standard_error);
  ASSERT_EQ(human_failure.size(), 3u);
  EXPECT_EQ("Reason: " + failure["reason"].get<std::string>(), human_failure[2]);
  EXPECT_EQ(failure["checks"].back()["outcome"], "failed");
  EXPECT_EQ(failure["time_stamp"]["token"]["gen_time"], pack["tsa"]["time"]);
}

// A pack file that cannot be read still gives one report, verdict "unreadable", status 1.
TEST_F(VerifyReport, UnreadablePack) {
  const ProcessResult missing = verify("no_such_pack.json", {"--json"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_EQ(missing.standard_error, "");
  const auto report = kept_report(missing);
  EXPECT_EQ(report["verdict"], "unreadable");
  EXPECT_EQ(report["reason"], "No such file or directory (os error 2)");
}

struct SigningTimeRow {
  const char* name;
  long not_before;  // of the signer, relative to genTime
  long not_after;
  const char* plain;            // code without --at-signing-time
  const char* at_signing_time;  // code with it
};

// Tokens of TSA certificates that expired after genTime verify with --at-signing-time (and say
// when the certificate expired), in both reports; one that was not yet valid, or had already
// expired, at genTime fails either way.
TEST_F(VerifyReport, SigningTimeCheck) {
  const long now = static_cast<long>(std::time(nullptr));
  const long gen_time = now - 10 * 86'400;
  const SigningTimeRow rows[] = {
      {"expired three days after genTime", -86'400, 3 * 86'400, "TSA_CRYPTO_INVALID",
       "TSA_VERIFIED_AT_SIGNING_TIME"},
      {"not yet valid at genTime", 86'400, 3 * 86'400, "TSA_CRYPTO_INVALID", "TSA_CRYPTO_INVALID"},
      {"expired before genTime", -5 * 86'400, -86'400, "TSA_CRYPTO_INVALID", "TSA_CRYPTO_INVALID"},
  };
  int index = 0;
  for (const SigningTimeRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "tsa-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(index);
    const testing::TsaSigner signer =
        testing::add_tsa_signer(kPki, name, gen_time + row.not_before, gen_time + row.not_after);
    const std::string pack = pack_with_token("case" + std::to_string(index++), signer, gen_time);

    const ProcessResult plain = verify(pack, strict());
    EXPECT_EQ(plain.exit_status, 1);
    EXPECT_TRUE(plain.standard_error.starts_with(std::string("VERIFICATION FAILED\nCode: ") +
                                                 row.plain + "\n"))
        << plain.standard_error;
    const ProcessResult checked = verify(pack, strict({"--at-signing-time"}));
    const ProcessResult reported = verify(pack, strict({"--at-signing-time", "--json"}));
    const auto report = kept_report(reported);
    if (std::string(row.at_signing_time) == "TSA_VERIFIED_AT_SIGNING_TIME") {
      ASSERT_EQ(checked.exit_status, 0) << checked.standard_error;
      const std::string expiry = report["time_stamp"]["token"]["signer"]["not_after"];
      EXPECT_NE(checked.standard_output.find(
                    "\ntsa:         VERIFIED | code: TSA_VERIFIED_AT_SIGNING_TIME | provider: "
                    "loopback-tsa | time: " +
                    report["time_stamp"]["token"]["gen_time"].get<std::string>() +
                    " | certificate expired: " + expiry + "\nstrict_verified: true\n"),
                std::string::npos)
          << checked.standard_output;
      EXPECT_EQ(reported.exit_status, 0);
      EXPECT_EQ(report["verdict"], "verified");
      EXPECT_EQ(report["time_stamp"]["code"], "TSA_VERIFIED_AT_SIGNING_TIME");
    } else {
      EXPECT_EQ(checked.exit_status, 1);
      EXPECT_EQ(reported.exit_status, 1);
      EXPECT_EQ(report["code"], row.at_signing_time);
    }
    std::filesystem::remove(kPki / (name + ".pem"));
    std::filesystem::remove(kPki / (name + ".key"));
  }
}

}  // namespace
}  // namespace qeb::e2e
