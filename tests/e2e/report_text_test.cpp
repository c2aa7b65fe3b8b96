// Texts from a pack and from a genuine time-stamp token as every report of --verify shows them:
// valid UTF-8 with control characters escaped, in --json, --details and the plain reports alike;
// serial numbers, nonces and policies whatever their sign and length; and, with --details, the
// subject of the token's signer beside the provider label that is stored unsigned.
#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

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

using testing::read_file;
using testing::TstInfoChange;
using testing::write_file;

// Python's strict UTF-8 decoder over `bytes`: empty when they decode, its complaint otherwise.
std::string strict_utf8_complaint(const std::string& bytes) {
  ProcessOptions options;
  options.standard_input = bytes;
  const ProcessResult decoded =
      testing::run_process({QEB_TEST_SYSTEM_PYTHON, "-c",
                            "import sys\n"
                            "try:\n"
                            "    sys.stdin.buffer.read().decode('utf-8', errors='strict')\n"
                            "except UnicodeDecodeError as error:\n"
                            "    print(error)\n"},
                           options);
  return decoded.standard_output + decoded.standard_error;
}

// Where a printed report holds a control character other than the line feeds that end its lines:
// C0, DEL, or a C1 character (U+0080-U+009F, encoded C2 80 to C2 9F). -1 when there is none.
long raw_control_at(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const bool c1 = byte == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F || c1) return static_cast<long>(i);
  }
  return -1;
}

// The line of `text` that starts with `label`, or "" when there is none.
std::string line_with(const std::string& text, const std::string& label) {
  for (const std::string& line : lines(text)) {
    if (line.starts_with(label)) return line;
  }
  return "";
}

GENERAL_NAME* general_name(int type, int string_type, const std::string& bytes) {
  ASN1_STRING* value = ASN1_STRING_type_new(string_type);
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (value == nullptr || name == nullptr ||
      ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("cannot make the name");
  }
  GENERAL_NAME_set0_value(name, type, value);
  return name;
}

// A directoryName of O=qeb test and a CN that holds `length` times `letter`.
GENERAL_NAME* directory_name(std::size_t length, char letter) {
  X509_NAME* name = X509_NAME_new();
  GENERAL_NAME* general = GENERAL_NAME_new();
  const std::string common_name(length, letter);
  if (name == nullptr || general == nullptr ||
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>("qeb test"), -1, -1,
                                 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1) {
    throw std::runtime_error("cannot make the directoryName");
  }
  GENERAL_NAME_set0_value(general, GEN_DIRNAME, name);
  return general;
}

