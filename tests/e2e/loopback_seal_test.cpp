// Sealing with a real time-stamp from the loopback TSA, and verifying such packs through the
// program: the token is checked by the real openssl, and each failure of the token check is
// provoked from outside (another token, a cut token, no openssl, no scratch space, no root
// certificate).
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "e2e/e2e_support.hpp"
#include "support/loopback_tsa.hpp"
#include "support/tsa_tokens.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackTsa;
using testing::read_file;
using testing::RefusingPort;
using testing::write_file;

// Used as openssl's CAfile when the sealed token is checked directly, and copied into a trust
// directory when a copy of the program has to find its own root.
const std::string kTrustRoot = QEB_TEST_E2E_DIR "/trust/freetsa-root.pem";
// Used with regex_match, so the whole string must fit: 2001-02-03T04:05:06Z passes and fractional
// seconds fail. The digits are not range-checked, so month 13 would pass.
const std::regex kTimeShape("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");

// A working directory with a key file and a content file; seals with the program pointed at the
// loopback TSA and verifies with the test PKI's token root (a copy of the program elsewhere: with
// the root beside it), each verification with a private TMPDIR that must be left empty.
class LoopbackPacks : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a key file.
    ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0);
    public_key_ = read_json(dir_ / "key.json")["public"];
    // ForgedTokensFailTheStrictestVerification writes this same text again to go with its first
    // pack; change both together, or its content check fails.
    write_file(dir_ / "content.bin", "bytes worth a time-stamp");
  }

  // Used for key generation and sealing. It adds no trust root, so verification goes through
  // verify() instead.
  ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments, std::move(options));
  }

  // Starts a loopback TSA on a free port; the sealing runs that follow ask it for their tokens.
  LoopbackTsa& start_tsa() {
    // The new server is constructed before the assignment destroys the former one, so a fixed port
    // would clash on a second call. The returned reference holds until tsa_ is reset or replaced.
    tsa_ = std::make_unique<LoopbackTsa>(0, QEB_TEST_E2E_DIR "/pki");
    endpoint_ = tsa_->endpoint();
    return *tsa_;
  }

  // Needs endpoint_ set first, by start_tsa() or by hand. It seals whatever content.bin holds at
  // that moment; the pack lands in dir_ under a name made from the content id, as case/ts gives
  // case_ts_v5_pack.json.
  ProcessResult seal(const std::string& content_id) {
    return run({"content.bin", "prof", content_id, "--key", "key.json"},
               with_tsa_endpoint(endpoint_));
  }

  // Verifies `pack` (written to a file first when it is a JSON value) with `options` appended.
  ProcessResult verify(const std::string& pack_file, const std::vector<std::string>& options,
                       ProcessOptions process = {}, const std::string& program = QEB_TEST_PROGRAM) {
    // Declared first so that the directory outlives the run and can still be inspected afterwards.
    TempDir scratch;
    // A TMPDIR chosen by the caller wins. The private directory then goes unused and the leftover
    // check below proves nothing, so such a caller must inspect its own directory.
    if (process.environment.count("TMPDIR") == 0) {
      process.environment["TMPDIR"] = scratch.path().string();
    }
    std::vector<std::string> arguments = {"--verify", pack_file};
    arguments.insert(arguments.end(), options.begin(), options.end());
    // A copy of the program gets no trust setting from here, because it has to find the root
    // beside itself. The choice is made by comparing the path text.
    if (program == QEB_TEST_PROGRAM) process = with_loopback_trust(std::move(process));
    ProcessResult result = run_in(dir_.path(), program, arguments, process);
    // An EXPECT rather than an ASSERT, since this function returns a value and the caller still
    // needs the result.
    EXPECT_TRUE(scratch_leftovers(scratch.path()).empty());
    return result;
  }

  // Returns the bare name so that the call can be nested in verify(), which runs in dir_. An
  // existing file of that name is replaced.
  std::string write_pack(const std::string& name, const nlohmann::json& pack) {
    write_file(dir_ / name, pack.dump(2));
    return name;
  }

  // content.bin must hold the bytes the pack was sealed over when these options are used; a test
  // that rewrites it has to restore it first.
  std::vector<std::string> strict_options() const {
    return {"--strict", "--content", "content.bin", "--trusted-key", public_key_};
  }

  TempDir dir_;
  std::string public_key_;
  // Null until start_tsa(), and again once a test resets it to run without a server.
  std::unique_ptr<LoopbackTsa> tsa_;
  std::string endpoint_;  // of the TSA that sealing runs ask
};

