// --verify through the program on packs sealed without a time-stamp: the verdict report, the
// failure report and the read errors, exactly as printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "base/hex.hpp"
#include "e2e/e2e_support.hpp"
#include "keys/key_file.hpp"
#include "pack/pack_document.hpp"
#include "support/key_files.hpp"

namespace qeb::e2e {
namespace {

using testing::load_key_file;
using testing::read_file;
using testing::write_file;

// A key file, a content file and a pack sealed from them with --no-tsa.
class VerifyProgram : public ::testing::Test {
 protected:
  // The steps depend on each other: the key must exist before its public half is read, and the
  // content before it is sealed. A failed ASSERT here also keeps the test body from running, so no
  // test works on a half-made fixture. other.bin is never sealed; it serves as the wrong content.
  void SetUp() override {
    ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0);
    public_key_ = read_json(dir_ / "key.json")["public"];
    write_file(dir_ / "content.bin", "the sealed bytes");
    write_file(dir_ / "other.bin", "other bytes");
    const ProcessResult seal =
        run({"content.bin", "prof", "case/7", "--key", "key.json", "--no-tsa"});
    ASSERT_EQ(seal.exit_status, 0) << seal.standard_error;
    pack_ = read_json(dir_ / kPack);
  }

  // Runs in the fixture's directory, so the bare file names in the arguments, and the packs the
  // program writes, resolve there.
  ProcessResult run(const std::vector<std::string>& arguments) {
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments);
  }

  // Writes an altered copy of the pack and verifies it.
  ProcessResult verify_altered(const nlohmann::json& pack,
                               const std::vector<std::string>& options = {}) {
    // Writing the parsed document back with an indent of one gives it another layout than the
    // sealed file. Tests that expect success through here therefore need a verdict that does not
    // hang on whitespace. Each call overwrites the previous altered copy.
    write_file(dir_ / "altered.json", pack.dump(1));
    std::vector<std::string> arguments = {"--verify", "altered.json"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return run(arguments);
  }

  // The name the program gives the pack of content_id "case/7": the slash becomes an underscore,
  // so the id cannot lead into a subdirectory.
  static constexpr const char* kPack = "case_7_v5_pack.json";
  TempDir dir_;
  std::string public_key_;
  // The sealed pack as parsed in SetUp. Tests change copies of it, so its root and signature stay
  // available as the expected values.
  nlohmann::json pack_;
};

// The streams are part of the contract: a failed run leaves standard output empty and puts the
// whole message, warnings included, on standard error. The text is compared in full, so an extra
// line fails as well.
void expect_failure_report(const ProcessResult& result, const std::string& report) {
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(result.standard_error, report);
}

// Without --strict the checks nobody asked for do not fail the run: no content and no trusted key
// were given, so those two lines say false while the exit status is still 0.
TEST_F(VerifyProgram, VerdictReportForAPackWithoutTimeStamp) {
  const ProcessResult result = run({"--verify", kPack});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(result.standard_output,
            text_lines({
                "PACK VERIFIED",
                "content_id:      case/7",
                "root:            " + pack_["root"].get<std::string>(),
                "fingerprint:     " + pack_["signatures"][0]["fingerprint"].get<std::string>(),
                "integrity_valid: true",
                "content_hash_valid: false",
                "root_match:      true",
                "sig_valid:       true",
                "issuer_trusted:  false",
                "tsa:         UNAVAILABLE | code: TSA_NOT_PRESENT",
                "strict_verified: false",
            }));
}

// A content_id with terminal controls in it cannot add or overwrite report lines.
TEST_F(VerifyProgram, ControlCharactersFromThePackAreShownEscaped) {
  // ESC[1A moves the cursor up, ESC[2K erases that line, and the newline would start a forged
  // issuer_trusted line. The last two bytes are U+009B in UTF-8, the single-character form of
  // ESC[, which a filter for ASCII controls alone would let through.
  const std::string id = "case\x1b[1A\x1b[2K\nissuer_trusted:  true\xc2\x9b";
  ASSERT_EQ(run({"content.bin", "prof", id, "--key", "key.json", "--no-tsa"}).exit_status, 0);
  const ProcessResult result = run({"--verify", id + "_v5_pack.json"});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_NE(result.standard_output.find(
                "\ncontent_id:      case\\u001b[1A\\u001b[2K\\u000aissuer_trusted:  true\\u009b\n"),
            std::string::npos)
      << result.standard_output;
  // Eleven is the line count of an ordinary report; a raw newline from the id would make it
  // twelve.
  EXPECT_EQ(std::count(result.standard_output.begin(), result.standard_output.end(), '\n'), 11);
}

// A member the format does not know may be large: a list of twenty thousand entries, covered by a
// fresh root and signature, verifies like any other pack.
TEST_F(VerifyProgram, PackWithALargeUnknownMemberVerifies) {
  Json pack = parse_json(read_file(dir_ / kPack)).value();
  Json& list = pack["attachments"] = Json::array();
  for (int i = 0; i < 20000; ++i) list.push_back("attachment " + std::to_string(i));
  const auto key_pair = load_key_file(dir_ / "key.json");
  ASSERT_TRUE(key_pair.ok()) << key_pair.error();
  // The document still holds the old root and signature at this point. That does no harm because
  // neither goes into the root, but the new member must already be in place.
  const Sha256Digest root = pack_root(pack);
  pack["root"] = hex_encode(root);
  // The signature is over the 32 raw digest bytes, not over their hex text. The same key signs
  // again, so the public key and fingerprint already in the entry stay right.
  pack["signatures"][0]["signature"] = hex_encode(ed25519_sign(*key_pair, root).value());
  write_file(dir_ / "large.json", pretty_json(pack));
  const ProcessResult result = run({"--verify", "large.json", "--trusted-key", public_key_});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "");
  EXPECT_NE(result.standard_output.find("\nsig_valid:       true\n"), std::string::npos);
  // The root covers the new member: changing one entry breaks it.
  pack["attachments"][19999] = "changed";
  write_file(dir_ / "large.json", pretty_json(pack));
  // The first 39 characters end just after the code (19 + 1 + 19), which leaves out the reason
  // line and its hashes.
  EXPECT_EQ(run({"--verify", "large.json"}).standard_error.substr(0, 39),
            "VERIFICATION FAILED\nCode: ROOT_MISMATCH");
}