// An otherName of type `nid` whose UTF8String holds `bytes` as they are, valid UTF-8 or not.
GENERAL_NAME* other_name(int nid, const std::string& bytes) {
  ASN1_UTF8STRING* text = ASN1_UTF8STRING_new();
  ASN1_TYPE* value = ASN1_TYPE_new();
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (text == nullptr || value == nullptr || name == nullptr ||
      ASN1_STRING_set(text, bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("cannot make the otherName");
  }
  ASN1_TYPE_set(value, V_ASN1_UTF8STRING, text);
  if (GENERAL_NAME_set0_othername(name, OBJ_nid2obj(nid), value) != 1) {
    throw std::runtime_error("cannot make the otherName");
  }
  return name;
}

TstInfoChange serial_and_policy(long serial, const std::string& policy) {
  return [serial, policy](TS_TST_INFO* tst_info) {
    ASN1_INTEGER* number = ASN1_INTEGER_new();
    ASN1_OBJECT* oid = OBJ_txt2obj(policy.c_str(), 1);
    const bool set = number != nullptr && oid != nullptr && ASN1_INTEGER_set(number, serial) == 1 &&
                     TS_TST_INFO_set_serial(tst_info, number) == 1 &&
                     TS_TST_INFO_set_policy_id(tst_info, oid) == 1;
    ASN1_INTEGER_free(number);
    ASN1_OBJECT_free(oid);
    if (!set) throw std::runtime_error("cannot set the serial number or the policy");
  };
}

// 1.2.3 and then sixty arcs of 2^32: 663 characters, more than any fixed buffer of 256.
std::string long_policy() {
  std::string oid = "1.2.3";
  for (int i = 0; i < 60; ++i) oid += ".4294967296";
  return oid;
}

class ReportText : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0);
    public_key_ = read_json(dir_ / "key.json")["public"];
    write_file(dir_ / "content.bin", "bytes whose token says odd things");
  }

  // The subject of a certificate as `openssl x509 -subject -nameopt RFC2253` prints it.
  std::string openssl_subject(const std::filesystem::path& certificate) {
    const ProcessResult subject =
        openssl(dir_.path(),
                {"x509", "-in", certificate.string(), "-noout", "-subject", "-nameopt", "RFC2253"});
    EXPECT_EQ(subject.exit_status, 0) << subject.standard_error;
    EXPECT_TRUE(subject.standard_output.starts_with("subject="));
    return subject.standard_output.substr(8, subject.standard_output.size() - 9);
  }

  // Runs the program with the test PKI's token root as the trust anchor of the token checks.
  ProcessResult run(const std::vector<std::string>& arguments) {
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments, with_loopback_trust());
  }

  ProcessResult verify(const std::string& pack, std::vector<std::string> more = {}) {
    std::vector<std::string> arguments = {
        "--verify", pack, "--strict", "--content", "content.bin", "--trusted-key", public_key_};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run(arguments);
  }

  // A pack sealed without a time-stamp (profile `profile`), then given a genuine token of the
  // PKI's signer over its root, its TSTInfo changed by `change` before signing, for a query whose
  // nonce is `nonce` (empty: the program's own). Keeps the token as <id>.der.
  std::string pack_with_token(const std::string& id, const testing::TsaSigner& signer,
                              const TstInfoChange& change, const std::string& nonce,
                              const std::string& provider, const std::string& profile = "prof") {
    EXPECT_EQ(run({"content.bin", profile, id, "--key", "key.json", "--no-tsa"}).exit_status, 0);
    auto pack = read_json(dir_ / (id + "_v5_pack.json"));
    const std::string root = pack["root"];
    Sha256Digest digest{};
    const Bytes root_bytes = hex_decode(root).value();
    std::copy(root_bytes.begin(), root_bytes.end(), digest.begin());
    Bytes query = build_timestamp_request(digest, 0x0123456789ABCDEFu);
    if (!nonce.empty()) query = testing::with_request_nonce(query, nonce);
    const Bytes token = testing::token_with_tst_info(signer, query, 1'717'243'200, change);
    pack["tsa"] = {{"hash_algorithm", "sha256"},
                   {"message_imprint", root},
                   {"present", true},
                   {"provider", provider},
                   {"request_b64", base64_encode(std::string(as_text(query)))},
                   {"time", ""},
                   {"token_b64", base64_encode(std::string(as_text(token)))},
                   {"url", "https://localhost:1/tsr"}};
    write_file(dir_ / (id + "_v5_pack.json"), pack.dump(2));
    return id + "_v5_pack.json";
  }

  // The report on standard output, checked as strict UTF-8 and against the schema.
  nlohmann::json checked_report(const ProcessResult& result) {
    EXPECT_EQ(strict_utf8_complaint(result.standard_output), "");
    const std::filesystem::path file = dir_ / ("report_" + std::to_string(++reports_) + ".json");
    write_file(file, result.standard_output);
    EXPECT_EQ(verify_report_schema_errors({file}), "");
    return nlohmann::json::parse(result.standard_output, nullptr, false);
  }

  TempDir dir_;
  std::string public_key_;
  int reports_ = 0;
};

struct TokenRow {
  const char* name;
  std::function<GENERAL_NAME*()> tsa_name;  // null: the token names no TSA
  long serial_number;
  std::string policy;
  std::string nonce;  // of the query, in decimal; empty: the program's own
  nlohmann::json shown_tsa_name;
};

