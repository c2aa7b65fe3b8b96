// The parts of the token check that need no loopback TSA: rendering, cleaning of openssl's error
// output, the root certificate lookup, and a real freetsa token against the shipped root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "base/json_text.hpp"
#include "support/loopback_tsa.hpp"
#include "support/temp_dir.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/token_fields.hpp"
#include "tsa/token_verify.hpp"
#include "tsa/trust_certificate.hpp"
#include "tsa/tsa_request.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

using Status = TsaVerifyStatus;

TEST(TsaVerifyResultRender, ThreePartsOnlyWithADetail) {
  EXPECT_EQ(render(tsa_result(TsaCode::kNotPresent)), "UNAVAILABLE | code: TSA_NOT_PRESENT");
  EXPECT_EQ(render(tsa_result(TsaCode::kTimeMismatch, "stored:a token:b")),
            "INVALID | code: TSA_TIME_MISMATCH | stored:a token:b");
  EXPECT_EQ(
      render(tsa_result(TsaCode::kCryptoVerified, "provider: p | time: 2025-01-01T00:00:00Z")),
      "VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: p | time: 2025-01-01T00:00:00Z");
  EXPECT_EQ(render(tsa_not_present()), "UNAVAILABLE | code: TSA_NOT_PRESENT");
  EXPECT_EQ(tsa_not_present().status, Status::kUnavailable);
  EXPECT_EQ(tsa_not_present().detail, "");
}

// Every code's text and status, in the order of the checks, as the verification report prints
// them.
TEST(TsaCodes, TextsAndStatuses) {
  const struct {
    TsaCode code;
    const char* text;
    Status status;
  } codes[] = {
      {TsaCode::kNotPresent, "TSA_NOT_PRESENT", Status::kUnavailable},
      {TsaCode::kTokenMissing, "TSA_TOKEN_MISSING", Status::kInvalid},
      {TsaCode::kRequestMissing, "TSA_REQUEST_MISSING", Status::kUnavailable},
      {TsaCode::kTokenDecodeError, "TSA_TOKEN_DECODE_ERROR", Status::kInvalid},
      {TsaCode::kRequestDecodeError, "TSA_REQUEST_DECODE_ERROR", Status::kInvalid},
      {TsaCode::kTimeParseError, "TSA_TIME_PARSE_ERROR", Status::kInvalid},
      {TsaCode::kImprintMissing, "TSA_IMPRINT_MISSING", Status::kInvalid},
      {TsaCode::kRootHexError, "TSA_ROOT_HEX_ERROR", Status::kInvalid},
      {TsaCode::kImprintMismatch, "TSA_IMPRINT_MISMATCH", Status::kInvalid},
      {TsaCode::kTimeMismatch, "TSA_TIME_MISMATCH", Status::kInvalid},
      {TsaCode::kTempCreateFailed, "TSA_TEMP_CREATE_FAILED", Status::kUnavailable},
      {TsaCode::kTempWriteFailed, "TSA_TEMP_WRITE_FAILED", Status::kUnavailable},
      {TsaCode::kOpensslUnavailable, "TSA_OPENSSL_UNAVAILABLE", Status::kUnavailable},
      {TsaCode::kCryptoInvalid, "TSA_CRYPTO_INVALID", Status::kInvalid},
      {TsaCode::kCryptoVerified, "TSA_CRYPTO_VERIFIED", Status::kVerified},
      {TsaCode::kVerifiedAtSigningTime, "TSA_VERIFIED_AT_SIGNING_TIME", Status::kVerified},
      {TsaCode::kTimeInFuture, "TSA_TIME_IN_FUTURE", Status::kInvalid},
      {TsaCode::kRevoked, "TSA_REVOKED", Status::kInvalid},
      {TsaCode::kRevocationUnknown, "TSA_REVOCATION_UNKNOWN", Status::kUnavailable},
      {TsaCode::kLtvMissing, "TSA_LTV_MISSING", Status::kUnavailable},
  };
  for (const auto& c : codes) {
    EXPECT_EQ(code_text(c.code), c.text);
    EXPECT_EQ(status_of(c.code), c.status) << c.text;
  }
}

struct CleanCase {
  const char* name;
  std::string raw;
  std::string cleaned;
};

