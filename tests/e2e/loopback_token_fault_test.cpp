// The token check of --verify when its surroundings fail or its stored member is damaged: no
// scratch space, scratch files that cannot be written, no usable openssl, an openssl that dies or
// floods its error output, and members that are missing, undecodable or disagree with the token.
// Each gives its fixed code and detail, in the verdict line when the result is UNAVAILABLE and
// --strict is absent, in the failure report otherwise; and no scratch directory is ever left in
// the private temporary directory.
//
// Codes reached here, beside those of loopback_seal_test.cpp: TSA_TOKEN_MISSING,
// TSA_REQUEST_MISSING, TSA_REQUEST_DECODE_ERROR, TSA_IMPRINT_MISSING, TSA_TIME_MISMATCH,
// TSA_TEMP_WRITE_FAILED, and TSA_TEMP_CREATE_FAILED, TSA_OPENSSL_UNAVAILABLE and
// TSA_CRYPTO_INVALID with exact details. TSA_ROOT_HEX_ERROR cannot be reached through the
// program: verification hands the token check only a root that has already passed its own hex
// test (ROOT_INVALID) and matched the recomputed one.
#include <sys/stat.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "e2e/fault_support.hpp"
#include "support/loopback_tsa.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackTsa;
using testing::read_file;
using testing::write_file;