// Checks one sealing run from four sides: its progress lines, the pack against describe_pack's
// independent reading, the token by openssl directly, and the program's own strict verification.
TEST_F(LoopbackPacks, SealsWithATokenThatOpensslAccepts) {
  LoopbackTsa& tsa = start_tsa();
  const ProcessResult result = seal("case/ts");
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;

  std::smatch progress;
  const std::string url = regex_text(tsa.endpoint());
  // The match covers all of standard error, so one extra line fails it. Group 1 is the request
  // size, group 2 the response size and group 3 the time. The groups are iterators into
  // result.standard_error, which must stay alive while they are read.
  ASSERT_TRUE(std::regex_match(result.standard_error, progress,
                               std::regex("\\[tsa\\] sending request \\((\\d+) bytes\\) to " + url +
                                          "\n" + "\\[tsa\\] response: (\\d+) bytes from " + url +
                                          "\n" + "\\[tsa\\] timestamp: (\\S+) OK\n")))
      << result.standard_error;
  const std::string time = progress[3];
  EXPECT_TRUE(std::regex_match(time, kTimeShape)) << time;

  const std::filesystem::path pack_path = dir_ / "case_ts_v5_pack.json";
  const auto pack = read_json(pack_path);
  const std::string content_path = (dir_ / "content.bin").string();
  const nlohmann::json python = describe_pack(pack_path, {content_path});
  // Compares the text and not the parsed JSON, so indentation, member order and escaping count
  // too.
  EXPECT_EQ(read_file(pack_path), python["pretty"].get<std::string>());
  EXPECT_EQ(pack["root"], python["root"]);
  // A flat list of strings becomes a JSON array, and arrays compare in order, so the names must
  // stay sorted here.
  EXPECT_EQ(python["tsa_members"],
            nlohmann::json({"hash_algorithm", "message_imprint", "present", "provider",
                            "request_b64", "time", "token_b64", "url"}));
  const auto& member = pack["tsa"];
  EXPECT_EQ(member["hash_algorithm"], "sha256");
  // The time-stamp is taken over the pack's root: the root's digest is itself the imprint, with no
  // further hashing.
  EXPECT_EQ(member["message_imprint"], pack["root"]);
  EXPECT_EQ(member["present"], true);
  EXPECT_EQ(member["provider"], "localhost");
  EXPECT_EQ(member["time"], time);
  EXPECT_EQ(member["url"], tsa.endpoint());

  const std::string request = base64_decode(member["request_b64"]);
  // Encoding the decoded bytes again must give the stored text back, which rules out stray
  // characters that a lenient decoder would pass over.
  EXPECT_EQ(base64_encode(request), member["request_b64"]);
  // The stored query must be the very bytes that went over the wire, and the next check ties their
  // count to the size in the progress line.
  EXPECT_EQ(request, tsa.last_request_body());
  EXPECT_EQ(std::to_string(request.size()), progress[1].str());
  write_file(dir_ / "token.der", base64_decode(member["token_b64"]));
  write_file(dir_ / "request.tsq", request);
  // Checking against the query covers its nonce as well as the imprint; the run with -digest below
  // covers the imprint alone, taken from the pack's root.
  const ProcessResult by_query =
      openssl(dir_.path(), {"ts", "-verify", "-token_in", "-in", "token.der", "-queryfile",
                            "request.tsq", "-CAfile", kTrustRoot});
  EXPECT_EQ(by_query.exit_status, 0) << by_query.standard_output << by_query.standard_error;
  const ProcessResult by_digest =
      openssl(dir_.path(), {"ts", "-verify", "-token_in", "-in", "token.der", "-digest",
                            pack["root"].get<std::string>(), "-CAfile", kTrustRoot});
  EXPECT_EQ(by_digest.exit_status, 0) << by_digest.standard_output << by_digest.standard_error;

  // The time shown here comes from the progress output and the content hash from describe_pack, so
  // the report is not merely compared with the pack it describes.
  EXPECT_EQ(result.standard_output,
            text_lines({
                "Tessarin Evidence Pack V5",
                "profile:     prof",
                "content_id:  case/ts",
                "hash:        " + python["sha256"][content_path].get<std::string>(),
                "sealed_at:   " + pack["sealed_at"].get<std::string>(),
                "root:        " + pack["root"].get<std::string>(),
                "tsa:         " + time,
                "PACK CREATED: case_ts_v5_pack.json",
            }));

  const ProcessResult verified = verify("case_ts_v5_pack.json", strict_options());
  EXPECT_EQ(verified.exit_status, 0) << verified.standard_error;
  EXPECT_EQ(verified.standard_error, "");
  EXPECT_EQ(
      verified.standard_output,
      text_lines({
          "PACK VERIFIED",
          "content_id:      case/ts",
          "root:            " + pack["root"].get<std::string>(),
          "fingerprint:     " + pack["signatures"][0]["fingerprint"].get<std::string>(),
          "integrity_valid: true",
          "content_hash_valid: true",
          "root_match:      true",
          "sig_valid:       true",
          "issuer_trusted:  true",
          "tsa:         VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: localhost | time: " + time,
          "strict_verified: true",
      }));
}