TEST(CleanChildError, OneTrimmedLineOfValidText) {
  const std::string replacement = "\xEF\xBF\xBD";  // U+FFFD
  const CleanCase cases[] = {
      {"empty", "", ""},
      {"plain", "nonce mismatch", "nonce mismatch"},
      {"line feeds become spaces", "a\nb\nc", "a b c"},
      {"CR LF becomes two spaces", "a\r\nb", "a  b"},
      {"lone carriage return", "a\rb", "a b"},
      {"inner runs kept", "a   \t  b", "a   \t  b"},
      {"trailing newline trimmed", "Verification: FAILED\nerror here\n",
       "Verification: FAILED error here"},
      {"ASCII white space trimmed", " \t\v\f\r\n x \t\v\f\r\n ", "x"},
      {"only white space", " \n\r\t \n", ""},
      {"no-break space and ideographic space trimmed", "\xC2\xA0\xE3\x80\x80x\xE3\x80\x80\xC2\xA0",
       "x"},
      {"next line, ogham, en quad, line and paragraph separators trimmed",
       "\xC2\x85\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\xA8\xE2\x80\xA9\xE2\x81\x9F\xE2\x80\xAF", "x"},
      {"inner Unicode spaces kept",
       "a\xC2\xA0\xE3\x80\x80"
       "b",
       "a\xC2\xA0\xE3\x80\x80"
       "b"},
      {"zero width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"byte order mark is not white space", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"only Unicode white space", "\xE2\x80\x83\xC2\xA0\xE3\x80\x80", ""},
      {"invalid byte replaced", "bad \xFF byte", "bad " + replacement + " byte"},
      {"truncated sequence at the end", "x\xE2\x80", "x" + replacement},
      {"invalid byte at the start is kept as U+FFFD", "\xFE x", replacement + " x"},
      {"overlong encoding replaced", "\xC0\xAF", replacement + replacement},
      {"valid multi-byte text kept", "caf\xC3\xA9 \xE2\x80\x94 ok", "caf\xC3\xA9 \xE2\x80\x94 ok"},
  };
  for (const CleanCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clean_child_error(c.raw), c.cleaned);
  }
}

// There is no trust/ folder beside the test program. The project directory is used only by the
// program running from its build directory, and only when nobody but the file's owner and root
// can change the file or a directory above it; otherwise the answer is the (missing) path beside
// the executable.
TEST(FreetsaRootPath, FallsBackToAProjectDirectoryOthersCannotChange) {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  ASSERT_FALSE(error);
  const std::filesystem::path beside = executable.parent_path() / "trust" / "freetsa-root.pem";
  ASSERT_FALSE(std::filesystem::exists(beside))
      << "a trust folder beside the test program changes what this test sees";

  // /tmp is writable by everyone, so the project tree that may be used is made beside this test
  // program in the build directory; the positive case is checked where that directory and those
  // above it are out of others' reach.
  const std::filesystem::path safe_root = executable.parent_path() / "trust-lookup-test";
  std::filesystem::remove_all(safe_root);
  std::filesystem::create_directories(safe_root / "project" / "trust");
  testing::write_file(safe_root / "project" / "trust" / "freetsa-root.pem", "certificate");
  for (const auto& path : {safe_root, safe_root / "project", safe_root / "project" / "trust"}) {
    ::chmod(path.c_str(), 0755);
  }
  ::chmod((safe_root / "project" / "trust" / "freetsa-root.pem").c_str(), 0644);
  bool build_tree_is_private = true;
  for (auto path = std::filesystem::canonical(safe_root); path.has_relative_path();
       path = path.parent_path()) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      build_tree_is_private = false;
    }
  }

  testing::TempDir world_writable;
  std::filesystem::create_directories(world_writable / "trust");
  testing::write_file(world_writable / "trust" / "freetsa-root.pem", "certificate");

  Settings settings;
  settings.build_output_dir = executable.parent_path();
  settings.project_dir = safe_root / "project";
  if (build_tree_is_private) {
    EXPECT_EQ(freetsa_root_path(settings), safe_root / "project" / "trust" / "freetsa-root.pem");
  }
  // Group-writable directory above the file: treated as missing.
  ::chmod((safe_root / "project").c_str(), 0775);
  EXPECT_EQ(freetsa_root_path(settings), beside);
  ::chmod((safe_root / "project").c_str(), 0755);
  // A file others may write: missing.
  ::chmod((safe_root / "project" / "trust" / "freetsa-root.pem").c_str(), 0646);
  EXPECT_EQ(freetsa_root_path(settings), beside);
  ::chmod((safe_root / "project" / "trust" / "freetsa-root.pem").c_str(), 0644);
  // A program that is not running from its build directory (an installed copy) never falls back.
  settings.build_output_dir = "/nonexistent/build";
  EXPECT_EQ(freetsa_root_path(settings), beside);
  // Below the world-writable temporary directory: missing, whoever made it.
  settings.build_output_dir = executable.parent_path();
  settings.project_dir = world_writable.path();
  EXPECT_EQ(freetsa_root_path(settings), beside);
  settings.project_dir = "/nonexistent/project";
  EXPECT_EQ(freetsa_root_path(settings), beside);
  // A certificate given explicitly is used as given.
  settings.trust_certificate = "/some/where/root.pem";
  EXPECT_EQ(freetsa_root_path(settings), std::filesystem::path("/some/where/root.pem"));
  std::filesystem::remove_all(safe_root);
}