// Tokens that a TSA signed with odd texts and numbers in them, each by a signer whose subject
// holds controls and non-ASCII letters and whose subjectAltName is the token's TSA name: each
// verifies, and each of its texts reaches the JSON report, the --details report and the plain
// report as valid UTF-8 without a raw control character.
TEST_F(ReportText, OddTokenFieldsInEveryReport) {
  const std::string fffd = "\xEF\xBF\xBD";
  constexpr std::size_t kLongName = 300'000;
  std::string long_name_shown = "DirName:O = qeb test, CN = ";
  for (std::size_t i = 0; i < kLongName; ++i) long_name_shown += "\\1B";
  const TokenRow rows[] = {
      {"otherName (SmtpUTF8Mailbox) with raw 0xff 0xfe, an escape sequence and a C1 CSI",
       [] {
         return other_name(NID_id_on_SmtpUTF8Mailbox,
                           "tsa\xff\xfe\x1b[2J\xc2\x9b"
                           "1@example.org");
       },
       1, "1.2.3.4.1", "",
       "othername:SmtpUTF8Mailbox:tsa" + fffd + fffd + "\\u001b[2J\\u009b1@example.org"},
      {"dNSName whose IA5String holds 0xff and a line feed",
       [] { return general_name(GEN_DNS, V_ASN1_IA5STRING, "tsa\xff\n.example"); }, 1, "1.2.3.4.1",
       "", "DNS:tsa.\\u000a.example"},
      {"uniformResourceIdentifier with a carriage return and DEL",
       [] { return general_name(GEN_URI, V_ASN1_IA5STRING, "https://tsa.example/\r\x7f"); }, 1,
       "1.2.3.4.1", "", "URI:https://tsa.example/\\u000d."},
      {"directoryName as openssl prints it", [] { return directory_name(3, 'x'); }, 1, "1.2.3.4.1",
       "", "DirName:/O=qeb test/CN=xxx"},
      // X509_NAME_oneline writes each control character as four characters (\x1B) and gives up past
      // 1 MiB of text, while the name decodes (it is below libcrypto's limit of 1 MiB of DER).
      {"directoryName whose one-line form would pass 1 MiB",
       [] { return directory_name(kLongName, '\x1b'); }, 1, "1.2.3.4.1", "", long_name_shown},
      {"negative serial number and nonce, a policy of 663 characters", nullptr, -5, long_policy(),
       "-1208925819614629174706176", nullptr},
      {"zero serial number and nonce", nullptr, 0, "2.999", "0", nullptr},
  };
  int index = 0;
  for (const TokenRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "odd" + std::to_string(index++);
    GENERAL_NAME* alt_name = row.tsa_name ? row.tsa_name() : nullptr;
    const testing::TsaSigner signer = testing::tsa_signer_with_names(
        kPki, dir_.path(), id + "-signer",
        {{"O", "qeb test"}, {"CN", "TSA \x1b[2J \xc3\xa9 \xc2\x9b"}}, alt_name);
    const TstInfoChange change = [&row, alt_name](TS_TST_INFO* tst_info) {
      serial_and_policy(row.serial_number, row.policy)(tst_info);
      if (alt_name != nullptr && TS_TST_INFO_set_tsa(tst_info, alt_name) != 1) {
        throw std::runtime_error("cannot set the TSA name");
      }
    };
    const std::string pack = pack_with_token(id, signer, change, row.nonce, "loopback-tsa");
    GENERAL_NAME_free(alt_name);
    const std::string subject = openssl_subject(signer.certificate);
    EXPECT_EQ(subject, "CN=TSA \\1B[2J \\C3\\A9 \\C2\\9B,O=qeb test");

    const ProcessResult json = verify(pack, {"--json"});
    EXPECT_EQ(json.exit_status, 0) << json.standard_output << json.standard_error;
    const auto report = checked_report(json);
    ASSERT_TRUE(report.is_object()) << json.standard_output;
    EXPECT_EQ(report["time_stamp"]["code"], "TSA_CRYPTO_VERIFIED");
    const auto& token = report["time_stamp"]["token"];
    EXPECT_EQ(token["tsa_name"], row.shown_tsa_name);
    EXPECT_EQ(token["serial_number"], std::to_string(row.serial_number));
    EXPECT_EQ(token["policy"], row.policy);
    if (!row.nonce.empty()) {
      EXPECT_EQ(token["nonce"], row.nonce);
    }
    EXPECT_EQ(token["signer"]["subject"], subject);

    const ProcessResult details = verify(pack, {"--details"});
    EXPECT_EQ(details.exit_status, 0) << details.standard_error;
    EXPECT_EQ(strict_utf8_complaint(details.standard_output), "");
    EXPECT_EQ(raw_control_at(details.standard_output), -1) << details.standard_output;
    const std::string shown_name =
        row.shown_tsa_name.is_null() ? "none" : row.shown_tsa_name.get<std::string>();
    EXPECT_EQ(line_with(details.standard_output, "token_tsa_name:"),
              "token_tsa_name:       " + shown_name);
    EXPECT_EQ(line_with(details.standard_output, "token_serial_number:"),
              "token_serial_number:  " + std::to_string(row.serial_number));
    EXPECT_EQ(line_with(details.standard_output, "token_policy:"),
              "token_policy:         " + row.policy);
    EXPECT_EQ(line_with(details.standard_output, "token_nonce:"),
              "token_nonce:          " + token["nonce"].get<std::string>());
    EXPECT_EQ(line_with(details.standard_output, "token_signer:"),
              "token_signer:         " + subject);
    EXPECT_EQ(line_with(details.standard_output, "tsa:"),
              "tsa:         VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: loopback-tsa "
              "(signer: " +
                  subject + ") | time: 2024-06-01T12:00:00Z");

    // Without --details the report is as it always was: no signer on the tsa line.
    const ProcessResult plain = verify(pack);
    EXPECT_EQ(plain.exit_status, 0) << plain.standard_error;
    EXPECT_EQ(line_with(plain.standard_output, "tsa:"),
              "tsa:         VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: loopback-tsa | "
              "time: 2024-06-01T12:00:00Z");
  }
}