// A failed request is recorded in the pack and does not fail the run.
TEST_F(LoopbackPacks, FailedRequestIsRecordedAndSealingGoesOn) {
  struct Row {
    const char* name;
    const char* mode;  // nullptr: no server listening
    std::regex error;
  };
  // The 503 text is fixed, while the wording of a refused connection may vary, so that row asks
  // just for some text after the prefix.
  const Row rows[] = {
      {"http503", "http503", std::regex("HTTP: http status: 503")},
      {"connection refused", nullptr, std::regex("HTTP: [^\n]+")},
  };
  for (const Row& row : rows) {
    // Lives until the end of the row, so the port goes on refusing while the sealing run tries it.
    std::optional<RefusingPort> refusing;
    if (row.mode != nullptr) {
      start_tsa().set_mode(row.mode);
    } else {
      // endpoint_ still names the stopped server after this reset, so it has to be replaced below
      // before sealing.
      tsa_.reset();
      refusing.emplace();
      endpoint_ = refusing->endpoint();
    }
    // Without this, a run that wrote nothing could pass on the pack of the row before. Removing a
    // file that does not exist is no error, which covers the first row.
    std::filesystem::remove(dir_ / "failed_v5_pack.json");  // each row seals it anew
    const ProcessResult result = seal("failed");
    ASSERT_EQ(result.exit_status, 0) << row.name << ": " << result.standard_error;
    std::smatch warning;
    const std::string url = regex_text(endpoint_);
    // Group 1 is the whole message with the URL in front, as stored in the pack; group 2 is the
    // part after the URL, which the row's pattern judges.
    ASSERT_TRUE(std::regex_match(result.standard_error, warning,
                                 std::regex("\\[tsa\\] sending request \\(\\d+ bytes\\) to " + url +
                                            "\n" + "\\[tsa\\] WARNING: (" + url + ": ([^\n]*))\n")))
        << row.name << ": " << result.standard_error;
    const std::string error = warning[1];
    const std::string reason = warning[2];
    EXPECT_TRUE(std::regex_match(reason, row.error)) << row.name << ": " << reason;

    const std::filesystem::path pack_path = dir_ / "failed_v5_pack.json";
    // A list of name and value pairs becomes a JSON object, unlike the flat list in the next
    // check, which stays an array. The equality also shows that a failed request leaves no other
    // member behind.
    EXPECT_EQ(read_json(pack_path)["tsa"], nlohmann::json({{"error", error}, {"present", false}}));
    EXPECT_EQ(describe_pack(pack_path)["tsa_members"], nlohmann::json({"error", "present"}));
    // Index 6 is the tsa line, after the title, profile, content_id, hash, sealed_at and root
    // lines.
    EXPECT_EQ(lines(result.standard_output).at(6), "tsa:         none") << row.name;

    const ProcessResult verified = verify("failed_v5_pack.json", {});
    EXPECT_EQ(verified.exit_status, 0) << verified.standard_error;
    EXPECT_NE(verified.standard_output.find("\ntsa:         UNAVAILABLE | code: TSA_NOT_PRESENT\n"),
              std::string::npos);
  }
}