// Real token 5 from freetsa.org, with a query rebuilt from its own nonce and SHA-256 imprint so
// that the query check passes. Its TSA certificate expired on 2026-03-11, so what openssl says at
// the current time depends on the date; at the token's own genTime, and with the time check off,
// its chain holds against the shipped freetsa root whatever the date.
TEST(RealFreetsaToken, ChainHoldsAtItsSigningTimeAgainstTheShippedRoot) {
  const auto dir = testing::vector_dir() / "freetsa";
  const Bytes token = testing::file_bytes(dir / "freetsa_5.token.der");
  const std::string root = "e49a897aac4c981921270a3f79e46885c9952fc5ba1ab4c0cdef380be7737481";
  Sha256Digest digest{};
  const Bytes root_bytes = hex_decode(root).value();
  std::copy(root_bytes.begin(), root_bytes.end(), digest.begin());
  const Bytes query = build_timestamp_request(digest, 0x684BEA6AC92F6B29);  // the token's nonce
  const std::filesystem::path freetsa_root = testing::source_dir() / "trust" / "freetsa-root.pem";

  const auto fields = read_token_fields(token);
  ASSERT_TRUE(fields);
  EXPECT_EQ(fields->gen_time, "2025-05-02T13:21:07Z");
  ASSERT_TRUE(fields->imprint);
  EXPECT_EQ(*fields->imprint, digest);

  testing::TempDir files;
  testing::write_file(files / "token.der", std::string(as_text(token)));
  testing::write_file(files / "query.tsq", std::string(as_text(query)));
  const std::vector<std::string> verify = {"ts",
                                           "-verify",
                                           "-token_in",
                                           "-in",
                                           (files / "token.der").string(),
                                           "-queryfile",
                                           (files / "query.tsq").string(),
                                           "-CAfile",
                                           freetsa_root.string()};
  for (const std::vector<std::string>& time : std::vector<std::vector<std::string>>{
           {"-attime", "1746192067"},  // 2025-05-02T13:21:07Z, the genTime
           {"-no_check_time"}}) {
    SCOPED_TRACE(time.front());
    std::vector<std::string> arguments = verify;
    arguments.insert(arguments.end(), time.begin(), time.end());
    const auto checked = testing::run_openssl(arguments);
    EXPECT_EQ(checked.exit_status, 0) << checked.standard_error;
  }
}