// The token with every SHA-256 message imprint (the OID, an optional NULL, then OCTET STRING of
// 32 bytes) turned into something else, so that no imprint can be found; its times stay.
// The token with its SHA-256 imprint OID (2.16.840.1.101.3.4.2.1) turned into SHA-384's (.2): still
// one DER TSTInfo, now with an imprint this program does not accept. `changed` counts the places.
std::string with_sha384_imprint(std::string der, int& changed) {
  const std::string imprint("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 15);
  changed = 0;
  for (std::size_t at = der.find(imprint); at != std::string::npos;
       at = der.find(imprint, at + 1)) {
    der[at + imprint.size() - 1] = '\x02';
    ++changed;
  }
  return der;
}

// What one case changes before --verify runs.
struct Stage {
  std::filesystem::path tools;    // a private directory for PATH entries
  std::filesystem::path scratch;  // the parent of the run's TMPDIR
  ProcessOptions options;
  nlohmann::json tsa;  // the pack's "tsa" member
};

struct TokenCase {
  const char* name;
  std::function<void(Stage&)> prepare;
  bool invalid;  // INVALID, else UNAVAILABLE
  std::string code;
  std::string detail;
  bool permission_based = false;
};

// An executable shell script named openssl in `directory`.
void fake_openssl(const std::filesystem::path& directory, const std::string& body) {
  std::filesystem::create_directories(directory);
  write_file(directory / "openssl", "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body);
  ::chmod((directory / "openssl").c_str(), 0755);
}

// What the 5 MB error output below turns into: line breaks as spaces, trimmed.
std::string flood_detail() {
  std::string text;
  const std::string line = "openssl: noise\n";
  while (text.size() < 5'000'000) text += line;
  text.resize(5'000'000);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

class TokenCheckFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"--keygen", "key.json"}, {}).exit_status, 0);
    public_key_ = read_json(dir_ / "key.json")["public"];
    write_file(dir_ / "content.bin", "bytes with a time-stamp");
    LoopbackTsa tsa(0, QEB_TEST_E2E_DIR "/pki");
    const ProcessResult sealed = run({"content.bin", "prof", "case", "--key", "key.json"},
                                     with_tsa_endpoint(tsa.endpoint()));
    ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
    pack_ = read_json(dir_ / "case_v5_pack.json");
    ASSERT_EQ(pack_["tsa"]["present"], true) << sealed.standard_error;
  }

  // Runs the program with the test PKI's token root as the trust anchor of --verify.
  ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options) {
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments,
                  limited(with_loopback_trust(std::move(options))));
  }

  std::vector<std::string> strict_options() const {
    return {"--strict", "--content", "content.bin", "--trusted-key", public_key_};
  }

  // Runs every case twice, without and with --strict, each run in fresh surroundings; the
  // permission cases as a user whom permission bits bind.
  void expect_cases(const std::vector<TokenCase>& cases) {
    FaultTally tally;
    SkippedRows skipped;
    for (const TokenCase& c : cases) {
      if (c.permission_based && !unprivileged_runs_unavailable().empty()) {
        skipped.add(c.name, unprivileged_runs_unavailable());
        continue;
      }
      for (const bool strict : {false, true}) {
        tally.run(std::string(c.name) + (strict ? " (strict)" : ""),
                  [&] { expect_case(c, strict); });
      }
    }
    if (skipped.any() && !HasFailure()) GTEST_SKIP() << skipped.text();
  }

  void expect_case(const TokenCase& c, bool strict) {
    TempDir tools;
    TempDir scratch;
    Stage stage{tools.path(), scratch.path(), {}, pack_["tsa"]};
    std::filesystem::create_directory(scratch / "tmp");
    stage.options.environment["TMPDIR"] = (scratch / "tmp").string();
    c.prepare(stage);
    nlohmann::json pack = pack_;
    pack["tsa"] = stage.tsa;
    write_file(dir_ / "altered.json", pack.dump(2));
    const auto scratch_before = snapshot(scratch.path());

    std::vector<std::string> arguments = {"--verify", "altered.json"};
    if (strict) {
      const auto more = strict_options();
      arguments.insert(arguments.end(), more.begin(), more.end());
    }
    ProcessResult result;
    if (c.permission_based) {
      // Root ignores permission bits: the run is nobody's, and so is what it reads and writes.
      give_to_unprivileged_user(dir_.path());
      give_to_unprivileged_user(scratch.path());
      result = run_unprivileged(dir_.path(), QEB_TEST_PROGRAM, arguments,
                                limited(with_loopback_trust(stage.options)));
    } else {
      result = run(arguments, stage.options);
    }
    EXPECT_FALSE(result.timed_out);
    EXPECT_LT(result.max_rss_kib, kMemoryBoundKib);
    const std::string report = "VERIFICATION FAILED\nCode: " + c.code + "\n" +
                               (c.detail.empty() ? "" : "Reason: " + c.detail + "\n");
    if (c.invalid || strict) {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.standard_output, "");
      // Compared by size first: a mismatch in a 5 MB line is not worth printing whole.
      EXPECT_EQ(result.standard_error.size(), report.size());
      EXPECT_TRUE(result.standard_error == report) << result.standard_error.substr(0, 400);
    } else {
      EXPECT_EQ(result.exit_status, 0) << result.standard_error;
      EXPECT_EQ(result.standard_error, "");
      const std::string line = "\ntsa:         UNAVAILABLE | code: " + c.code +
                               (c.detail.empty() ? "" : " | " + c.detail) + "\n";
      EXPECT_NE(result.standard_output.find(line), std::string::npos) << result.standard_output;
    }
    ::chmod((scratch / "locked").c_str(), 0700);
    EXPECT_EQ(snapshot(scratch.path()), scratch_before) << "a scratch directory was left behind";
  }

  TempDir dir_;
  std::string public_key_;
  nlohmann::json pack_;
};