TEST_F(LoopbackPacks, TokenOfAnotherPackDoesNotBindThisRoot) {
  start_tsa();
  ASSERT_EQ(seal("first").exit_status, 0);
  ASSERT_EQ(seal("second").exit_status, 0);
  auto pack = read_json(dir_ / "first_v5_pack.json");
  const auto other = read_json(dir_ / "second_v5_pack.json");
  // Both packs seal the same content and differ in content id. Were their roots equal, the swapped
  // token would rightly bind and the test would show nothing.
  ASSERT_NE(pack["root"], other["root"]);
  pack["tsa"]["token_b64"] = other["tsa"]["token_b64"];
  const ProcessResult result = verify(write_pack("swapped.json", pack), {});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_EQ(result.standard_error, "VERIFICATION FAILED\nCode: TSA_IMPRINT_MISMATCH\n");
}

TEST_F(LoopbackPacks, CutTokenIsRejectedBeforeOpenssl) {
  start_tsa();
  ASSERT_EQ(seal("cut").exit_status, 0);
  const auto pack = read_json(dir_ / "cut_v5_pack.json");
  const std::string token_b64 = pack["tsa"]["token_b64"];

  auto text_cut = pack;
  // Dropping one character spoils the base64 text itself, which is reported without a Reason line;
  // the second cut below is valid base64 and fails later, at the DER structure.
  text_cut["tsa"]["token_b64"] = token_b64.substr(0, token_b64.size() - 1);
  EXPECT_EQ(verify(write_pack("text_cut.json", text_cut), {}).standard_error,
            "VERIFICATION FAILED\nCode: TSA_TOKEN_DECODE_ERROR\n");

  // The first 30 DER bytes are no token.
  auto bytes_cut = pack;
  bytes_cut["tsa"]["token_b64"] = base64_encode(base64_decode(token_b64).substr(0, 30));
  const ProcessResult result = verify(write_pack("bytes_cut.json", bytes_cut), {});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error,
            "VERIFICATION FAILED\nCode: TSA_TOKEN_DECODE_ERROR\n"
            "Reason: token is not a DER CMS ContentInfo\n");
}

// The unsigned provider and stored time are shown with their control characters escaped, in the
// verdict and in a failure report.
TEST_F(LoopbackPacks, ControlCharactersInTheTsaMemberAreShownEscaped) {
  start_tsa();
  ASSERT_EQ(seal("escaped").exit_status, 0);
  auto pack = read_json(dir_ / "escaped_v5_pack.json");
  // The carriage return would put the forged issuer line at the start of a terminal row, and the
  // escape sequence would reset its colours. The provider is not signed, so the pack still
  // verifies.
  pack["tsa"]["provider"] = "x\rissuer_trusted:  true\x1b[0m";
  const ProcessResult shown = verify(write_pack("provider.json", pack), {});
  ASSERT_EQ(shown.exit_status, 0) << shown.standard_error;
  EXPECT_NE(shown.standard_output.find("| provider: x\\u000dissuer_trusted:  true\\u001b[0m | "),
            std::string::npos)
      << shown.standard_output;
  EXPECT_EQ(shown.standard_output.find('\r'), std::string::npos);

  pack["tsa"]["time"] = "2001-01-01T00:00:00Z\nCode: NONE";
  const ProcessResult failed = verify(write_pack("time.json", pack), {});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.standard_error,
            "VERIFICATION FAILED\nCode: TSA_TIME_MISMATCH\nReason: stored:2001-01-01T00:00:00Z"
            "\\u000aCode: NONE token:" +
                read_json(dir_ / "escaped_v5_pack.json")["tsa"]["time"].get<std::string>() + "\n");
}