// The signing-time check on the public TSA's real token, at the level of the token check and with
// the token's own imprint as the root (no pack root can equal it). Its signing certificate expired
// on 2026-03-11: since then the token verifies only with the check as of its genTime, and says so.
TEST(RealFreetsaToken, VerifiesAsOfItsSigningTimeOnlyWhenAskedTo) {
  const Bytes token =
      testing::file_bytes(testing::vector_dir() / "freetsa" / "freetsa_5.token.der");
  const std::string root = "e49a897aac4c981921270a3f79e46885c9952fc5ba1ab4c0cdef380be7737481";
  Sha256Digest digest{};
  const Bytes root_bytes = hex_decode(root).value();
  std::copy(root_bytes.begin(), root_bytes.end(), digest.begin());
  const Json tsa = {
      {"present", true},
      {"provider", "freetsa.org"},
      {"token_b64", base64_encode(token)},
      {"request_b64", base64_encode(build_timestamp_request(digest, 0x684BEA6AC92F6B29))}};
  SystemWallClock clock;
  TokenCheckEnvironment now{testing::source_dir() / "trust" / "freetsa-root.pem", clock};
  TokenCheckEnvironment then = now;
  then.at_signing_time = true;
  const TsaVerifyResult plain = verify_tsa_token(tsa, root, now);
  const TsaVerifyResult at_signing_time = verify_tsa_token(tsa, root, then);

  constexpr std::time_t kCertificateExpiry = 1773194259;  // 2026-03-11T01:57:39Z
  if (std::time(nullptr) > kCertificateExpiry + 86400) {
    EXPECT_EQ(code_text(plain.code), "TSA_CRYPTO_INVALID");
    EXPECT_NE(plain.detail.find("certificate has expired"), std::string::npos) << plain.detail;
    EXPECT_EQ(render(at_signing_time),
              "VERIFIED | code: TSA_VERIFIED_AT_SIGNING_TIME | provider: freetsa.org | time: "
              "2025-05-02T13:21:07Z | certificate expired: " +
                  at_signing_time.token->signer->not_after);
    EXPECT_EQ(at_signing_time.token->signer->not_after.substr(0, 10), "2026-03-11");
  } else {  // before the certificate expired both checks give the plain verdict
    EXPECT_EQ(code_text(plain.code), "TSA_CRYPTO_VERIFIED");
    EXPECT_EQ(code_text(at_signing_time.code), "TSA_CRYPTO_VERIFIED");
  }
}

// Tokens of the test PKI signed by TSA certificates that have expired: "tsa-expired" (valid
// through 2020) and one made to expire three days after the token's genTime. At the current time
// the token check refuses them and says why, and sealing's signature check refuses them; at a
// time inside
// the signer's validity, or with the time check off, the chain holds, so expiry is the only
// reason. The time-stamping root is valid from 2000 on.
TEST(ExpiredTsaSigner, TokenIsRefusedNowAndHoldsWithinTheSignersValidity) {
  testing::TempDir pki;
  testing::make_test_pki(pki.path());
  constexpr long kGenTime = 1'590'969'600;  // 2020-06-01T00:00:00Z
  constexpr long kDay = 86'400;
  const testing::TsaSigner brief =
      testing::add_tsa_signer(pki.path(), "tsa-brief", kGenTime - kDay, kGenTime + 3 * kDay);
  const std::filesystem::path trust_root = pki / "tsa-root.pem";
  const std::string root = sha256_hex("sealed in 2020");
  Sha256Digest digest{};
  const Bytes root_bytes = hex_decode(root).value();
  std::copy(root_bytes.begin(), root_bytes.end(), digest.begin());
  const Bytes query = build_timestamp_request(digest, 0x1122334455667788);

  struct Check {
    std::vector<std::string> time;  // openssl's time options
    std::string error;              // part of openssl's refusal; empty: the chain holds
  };
  struct Row {
    const char* name;
    testing::TsaSigner signer;
    std::vector<Check> checks;
  };
  const Row rows[] = {
      {"expired in 2021",
       testing::pki_signer(pki.path(), "tsa-expired"),
       {{{"-attime", "1590969600"}, ""},  // genTime
        {{"-attime", "1577836800"}, ""},  // 2020-01-01T00:00:00Z, the first second of validity
        {{"-no_check_time"}, ""},
        {{"-attime", "1609459201"}, "certificate has expired"},
        {{"-attime", "1577836799"}, "certificate is not yet valid"}}},
      {"expired three days after genTime",
       brief,
       {{{"-attime", "1590969600"}, ""},
        {{"-attime", "1591228799"}, ""},  // a second before it expires
        {{"-no_check_time"}, ""},
        {{"-attime", "1591315200"}, "certificate has expired"}}},  // four days after genTime
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes token = testing::token_with_gen_time(row.signer, query, kGenTime);
    const auto fields = read_token_fields(token);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->gen_time, "2020-06-01T00:00:00Z");

    const Json tsa = {{"present", true},
                      {"provider", "loopback-tsa"},
                      {"time", "2020-06-01T00:00:00Z"},
                      {"token_b64", base64_encode(token)},
                      {"request_b64", base64_encode(query)}};
    SystemWallClock clock;
    const TsaVerifyResult now =
        verify_tsa_token(tsa, root, TokenCheckEnvironment{trust_root, clock});
    EXPECT_EQ(now.status, Status::kInvalid);
    EXPECT_EQ(code_text(now.code), "TSA_CRYPTO_INVALID");
    EXPECT_NE(now.detail.find("certificate has expired"), std::string::npos) << now.detail;
    // Sealing's in-process check refuses it too; libcrypto's queue names no reason there.
    const qeb::Status sealing = verify_token_signature(token, digest, trust_root);
    ASSERT_FALSE(sealing.ok());
    EXPECT_NE(sealing.error().find("certificate verify error"), std::string::npos)
        << sealing.error();

    testing::TempDir files;
    testing::write_file(files / "token.der", std::string(as_text(token)));
    testing::write_file(files / "query.tsq", std::string(as_text(query)));
    for (const Check& check : row.checks) {
      SCOPED_TRACE(check.time.back());
      std::vector<std::string> arguments = {"ts",
                                            "-verify",
                                            "-token_in",
                                            "-in",
                                            (files / "token.der").string(),
                                            "-queryfile",
                                            (files / "query.tsq").string(),
                                            "-CAfile",
                                            trust_root.string()};
      arguments.insert(arguments.end(), check.time.begin(), check.time.end());
      const auto checked = testing::run_openssl(arguments);
      if (check.error.empty()) {
        EXPECT_EQ(checked.exit_status, 0) << checked.standard_error;
      } else {
        EXPECT_NE(checked.exit_status, 0);
        EXPECT_NE(checked.standard_error.find(check.error), std::string::npos)
            << checked.standard_error;
      }
    }
  }
}