// A pack whose own texts hold control characters (C0, DEL, C1) in its content_id, profile, the
// provider label and the stored time: every report shows them escaped, the JSON report with the
// same text as the human one, and a quoting reason too.
TEST_F(ReportText, PackTextsInEveryReport) {
  const std::string id = "case\x1b[2J\x7f\xc2\x9b";
  const std::string profile = "prof\x1b]0;title\x07";
  const std::string provider = "loopback\x1b[31m-tsa\xc2\x85";
  const std::string pack = pack_with_token(
      id, testing::pki_signer(kPki), [](TS_TST_INFO*) {}, "", provider, profile);
  const std::string signer_subject = openssl_subject(kPki / "tsa.pem");
  const std::string shown_id = "case\\u001b[2J\\u007f\\u009b";
  const std::string shown_provider = "loopback\\u001b[31m-tsa\\u0085";

  const ProcessResult json = verify(pack, {"--json"});
  EXPECT_EQ(json.exit_status, 0) << json.standard_output << json.standard_error;
  EXPECT_EQ(raw_control_at(json.standard_output), -1) << json.standard_output;
  const auto report = checked_report(json);
  ASSERT_TRUE(report.is_object()) << json.standard_output;
  EXPECT_EQ(report["pack"]["content_id"], shown_id);
  EXPECT_EQ(report["pack"]["profile"], "prof\\u001b]0;title\\u0007");
  EXPECT_EQ(report["time_stamp"]["provider"], shown_provider);
  const std::string time = report["time_stamp"]["token"]["gen_time"];
  EXPECT_EQ(report["time_stamp"]["detail"], "provider: " + shown_provider + " | time: " + time);

  for (const bool with_details : {false, true}) {
    SCOPED_TRACE(with_details ? "--details" : "plain");
    const ProcessResult human = with_details ? verify(pack, {"--details"}) : verify(pack);
    EXPECT_EQ(human.exit_status, 0) << human.standard_error;
    EXPECT_EQ(raw_control_at(human.standard_output), -1) << human.standard_output;
    EXPECT_EQ(line_with(human.standard_output, "content_id:"), "content_id:      " + shown_id);
    const std::string signer = with_details ? " (signer: " + signer_subject + ")" : "";
    EXPECT_EQ(line_with(human.standard_output, "tsa:"),
              "tsa:         VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: " + shown_provider +
                  signer + " | time: " + time);
  }

  // A stored time that the token does not hold: the reason quotes it, escaped in both reports.
  auto altered = read_json(dir_ / pack);
  altered["tsa"]["time"] = "2001\x1b[2J\xc2\x9b";
  write_file(dir_ / "altered.json", altered.dump(2));
  const ProcessResult failed = verify("altered.json", {"--json"});
  EXPECT_EQ(failed.exit_status, 1);
  EXPECT_EQ(raw_control_at(failed.standard_output), -1) << failed.standard_output;
  const auto failure = checked_report(failed);
  ASSERT_TRUE(failure.is_object()) << failed.standard_output;
  EXPECT_EQ(failure["code"], "TSA_TIME_MISMATCH");
  EXPECT_EQ(failure["reason"], "stored:2001\\u001b[2J\\u009b token:" + time);
  const ProcessResult human_failure = verify("altered.json", {"--details"});
  EXPECT_EQ(human_failure.exit_status, 1);
  EXPECT_EQ(raw_control_at(human_failure.standard_error), -1) << human_failure.standard_error;
  EXPECT_EQ(line_with(human_failure.standard_error, "Reason:"),
            "Reason: " + failure["reason"].get<std::string>());

  // \u escapes of unpaired surrogates: the strict reader refuses the pack, and the report says so
  // in valid UTF-8.
  std::string text = read_file(dir_ / pack);
  const std::string label = "\"provider\": ";
  const std::size_t at = text.find(label);
  ASSERT_NE(at, std::string::npos);
  text.insert(at + label.size() + 1, "\\ud800x\\udc00");
  write_file(dir_ / "surrogates.json", text);
  const ProcessResult corrupt = verify("surrogates.json", {"--json"});
  EXPECT_EQ(corrupt.exit_status, 1);
  const auto refused = checked_report(corrupt);
  ASSERT_TRUE(refused.is_object()) << corrupt.standard_output;
  EXPECT_EQ(refused["code"], "PACK_CORRUPT");
}

