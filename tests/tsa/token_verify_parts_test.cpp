// The parts of the token check that need no loopback TSA: rendering, cleaning of openssl's error
// output, the root certificate lookup, and a real freetsa token against the shipped root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "support/loopback_tsa.hpp"
#include "support/temp_dir.hpp"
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
// that the query check passes. Its TSA certificate expired on 2026-03-11, so against the shipped
// freetsa root openssl now refuses it, and says why.
TEST(RealFreetsaToken, ExpiredSignerCertificateIsRefusedByOpenssl) {
  const auto dir = testing::vector_dir() / "freetsa";
  const Bytes token = testing::file_bytes(dir / "freetsa_5.token.der");
  const std::string root = "e49a897aac4c981921270a3f79e46885c9952fc5ba1ab4c0cdef380be7737481";
  Sha256Digest digest{};
  const Bytes root_bytes = hex_decode(root).value();
  std::copy(root_bytes.begin(), root_bytes.end(), digest.begin());
  const Bytes query = build_timestamp_request(digest, 0x684BEA6AC92F6B29);  // the token's nonce
  const std::filesystem::path freetsa_root = testing::source_dir() / "trust" / "freetsa-root.pem";

  const Json tsa = {{"present", true},
                    {"provider", "freetsa.org"},
                    {"time", "2025-05-02T13:21:07Z"},
                    {"token_b64", base64_encode(token)},
                    {"request_b64", base64_encode(query)}};
  SystemWallClock clock;
  const TsaVerifyResult result =
      verify_tsa_token(tsa, root, TokenCheckEnvironment{freetsa_root, clock});
  EXPECT_EQ(result.status, Status::kInvalid);
  EXPECT_EQ(code_text(result.code), "TSA_CRYPTO_INVALID");
  EXPECT_NE(result.detail.find("certificate has expired"), std::string::npos) << result.detail;

  // The same files verify when openssl is told to ignore the validity period: the query is right
  // and expiry is the only reason for the refusal.
  testing::TempDir files;
  testing::write_file(files / "token.der", std::string(as_text(token)));
  testing::write_file(files / "query.tsq", std::string(as_text(query)));
  const auto ignoring_time = testing::run_openssl(
      {"ts", "-verify", "-token_in", "-in", (files / "token.der").string(), "-queryfile",
       (files / "query.tsq").string(), "-CAfile", freetsa_root.string(), "-no_check_time"});
  EXPECT_EQ(ignoring_time.exit_status, 0) << ignoring_time.standard_error;
}

}  // namespace
}  // namespace qeb