TEST_F(VerifyProgram, ContentAndTrustedKeyShowInTheVerdict) {
  const ProcessResult verified =
      run({"--verify", kPack, "--trusted-key", public_key_, "--content", "content.bin"});
  ASSERT_EQ(verified.exit_status, 0) << verified.standard_error;
  EXPECT_NE(verified.standard_output.find("\ncontent_hash_valid: true\n"), std::string::npos);
  EXPECT_NE(verified.standard_output.find("\nissuer_trusted:  true\n"), std::string::npos);
}

// Content and trusted key satisfy the other demands of --strict, which leaves the missing
// time-stamp as the cause. This code comes without a reason line.
TEST_F(VerifyProgram, StrictWithEverythingButATimeStampFailsOnTheTimeStamp) {
  expect_failure_report(run({"--verify", kPack, "--strict", "--content", "content.bin",
                             "--trusted-key", public_key_}),
                        "VERIFICATION FAILED\nCode: TSA_NOT_PRESENT\n");
}

// The pack has no time-stamp in any of these cases, yet the strict runs report the issuer or the
// content: those checks come before the one for the time-stamp.
TEST_F(VerifyProgram, FailureReports) {
  expect_failure_report(run({"--verify", kPack, "--strict", "--content", "content.bin"}),
                        "VERIFICATION FAILED\nCode: UNTRUSTED_ISSUER\n"
                        "Reason: signing key is not in the trusted issuer set\n");
  // A valued option given last is taken as absent, with a warning line first.
  expect_failure_report(
      run({"--verify", kPack, "--strict", "--trusted-key", public_key_, "--content"}),
      "qeb_pack_v5: warning: --content has no value\n"
      "VERIFICATION FAILED\nCode: CONTENT_REQUIRED\n"
      "Reason: --strict requires --content <path>\n");
  // Content that is given must match even without --strict; leaving it out merely shows false in
  // the report.
  expect_failure_report(run({"--verify", kPack, "--content", "other.bin"}),
                        "VERIFICATION FAILED\nCode: CONTENT_HASH_MISMATCH\n"
                        "Reason: artifact bytes do not match pack content_hash\n");
  // An unreadable content file gives a failure report with a code, unlike an unreadable pack,
  // which gives a bare ERROR line.
  expect_failure_report(run({"--verify", kPack, "--content", "absent.bin"}),
                        "VERIFICATION FAILED\nCode: CONTENT_READ_FAILED\n"
                        "Reason: No such file or directory (os error 2)\n");
  // Dropping one digit leaves 63 hex digits, which cannot make 32 bytes.
  expect_failure_report(run({"--verify", kPack, "--trusted-key", public_key_.substr(1)}),
                        "VERIFICATION FAILED\nCode: TRUSTED_KEY_INVALID\n"
                        "Reason: --trusted-key must be a 32-byte Ed25519 public key in hex\n");

  // The stored root and the signature still agree with each other here, so the change shows only
  // when the root is computed again from the members.
  nlohmann::json renamed = pack_;
  renamed["content_id"] = "case/8";
  // Python's root of the altered document is what verification must arrive at.
  write_file(dir_ / "renamed.json", renamed.dump());
  const std::string recomputed = describe_pack(dir_ / "renamed.json")["root"];
  expect_failure_report(verify_altered(renamed),
                        "VERIFICATION FAILED\nCode: ROOT_MISMATCH\nReason: stored:" +
                            pack_["root"].get<std::string>() + " recomputed:" + recomputed + "\n");

  // The text "5" does not pass for the number 5.
  nlohmann::json version_text = pack_;
  version_text["version"] = "5";
  expect_failure_report(verify_altered(version_text),
                        "VERIFICATION FAILED\nCode: UNSUPPORTED_VERSION\n"
                        "Reason: expected version 5 / pack_version 5.1\n");

  nlohmann::json flipped = pack_;
  std::string signature = flipped["signatures"][0]["signature"];
  // The digit always changes and stays valid hex, so the signature still decodes and the refusal
  // comes from the Ed25519 equation rather than from parsing.
  signature[0] = signature[0] == '0' ? '1' : '0';
  flipped["signatures"][0]["signature"] = signature;
  expect_failure_report(verify_altered(flipped),
                        "VERIFICATION FAILED\nCode: SIGNATURE_INVALID\n"
                        "Reason: signature error: Verification equation was not satisfied\n");
}

