// --verify --json, --details and --at-signing-time through the program, on
// packs time-stamped by the loopback TSA and on packs whose token was signed by a TSA certificate
// that has expired since (made under the same test PKI).
#include <gtest/gtest.h>

#include <ctime>
#include <nlohmann/json.hpp>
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

class VerifyReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0);
    public_key_ = read_json(dir_ / "key.json")["public"];
    write_file(dir_ / "content.bin", "bytes worth a report");
  }

  // Runs the program with the test PKI's token root as the trust anchor of the token checks.
  ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments,
                  with_loopback_trust(std::move(options)));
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
    pack["tsa"] =
        obtained_tsa_member(root, std::string(as_text(query)), std::string(as_text(token)));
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

  void TearDown() override {
    remove_added_signers();
    EXPECT_EQ(verify_report_schema_errors(reports_), "");
  }

  // --verify with the program's clock (and that of the openssl it starts) set by faketime to
  // kFakeNow, ticking from there.
  ProcessResult verify_at_fake_now(const std::string& pack,
                                   const std::vector<std::string>& options) {
    std::vector<std::string> arguments = {"-f", kFakeNowText, QEB_TEST_PROGRAM, "--verify", pack};
    arguments.insert(arguments.end(), options.begin(), options.end());
    ProcessOptions process = with_loopback_trust();
    process.environment["TZ"] = "UTC";  // faketime reads its time in the local zone
    return run_in(dir_.path(), "faketime", arguments, std::move(process));
  }

  // A signer under the e2e PKI, removed again when the test ends, however it ends.
  testing::TsaSigner added_signer(long not_before, long not_after) {
    const std::string name =
        "tsa-e2e-added-" + std::to_string(::getpid()) + "-" + std::to_string(added_signers_.size());
    added_signers_.push_back(name);
    return testing::add_tsa_signer(kPki, name, not_before, not_after);
  }
  void remove_added_signers() {
    for (const std::string& name : added_signers_) {
      std::filesystem::remove(kPki / (name + ".pem"));
      std::filesystem::remove(kPki / (name + ".key"));
    }
    added_signers_.clear();
  }

  // 2030-01-01T00:00:00Z: the clock of the runs under faketime; the dates of their certificates
  // and tokens are chosen relative to it, never to today's date.
  static constexpr long kFakeNow = 1'893'456'000;
  static constexpr const char* kFakeNowText = "@2030-01-01 00:00:00";
  static constexpr long kDay = 86'400;
  std::vector<std::string> added_signers_;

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
  EXPECT_EQ(report["time_stamp"]["provider"], "localhost");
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
  const long gen_time = now - 10 * 86'400L;
  const SigningTimeRow rows[] = {
      {"expired three days after genTime", -86'400, 3 * 86'400L, "TSA_CRYPTO_INVALID",
       "TSA_VERIFIED_AT_SIGNING_TIME"},
      {"not yet valid at genTime", 86'400, 3 * 86'400L, "TSA_CRYPTO_INVALID", "TSA_CRYPTO_INVALID"},
      {"expired before genTime", -5 * 86'400L, -86'400, "TSA_CRYPTO_INVALID", "TSA_CRYPTO_INVALID"},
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

// A token dated a month, or a day, after the verifier's clock is TSA_TIME_IN_FUTURE, whether its
// signer is valid at that clock or not yet, with and without --at-signing-time, in both reports.
// Without the bound, the signer not yet valid now passed the check as of genTime.
TEST_F(VerifyReport, TokenDatedAfterTheClockIsRefused) {
  struct Row {
    const char* name;
    long not_before;  // of the signer, relative to kFakeNow
    long not_after;
    long gen_time;  // relative to kFakeNow
    const char* gen_time_text;
  };
  const Row rows[] = {
      {"signer not yet valid now", 10 * kDay, 400 * kDay, 30 * kDay, "2030-01-31T00:00:00Z"},
      {"signer valid now", -10 * kDay, 400 * kDay, kDay, "2030-01-02T00:00:00Z"},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const testing::TsaSigner signer =
        added_signer(kFakeNow + row.not_before, kFakeNow + row.not_after);
    const std::string pack =
        pack_with_token("future" + std::to_string(index++), signer, kFakeNow + row.gen_time);
    const std::string detail = std::string("genTime:") + row.gen_time_text + " clock:2030-01-01T";
    for (const bool at_signing_time : {false, true}) {
      SCOPED_TRACE(at_signing_time ? "with --at-signing-time" : "without --at-signing-time");
      std::vector<std::string> options = strict();
      if (at_signing_time) options.push_back("--at-signing-time");
      const ProcessResult human = verify_at_fake_now(pack, options);
      EXPECT_EQ(human.exit_status, 1);
      EXPECT_TRUE(human.standard_error.starts_with(
          "VERIFICATION FAILED\nCode: TSA_TIME_IN_FUTURE\nReason: " + detail))
          << human.standard_error;

      options.push_back("--json");
      const ProcessResult json = verify_at_fake_now(pack, options);
      EXPECT_EQ(json.exit_status, 1);
      const auto report = kept_report(json);
      EXPECT_EQ(report["verdict"], "failed");
      EXPECT_EQ(report["code"], "TSA_TIME_IN_FUTURE");
      EXPECT_EQ(report["time_stamp"]["code"], "TSA_TIME_IN_FUTURE");
      EXPECT_EQ(report["time_stamp"]["status"], "INVALID");
      EXPECT_TRUE(report["reason"].get<std::string>().find(detail) != std::string::npos)
          << report.dump();
    }
  }
}

// --at-signing-time checks again as of genTime only a chain that fails now solely because it has
// expired, and names that chain's earliest notAfter, not that of a certificate the token merely
// carries beside it. A signer not yet valid now (genTime within the allowed skew) or one under
// another root is refused either way.
TEST_F(VerifyReport, SigningTimeCheckOnlyForAnExpiredChain) {
  // Expired ten days ago, valid at genTime; the token also carries an unrelated certificate of the
  // same root that expired before the signer did.
  testing::TsaSigner expired = added_signer(kFakeNow - 100 * kDay, kFakeNow - 10 * kDay);
  const testing::TsaSigner decoy = added_signer(kFakeNow - 200 * kDay, kFakeNow - 60 * kDay);
  write_file(dir_ / "extra.pem", read_file(kPki / "tsa-root.pem") + read_file(decoy.certificate));
  expired.extra_certificates = dir_ / "extra.pem";
  struct Row {
    const char* name;
    testing::TsaSigner signer;
    long gen_time;  // relative to kFakeNow
    const char* at_signing_time;
    const char* reason;  // part of openssl's refusal, with the flag
  };
  const Row rows[] = {
      {"expired since genTime", expired, -50 * kDay, "TSA_VERIFIED_AT_SIGNING_TIME", ""},
      {"not yet valid now, genTime three minutes ahead",
       added_signer(kFakeNow + 60, kFakeNow + 400 * kDay), 180, "TSA_CRYPTO_INVALID",
       "certificate is not yet valid"},
      {"under another root", testing::pki_signer(kPki, "rogue-tsa"), -kDay, "TSA_CRYPTO_INVALID",
       ""},
  };
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string pack =
        pack_with_token("then" + std::to_string(index++), row.signer, kFakeNow + row.gen_time);
    const ProcessResult plain = verify_at_fake_now(pack, strict());
    EXPECT_EQ(plain.exit_status, 1);
    EXPECT_TRUE(plain.standard_error.starts_with("VERIFICATION FAILED\nCode: TSA_CRYPTO_INVALID\n"))
        << plain.standard_error;
    const ProcessResult checked = verify_at_fake_now(pack, strict({"--at-signing-time"}));
    const auto report =
        kept_report(verify_at_fake_now(pack, strict({"--at-signing-time", "--json"})));
    EXPECT_EQ(report["time_stamp"]["code"], row.at_signing_time);
    if (std::string(row.at_signing_time) == "TSA_VERIFIED_AT_SIGNING_TIME") {
      EXPECT_EQ(checked.exit_status, 0) << checked.standard_error;
      // The signer's notAfter: the root lasts longer, and the decoy is not part of the chain.
      EXPECT_NE(checked.standard_output.find(
                    "\ntsa:         VERIFIED | code: TSA_VERIFIED_AT_SIGNING_TIME | provider: "
                    "loopback-tsa | time: 2029-11-12T00:00:00Z | certificate expired: "
                    "2029-12-22T00:00:00Z\n"),
                std::string::npos)
          << checked.standard_output;
      EXPECT_EQ(report["time_stamp"]["token"]["signer"]["not_after"], "2029-12-22T00:00:00Z");
    } else {
      EXPECT_EQ(checked.exit_status, 1);
      EXPECT_TRUE(checked.standard_error.starts_with(
          "VERIFICATION FAILED\nCode: TSA_CRYPTO_INVALID\nReason: "))
          << checked.standard_error;
      EXPECT_NE(checked.standard_error.find(row.reason), std::string::npos)
          << checked.standard_error;
      EXPECT_EQ(report["code"], "TSA_CRYPTO_INVALID");
    }
  }
}