// The signing-time check under the test PKI: a token whose signer was valid at genTime and has
// expired since verifies as of genTime, and says when the certificate expired; a signer not yet
// valid, or already expired, at genTime fails with the check as without it.
TEST(SigningTimeCheck, OnlyWhatHeldAtGenTime) {
  testing::TempDir pki;
  testing::make_test_pki(pki.path());
  constexpr long kGenTime = 1'590'969'600;  // 2020-06-01T00:00:00Z
  constexpr long kDay = 86'400;
  const std::filesystem::path trust_root = pki / "tsa-root.pem";
  const std::string root = sha256_hex("sealed in 2020");
  Sha256Digest digest{};
  const Bytes root_bytes = hex_decode(root).value();
  std::copy(root_bytes.begin(), root_bytes.end(), digest.begin());
  const Bytes query = build_timestamp_request(digest, 0x1122334455667788);
  struct Row {
    const char* name;
    testing::TsaSigner signer;
    long gen_time;
    const char* code;  // with the signing-time check
  };
  const Row rows[] = {
      {"expired three days after genTime",
       testing::add_tsa_signer(pki.path(), "tsa-brief", kGenTime - kDay, kGenTime + 3 * kDay),
       kGenTime, "TSA_VERIFIED_AT_SIGNING_TIME"},
      {"valid from 2020 through 2020", testing::pki_signer(pki.path(), "tsa-expired"), kGenTime,
       "TSA_VERIFIED_AT_SIGNING_TIME"},
      {"not yet valid at genTime",
       testing::add_tsa_signer(pki.path(), "tsa-later", kGenTime + kDay, kGenTime + 3 * kDay),
       kGenTime, "TSA_CRYPTO_INVALID"},
      {"expired before genTime", testing::pki_signer(pki.path(), "tsa-expired"),
       kGenTime + 400 * kDay, "TSA_CRYPTO_INVALID"},
  };
  SystemWallClock clock;
  TokenCheckEnvironment now{trust_root, clock};
  TokenCheckEnvironment then = now;
  then.at_signing_time = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes token = testing::token_with_gen_time(row.signer, query, row.gen_time);
    const Json tsa = {{"present", true},
                      {"provider", "loopback-tsa"},
                      {"token_b64", base64_encode(token)},
                      {"request_b64", base64_encode(query)}};
    const TsaVerifyResult plain = verify_tsa_token(tsa, root, now);
    EXPECT_EQ(code_text(plain.code), "TSA_CRYPTO_INVALID");
    const TsaVerifyResult checked = verify_tsa_token(tsa, root, then);
    EXPECT_EQ(code_text(checked.code), row.code) << checked.detail;
    if (checked.code == TsaCode::kVerifiedAtSigningTime) {
      EXPECT_EQ(checked.status, Status::kVerified);
      ASSERT_TRUE(checked.token && checked.token->signer);
      EXPECT_TRUE(
          checked.detail.ends_with(" | certificate expired: " + checked.token->signer->not_after))
          << checked.detail;
    }
  }
}

}  // namespace
}  // namespace qeb