// A batch member whose file name and the provider label of its batch pack hold control
// characters: --verify-member shows them escaped in its plain, --details and --json reports, and
// with --details the token signer beside the label.
TEST_F(ReportText, MemberTextsInEveryReport) {
  std::filesystem::create_directory(dir_ / "files");
  const std::string name = "a\x1b[2J\xc2\x9b.txt";
  write_file(dir_ / "files" / name, "member bytes");
  write_file(dir_ / "files" / "b.txt", "other bytes");
  testing::LoopbackTsa tsa(0, kPki);
  const ProcessResult sealed =
      run_in(dir_.path(), QEB_TEST_PROGRAM,
             {"--seal-batch", "batch", "prof", "files", "--key", "key.json"},
             with_tsa_endpoint(tsa.endpoint()));
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  std::filesystem::path proof_file;
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "batch_proofs")) {
    if (read_json(entry.path())["path"] == "files/" + name) proof_file = entry.path();
  }
  ASSERT_FALSE(proof_file.empty());
  // The provider label lies outside the root of the embedded batch pack.
  auto proof = read_json(proof_file);
  proof["batch_pack"]["tsa"]["provider"] = "loopback\x1b[31m-tsa\xc2\x85";
  write_file(dir_ / "member.proof.json", proof.dump(2));
  const std::string shown_path = "files/a\\u001b[2J\\u009b.txt";
  const std::string shown_provider = "loopback\\u001b[31m-tsa\\u0085";
  const std::string signer = " (signer: " + openssl_subject(kPki / "tsa.pem") + ")";
  const auto verify_member = [&](std::vector<std::string> more) {
    std::vector<std::string> arguments = {"--verify-member", "member.proof.json", "--content",
                                          "files/" + name,   "--strict",          "--trusted-key",
                                          public_key_};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run(arguments);
  };

  const ProcessResult json = verify_member({"--json"});
  EXPECT_EQ(json.exit_status, 0) << json.standard_output << json.standard_error;
  EXPECT_EQ(raw_control_at(json.standard_output), -1) << json.standard_output;
  const auto report = checked_report(json);
  ASSERT_TRUE(report.is_object()) << json.standard_output;
  EXPECT_EQ(report["member"]["path"], shown_path);
  EXPECT_EQ(report["time_stamp"]["provider"], shown_provider);
  const std::string time = report["time_stamp"]["token"]["gen_time"];

  for (const bool with_details : {false, true}) {
    SCOPED_TRACE(with_details ? "--details" : "plain");
    const ProcessResult human = verify_member(with_details ? std::vector<std::string>{"--details"}
                                                           : std::vector<std::string>{});
    EXPECT_EQ(human.exit_status, 0) << human.standard_error;
    EXPECT_EQ(strict_utf8_complaint(human.standard_output), "");
    EXPECT_EQ(raw_control_at(human.standard_output), -1) << human.standard_output;
    EXPECT_EQ(line_with(human.standard_output, "path:"), "path:            " + shown_path);
    EXPECT_EQ(line_with(human.standard_output, "tsa:"),
              "tsa:         VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: " + shown_provider +
                  (with_details ? signer : "") + " | time: " + time);
  }
}

}  // namespace
}  // namespace qeb::e2e