// --at judges the token as of a chosen instant, whatever today's date: the signer valid then
// passes, one expired by then fails (and holds as of genTime with --at-signing-time), and a token
// dated after that instant does not exist yet. The real clock plays no part.
TEST_F(VerifyReport, AsOfAChosenInstant) {
  const testing::TsaSigner signer = added_signer(kFakeNow - 31 * kDay, kFakeNow + 31 * kDay);
  const std::string pack = pack_with_token("asof", signer, kFakeNow);  // 2030-01-01T00:00:00Z
  struct Row {
    const char* at;
    bool at_signing_time;
    const char* code;
    const char* detail;  // the tsa line after the code, or the start of the failure's reason
  };
  const Row rows[] = {
      {"2030-01-15T00:00:00Z", false, "TSA_CRYPTO_VERIFIED",
       " | provider: loopback-tsa | time: 2030-01-01T00:00:00Z"},
      {"2030-03-01T00:00:00Z", false, "TSA_CRYPTO_INVALID", "certificate has expired"},
      {"2030-03-01T00:00:00Z", true, "TSA_VERIFIED_AT_SIGNING_TIME",
       " | provider: loopback-tsa | time: 2030-01-01T00:00:00Z | certificate expired: "
       "2030-02-01T00:00:00Z"},
      {"2029-12-31T00:00:00Z", true, "TSA_TIME_IN_FUTURE",
       "genTime:2030-01-01T00:00:00Z clock:2029-12-31T00:00:00Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.at) + (row.at_signing_time ? " --at-signing-time" : ""));
    std::vector<std::string> options = strict({"--at", row.at});
    if (row.at_signing_time) options.push_back("--at-signing-time");
    const ProcessResult human = verify(pack, options);
    options.push_back("--json");
    const auto report = kept_report(verify(pack, options));
    EXPECT_EQ(report["time_stamp"]["code"], row.code);
    if (std::string(row.code).starts_with("TSA_VERIFIED") ||
        std::string(row.code) == "TSA_CRYPTO_VERIFIED") {
      EXPECT_EQ(human.exit_status, 0) << human.standard_error;
      EXPECT_NE(human.standard_output.find(std::string("\ntsa:         VERIFIED | code: ") +
                                           row.code + row.detail + "\n"),
                std::string::npos)
          << human.standard_output;
    } else {
      EXPECT_EQ(human.exit_status, 1);
      EXPECT_TRUE(human.standard_error.starts_with(std::string("VERIFICATION FAILED\nCode: ") +
                                                   row.code + "\nReason: "))
          << human.standard_error;
      EXPECT_NE(human.standard_error.find(row.detail), std::string::npos) << human.standard_error;
    }
  }
}

// --at takes exactly one real UTC instant from 1970 on; anything else is a usage error before any
// file is read, in both modes that take it.
TEST_F(VerifyReport, AsOfTimeMustBeAnInstant) {
  for (const char* mode : {"--verify", "--verify-member"}) {
    for (const char* value :
         {"2040-01-01", "2030-02-30T00:00:00Z", "2030-01-01T24:00:00Z", "2030-12-31T23:59:60Z",
          "1969-12-31T23:59:59Z", "2030-01-01T00:00:00+00:00", "2030-01-01 00:00:00Z",
          "2030-01-01T00:00:00.5Z", "+030-01-01T00:00:00Z", ""}) {
      SCOPED_TRACE(std::string(mode) + " --at '" + value + "'");
      const ProcessResult result =
          run({mode, "absent.json", "--content", "content.bin", "--at", value});
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_EQ(result.standard_output, "");
      EXPECT_EQ(result.standard_error,
                std::string("qeb_pack_v5: --at wants a UTC time as YYYY-MM-DDThh:mm:ssZ from 1970 "
                            "on, got '") +
                    value + "'\n");
    }
  }
}

}  // namespace
}  // namespace qeb::e2e