TEST_F(VerifyProgram, LayoutAndTsaMemberDoNotMatter) {
  nlohmann::json changed = pack_;
  // The nested braces become a JSON object because each inner pair starts with a string. The root
  // does not cover this member, so replacing it leaves root and signature valid.
  changed["tsa"] = {{"error", "HTTP: http status: 503"}, {"present", false}};
  const ProcessResult result = verify_altered(changed, {"--content", "content.bin"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_NE(result.standard_output.find("\nroot_match:      true\n"), std::string::npos);
}

TEST_F(VerifyProgram, PackThatCannotBeReadIsAnErrorNotAReport) {
  expect_failure_report(run({"--verify", "absent.json"}),
                        "ERROR: No such file or directory (os error 2)\n");
  // Opening or reading a directory fails with a system-dependent message, so the pattern below
  // fixes just the form of the line.
  std::filesystem::create_directory(dir_ / "folder");
  const ProcessResult folder = run({"--verify", "folder"});
  EXPECT_EQ(folder.exit_status, 1);
  EXPECT_EQ(folder.standard_output, "");
  EXPECT_TRUE(
      std::regex_match(folder.standard_error, std::regex("ERROR: .+ \\(os error \\d+\\)\n")))
      << folder.standard_error;

  std::string text = read_file(dir_ / kPack);
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it. The expected message is a
  // read error, not PACK_CORRUPT: the encoding is checked before the JSON is judged.
  text.insert(text.find("prof"), "\xc3\x28");
  write_file(dir_ / "latin.json", text);
  expect_failure_report(run({"--verify", "latin.json"}),
                        "ERROR: stream did not contain valid UTF-8\n");
}

TEST_F(VerifyProgram, TextThatIsNotAPackIsCorrupt) {
  const std::string pack_text = read_file(dir_ / kPack);
  // One more than the number of newlines is the line on which the text ends, counted from 1 as the
  // parser counts.
  const int pack_lines = static_cast<int>(std::count(pack_text.begin(), pack_text.end(), '\n')) + 1;
  // Gives the 1-based line of the first match. It uses EXPECT because ASSERT returns without a
  // value, which a lambda returning int does not allow.
  const auto line_of = [&pack_text](const std::string& needle) {
    const std::size_t at = pack_text.find(needle);
    EXPECT_NE(at, std::string::npos) << needle;
    return static_cast<int>(std::count(pack_text.begin(),
                                       pack_text.begin() + static_cast<std::ptrdiff_t>(at), '\n')) +
           1;
  };
  // Changes the first match in a fresh copy, so the rows do not affect each other. A text that
  // does not occur makes replace throw.
  const auto replaced = [&pack_text](const std::string& from, const std::string& to) {
    std::string text = pack_text;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Row {
    std::string text;
    int line;
    int column;  // 0: not checked
  };
  // Positions follow from the pack's layout. The closing brace is the last character, so the NUL
  // after it is at column 2; its string needs the explicit length 5, or it would end at the NUL.
  // The second "content_id" is pushed down one line and starts after two spaces, at column 3. In
  // the version line, two spaces, nine characters of quoted name, a colon and a space put the
  // number at column 14.
  const Row rows[] = {
      {"", 1, 1},
      {"{\"version\": 5,\n\"root\": ", 2, 0},
      {pack_text + "\n}", pack_lines + 1, 0},
      // Each of these verified before, the first two even with --strict: the reader stopped at
      // the NUL byte, kept the last "content_id", and read 2^64 + 5 as a double.
      {pack_text + std::string("\0junk", 5), pack_lines, 2},
      {replaced("  \"content_id\"", "  \"content_id\": \"forged\",\n  \"content_id\""),
       line_of("  \"content_id\"") + 1, 3},
      {replaced("\"version\": 5", "\"version\": 18446744073709551621"), line_of("  \"version\""),
       14},
  };
  const std::regex reason("Reason: .+ at line (\\d+) column (\\d+)");
  for (const Row& row : rows) {
    write_file(dir_ / "corrupt.json", row.text);
    const ProcessResult result = run({"--verify", "corrupt.json"});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_output, "");
    const auto report = lines(result.standard_error);
    // Stops the test before the indexing below can run past the end of a shorter report.
    ASSERT_EQ(report.size(), 3u) << result.standard_error;
    EXPECT_EQ(report[0], "VERIFICATION FAILED");
    EXPECT_EQ(report[1], "Code: PACK_CORRUPT");
    std::smatch match;
    // The match holds iterators into report[2], so the line must stay alive and unchanged while
    // the captures are read.
    ASSERT_TRUE(std::regex_match(report[2], match, reason)) << report[2];
    EXPECT_EQ(std::stoi(match[1]), row.line) << report[2];
    if (row.column != 0) {
      EXPECT_EQ(std::stoi(match[2]), row.column) << report[2];
    }
  }
}

}  // namespace
}  // namespace qeb::e2e