// What an attacker can do with two genuinely sealed packs and no key: move pack X's token into
// pack Y with Y's root added where the TSA's signature does not reach, back-date it with an
// unsigned time, or append a time after it. Under the strictest verification none of these binds
// Y or shows another time than the signed genTime.
TEST_F(LoopbackPacks, ForgedTokensFailTheStrictestVerification) {
  start_tsa();
  ASSERT_EQ(seal("x").exit_status, 0);
  // Gives y another content hash than x; the rows below must put the matching text back before
  // each verification.
  write_file(dir_ / "content.bin", "other bytes, sealed a while later");
  ASSERT_EQ(seal("y").exit_status, 0);
  const auto pack_x = read_json(dir_ / "x_v5_pack.json");
  const auto pack_y = read_json(dir_ / "y_v5_pack.json");
  const std::string token_text = base64_decode(pack_x["tsa"]["token_b64"]);
  const Bytes token_x(token_text.begin(), token_text.end());
  const std::string root_y = pack_y["root"];
  Sha256Digest digest_y{};
  const Bytes root_y_bytes = hex_decode(root_y).value();
  // std::copy does not check the size of its target: this relies on the root being 64 hex digits,
  // which fill the 32 bytes of the digest exactly.
  std::copy(root_y_bytes.begin(), root_y_bytes.end(), digest_y.begin());
  const auto b64 = [](const Bytes& bytes) { return base64_encode(std::string(as_text(bytes))); };
  // Adds one DER element after the token. The hex 180f is the GeneralizedTime tag and length 15,
  // so with its 15 characters 17 bytes follow; 170d is UTCTime with length 13, giving 15. The
  // length byte must fit the text.
  const auto appended = [&token_x](std::string_view tag_and_length, std::string_view text) {
    Bytes out = token_x;
    const Bytes header = hex_decode(tag_and_length).value();
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), text.begin(), text.end());
    return out;
  };

  struct Row {
    const char* name;
    nlohmann::json pack;
    std::string token_b64;
    std::string stored_time;
    std::string expected_error;  // empty: verifies
  };
  const Bytes transplanted = testing::with_digest_algorithm_imprint(token_x, digest_y);
  const Bytes back_dated = testing::with_unsigned_signing_time(token_x, "19990101000000Z");
  // Taken from the untouched pack x, so it is the time every token derived from x has to show,
  // whatever unsigned time was added.
  const std::string gen_time = pack_x["tsa"]["time"];
  const Row rows[] = {
      {"transplant", pack_y, b64(transplanted), "", "Code: TSA_IMPRINT_MISMATCH\n"},
      {"transplant and back-dated", pack_y,
       b64(testing::with_unsigned_signing_time(transplanted, "20010911084600Z")),
       "2001-09-11T08:46:00Z", "Code: TSA_IMPRINT_MISMATCH\n"},
      {"trailing GeneralizedTime", pack_x, b64(appended("180f", "19990101000000Z")), "",
       "Code: TSA_TOKEN_DECODE_ERROR\nReason: 17 bytes follow the token's DER encoding\n"},
      {"trailing UTCTime", pack_x, b64(appended("170d", "990101000000Z")), "1999-01-01T00:00:00Z",
       "Code: TSA_TOKEN_DECODE_ERROR\nReason: 15 bytes follow the token's DER encoding\n"},
      {"unsigned time, stored", pack_x, b64(back_dated), "1999-01-01T00:00:00Z",
       "Code: TSA_TIME_MISMATCH\nReason: stored:1999-01-01T00:00:00Z token:" + gen_time + "\n"},
      {"unsigned time, not stored", pack_x, b64(back_dated), "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto pack = row.pack;
    pack["tsa"]["token_b64"] = row.token_b64;
    // Each forged token derives from x's, so x's query goes with it, even in the rows that use
    // pack y. The expected code then comes from the forgery and not from a query that does not
    // belong to the token.
    pack["tsa"]["request_b64"] = pack_x["tsa"]["request_b64"];
    pack["tsa"]["time"] = row.stored_time;
    // The strict options also check the content hash, so the file must suit the row's pack, or the
    // run could fail for that reason instead. Both texts repeat those sealed above.
    write_file(dir_ / "content.bin", row.pack["root"] == root_y
                                         ? "other bytes, sealed a while later"
                                         : "bytes worth a time-stamp");
    const ProcessResult result = verify(write_pack("forged.json", pack), strict_options());
    if (row.expected_error.empty()) {
      EXPECT_EQ(result.exit_status, 0) << result.standard_error;
      // The line break after the time shows that nothing is appended to it.
      EXPECT_NE(result.standard_output.find("| time: " + gen_time + "\n"), std::string::npos)
          << result.standard_output;
    } else {
      EXPECT_EQ(result.exit_status, 1);
      EXPECT_EQ(result.standard_output, "");
      EXPECT_EQ(result.standard_error, "VERIFICATION FAILED\n" + row.expected_error);
    }
  }
}