TEST_F(TokenCheckFaults, SurroundingsThatFail) {
  const std::vector<TokenCase> cases = {
      {"scratch parent missing",
       [](Stage& s) { s.options.environment["TMPDIR"] = (s.scratch / "nonexistent").string(); },
       false, "TSA_TEMP_CREATE_FAILED", "No such file or directory (os error 2)"},
      {"scratch parent below a regular file",
       [](Stage& s) {
         write_file(s.scratch / "plain", "a file, not a directory");
         s.options.environment["TMPDIR"] = (s.scratch / "plain" / "tmp").string();
       },
       false, "TSA_TEMP_CREATE_FAILED", "Not a directory (os error 20)"},
      {"scratch parent read-only",
       [](Stage& s) {
         std::filesystem::create_directory(s.scratch / "locked");
         ::chmod((s.scratch / "locked").c_str(), 0555);
         s.options.environment["TMPDIR"] = (s.scratch / "locked").string();
       },
       false, "TSA_TEMP_CREATE_FAILED", "Permission denied (os error 13)", true},
      {"no file may grow", [](Stage& s) { s.options.shell_prefix = "ulimit -f 0"; }, false,
       "TSA_TEMP_WRITE_FAILED", "token write: File too large (os error 27)"},
      {"no openssl on PATH", [](Stage& s) { s.options.environment["PATH"] = s.tools.string(); },
       false, "TSA_OPENSSL_UNAVAILABLE", "No such file or directory (os error 2)"},
      {"openssl not executable",
       [](Stage& s) {
         write_file(s.tools / "openssl", "#!/bin/sh\nexit 0\n");
         ::chmod((s.tools / "openssl").c_str(), 0644);
         s.options.environment["PATH"] = s.tools.string();
       },
       false, "TSA_OPENSSL_UNAVAILABLE", "Permission denied (os error 13)"},
      {"openssl killed by SIGKILL",
       [](Stage& s) {
         fake_openssl(s.tools, "printf 'dying\\r\\n  now\\n' >&2\nkill -KILL $$\n");
         s.options.environment["PATH"] = s.tools.string();
       },
       true, "TSA_CRYPTO_INVALID", "dying    now"},
      {"openssl floods its error output",
       [](Stage& s) {
         fake_openssl(s.tools, "yes 'openssl: noise' 2>/dev/null | head -c 5000000 >&2\nexit 1\n");
         s.options.environment["PATH"] = s.tools.string();
       },
       true, "TSA_CRYPTO_INVALID", flood_detail()},
      {"openssl fails with white space only",
       [](Stage& s) {
         fake_openssl(s.tools, "printf ' \\n\\r\\n\\t ' >&2\nexit 3\n");
         s.options.environment["PATH"] = s.tools.string();
       },
       true, "TSA_CRYPTO_INVALID", ""},
  };
  expect_cases(cases);
}

TEST_F(TokenCheckFaults, StoredMembersThatFail) {
  const std::string time = pack_["tsa"]["time"];
  int imprints = 0;
  const std::string blinded =
      base64_encode(with_sha384_imprint(base64_decode(pack_["tsa"]["token_b64"]), imprints));
  ASSERT_EQ(imprints, 1);
  const std::vector<TokenCase> cases = {
      {"empty token", [](Stage& s) { s.tsa["token_b64"] = ""; }, true, "TSA_TOKEN_MISSING", ""},
      {"no token and no query",
       [](Stage& s) {
         s.tsa.erase("token_b64");
         s.tsa.erase("request_b64");
       },
       true, "TSA_TOKEN_MISSING", ""},
      {"no query", [](Stage& s) { s.tsa.erase("request_b64"); }, false, "TSA_REQUEST_MISSING", ""},
      {"query not base64", [](Stage& s) { s.tsa["request_b64"] = "not base64!"; }, true,
       "TSA_REQUEST_DECODE_ERROR", ""},
      {"token with a SHA-384 imprint", [&](Stage& s) { s.tsa["token_b64"] = blinded; }, true,
       "TSA_IMPRINT_MISSING", "messageImprint is not a SHA-256 digest of 32 bytes"},
      {"query that is no TimeStampReq",
       [](Stage& s) { s.tsa["request_b64"] = base64_encode(std::string(64, '\x30')); }, true,
       "TSA_REQUEST_DECODE_ERROR", "request is not a DER TimeStampReq"},
      {"stored time differs", [](Stage& s) { s.tsa["time"] = "2001-02-03T04:05:06Z"; }, true,
       "TSA_TIME_MISMATCH", "stored:2001-02-03T04:05:06Z token:" + time},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace qeb::e2e