// When the check cannot run at all the token is UNAVAILABLE: enough without --strict, a failure
// with it; the detail is the operating system's error in both reports.
TEST_F(LoopbackPacks, CheckThatCannotRunIsUnavailable) {
  LoopbackTsa& tsa = start_tsa();
  ASSERT_EQ(seal("case").exit_status, 0);
  // The packs are verified with the server gone, so verification cannot depend on reaching the
  // TSA. tsa_ still owns the object, so the reference stays valid.
  tsa.stop();
  // An empty directory as the whole PATH leaves no openssl to be found.
  TempDir empty_path;
  TempDir parent;
  struct Row {
    const char* code;
    std::string variable;
    std::string value;
  };
  const Row rows[] = {
      {"TSA_OPENSSL_UNAVAILABLE", "PATH", empty_path.path().string()},
      {"TSA_TEMP_CREATE_FAILED", "TMPDIR", (parent / "missing").string()},
  };
  for (const Row& row : rows) {
    ProcessOptions process;
    process.environment[row.variable] = row.value;
    const ProcessResult lenient = verify("case_v5_pack.json", {}, process);
    ASSERT_EQ(lenient.exit_status, 0) << row.code << ": " << lenient.standard_error;
    std::smatch line;
    // The detail is captured from the lenient run because its wording belongs to the system; the
    // strict run must then repeat it exactly. The smatch points into lenient.standard_output.
    ASSERT_TRUE(std::regex_search(
        lenient.standard_output, line,
        std::regex("\ntsa:         UNAVAILABLE \\| code: ([A-Z_]+) \\| ([^\n]+)\n")))
        << lenient.standard_output;
    EXPECT_EQ(line[1], row.code);
    const std::string detail = line[2];
    // Asks for the form of the message, such as "No such file or directory (os error 2)", and not
    // for a particular error.
    EXPECT_TRUE(std::regex_match(detail, std::regex(".+ \\(os error \\d+\\)"))) << detail;

    const ProcessResult strict = verify("case_v5_pack.json", strict_options(), process);
    EXPECT_EQ(strict.exit_status, 1);
    EXPECT_EQ(strict.standard_output, "");
    EXPECT_EQ(strict.standard_error,
              std::string("VERIFICATION FAILED\nCode: ") + row.code + "\nReason: " + detail + "\n");
  }
  // The TMPDIR row bypasses the private directory of verify(), so its parent is checked here: the
  // program must not have created the missing directory either.
  EXPECT_TRUE(entries(parent.path()).empty());
}

// The root certificate is looked up beside the running program: a copy of the program without a
// trust directory beside it makes openssl fail, and a copy with one verifies again.
TEST_F(LoopbackPacks, RootCertificateIsFoundBesideTheProgram) {
  LoopbackTsa& tsa = start_tsa();
  ASSERT_EQ(seal("case").exit_status, 0);
  tsa.stop();

  TempDir bare;
  const std::filesystem::path copy = bare / "qeb_pack_v5";
  std::filesystem::copy_file(QEB_TEST_PROGRAM, copy);
  // Replaces the permission bits so that the copy can be run by its owner.
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  // The path differs from QEB_TEST_PROGRAM, so verify() adds no trust setting and the copy depends
  // on its own directory.
  const ProcessResult failed = verify("case_v5_pack.json", {}, {}, copy.string());
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(failed.standard_output, "");
  const auto report = lines(failed.standard_error);
  // Fatal, because the lines are indexed below.
  ASSERT_EQ(report.size(), 3u) << failed.standard_error;
  EXPECT_EQ(report[0], "VERIFICATION FAILED");
  EXPECT_EQ(report[1], "Code: TSA_CRYPTO_INVALID");
  // The program reports the resolved path, and the temporary directory may lie behind a symbolic
  // link. canonical() needs an existing path, so it is applied to the directory alone and the
  // missing part is appended.
  EXPECT_EQ(report[2],
            "Reason: trust certificate not found: " +
                (std::filesystem::canonical(bare.path()) / "trust" / "freetsa-root.pem").string());

  // The same copy and the same pack run again with just the certificate added, so the earlier
  // failure can be put down to its absence.
  std::filesystem::create_directory(bare / "trust");
  std::filesystem::copy_file(kTrustRoot, bare / "trust" / "freetsa-root.pem");
  const ProcessResult verified = verify("case_v5_pack.json", strict_options(), {}, copy.string());
  EXPECT_EQ(verified.exit_status, 0) << verified.standard_error;
}

}  // namespace
}  // namespace qeb::e2e
