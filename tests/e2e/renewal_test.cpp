// Renewal chains (docs/renewal.md) through the program: packs whose link 0 is a token by a TSA
// certificate valid from 2020 to 2022, renewed by --renew (run in process with a clock and a TSA
// that stand at a chosen time) or by links made here over renewal digests that Python computes,
// then verified by the built program as of 2040. Tokens are made by libcrypto's TSA responder at
// chosen genTimes; CRLs by `openssl ca -gencrl` with chosen lastUpdate, revocations by `openssl
// ca -revoke` under faketime.
#include <gtest/gtest.h>
#include <openssl/ts.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/clock.hpp"
#include "base/hex.hpp"
#include "driver/mode_io.hpp"
#include "e2e/e2e_support.hpp"
#include "support/loopback_tsa.hpp"
#include "support/mode_run.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/token_fields.hpp"
#include "tsa/tsa_request.hpp"

namespace qeb::e2e {
namespace {

using testing::read_file;
using testing::write_file;

constexpr long kSealed = 1590969600;           // 2020-06-01T00:00:00Z: link 0's genTime
constexpr long kRenewed = 1622505600;          // 2021-06-01T00:00:00Z
constexpr long kLate = 1685577600;             // 2023-06-01T00:00:00Z
constexpr long kFirstNotBefore = 1577836800;   // 2020-01-01T00:00:00Z
constexpr long kFirstNotAfter = 1640995200;    // 2022-01-01T00:00:00Z
constexpr long kCompromise = 1614556800;       // 2021-03-01T00:00:00Z
constexpr long kSecondNotBefore = 1609459200;  // 2021-01-01T00:00:00Z
constexpr long kSecondNotAfter = 2366841600;   // 2045-01-01T00:00:00Z
constexpr const char* k2040 = "2040-01-01T00:00:00Z";
constexpr long kDay = 86400;
// The independent reading of renewal chains.
constexpr const char* kRenewalCheck = QEB_TEST_SOURCE_DIR "/tests/e2e/renewal_check.py";

std::string utc(long seconds) {
  return utc_seconds_text(static_cast<EpochNanos>(seconds) * 1'000'000'000U);
}

class RenewalClock final : public WallClock {
 public:
  explicit RenewalClock(long seconds) : seconds_(seconds) {}
  std::optional<EpochNanos> now() const override {
    return static_cast<EpochNanos>(seconds_) * 1'000'000'000U;
  }

 private:
  long seconds_;
};

struct ModeOutput {
  int status = -1;
  std::string out;
  std::string err;
};

class Renewal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_dir_ = std::make_unique<TempDir>();
    testing::make_test_pki(pki_dir_->path());
    reissue_root_until_2060();
    testing::add_tsa_signer(pki(), "first", kFirstNotBefore, kFirstNotAfter);
    testing::add_tsa_signer(pki(), "second", kSecondNotBefore, kSecondNotAfter);
    testing::add_tsa_signer(pki(), "compromised", kFirstNotBefore, kFirstNotAfter);
    testing::add_tsa_signer(pki(), "superseded", kFirstNotBefore, kFirstNotAfter);
    // Made while nothing is revoked: the root's CRL of 2021-02-01 lists no one.
    crl("20210201000000Z", "20210701000000Z");
    revoke("compromised", "2021-03-01 00:00:00", "keyCompromise");
    revoke("superseded", "2021-03-01 00:00:00", "superseded");
  }
  // The CRLs are the PKI's: a suite that makes the PKI again (Rehash) makes them again too.
  static void TearDownTestSuite() {
    pki_dir_.reset();
    crls_.clear();
  }

  static std::filesystem::path pki() { return pki_dir_->path(); }
  static std::string root() { return (pki() / "tsa-root.pem").string(); }

  // The PKI's root again, with its own key and name, valid from 2000 to 2060: tokens are judged
  // as of 2040 here, after the root that make_pki.sh makes has expired.
  static void reissue_root_until_2060() {
    const std::string dir = pki().string();
    const ProcessResult made = testing::run_process(
        {"bash", "-c",
         "set -e; cd \"$1\"; openssl req -new -key tsa-root.key -subj '/O=qeb test/CN=qeb Test "
         "Time-Stamping Root CA' -out root.csr; openssl ca -batch -notext -config ca/ca.cnf "
         "-selfsign -keyfile tsa-root.key -in root.csr -startdate 20000101000000Z -enddate "
         "20600101000000Z -extfile extensions.cnf -extensions root_ca -out tsa-root.pem "
         "2>/dev/null; rm root.csr",
         "reissue", dir});
    ASSERT_EQ(made.exit_status, 0) << made.standard_error;
  }

  static void revoke(const std::string& name, const std::string& at, const std::string& reason) {
    testing::ProcessOptions options;
    options.environment["TZ"] = "UTC";
    const ProcessResult revoked = testing::run_process(
        {"faketime", "-f", at, "openssl", "ca", "-batch", "-config", (pki() / "ca/ca.cnf").string(),
         "-cert", root(), "-keyfile", (pki() / "tsa-root.key").string(), "-revoke",
         (pki() / (name + ".pem")).string(), "-crl_reason", reason},
        options);
    ASSERT_EQ(revoked.exit_status, 0) << revoked.standard_error;
  }

  // The root's CRL with these lastUpdate and nextUpdate (YYYYMMDDHHMMSSZ), base64 DER; made once.
  static std::string crl(const std::string& last_update, const std::string& next_update) {
    const std::string key = last_update + "-" + next_update;
    if (const auto found = crls_.find(key); found != crls_.end()) return found->second;
    const std::filesystem::path pem = pki() / ("crl-" + key + ".pem");
    const ProcessResult made = testing::run_process(
        {"openssl", "ca", "-batch", "-config", (pki() / "ca/ca.cnf").string(), "-cert", root(),
         "-keyfile", (pki() / "tsa-root.key").string(), "-gencrl", "-crl_lastupdate", last_update,
         "-crl_nextupdate", next_update, "-out", pem.string()});
    EXPECT_EQ(made.exit_status, 0) << made.standard_error;
    const ProcessResult der =
        testing::run_process({"openssl", "crl", "-in", pem.string(), "-outform", "DER"});
    EXPECT_EQ(der.exit_status, 0) << der.standard_error;
    return crls_[key] = base64_encode(der.standard_output);
  }

  static std::string certificate(const std::string& name) {
    const ProcessResult der = testing::run_process(
        {"openssl", "x509", "-in", (pki() / (name + ".pem")).string(), "-outform", "DER"});
    EXPECT_EQ(der.exit_status, 0) << der.standard_error;
    return base64_encode(der.standard_output);
  }

  // Validation material of `signer`'s token: its certificate and the root's CRL of that date.
  static nlohmann::json material(const std::string& signer, const std::string& crl_last_update,
                                 const std::string& crl_next_update = "20300101000000Z") {
    return {{"certificates", {certificate(signer)}},
            {"crls", {crl(crl_last_update, crl_next_update)}},
            {"ocsp", nlohmann::json::array()},
            {"gathered_at", "2021-01-01T00:00:00Z"}};
  }

  void SetUp() override {
    ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0);
    public_key_ = read_json(dir_ / "key.json")["public"];
    write_file(dir_ / "content.bin", "records kept for fifty years");
  }
  void TearDown() override { EXPECT_EQ(verify_report_schema_errors(reports_), ""); }

  ProcessResult run(const std::vector<std::string>& arguments) {
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments);
  }

  // A token by `signer` over `imprint_hex` at `gen_time`, and the request it answers.
  static std::pair<std::string, std::string> token(const std::string& signer,
                                                   const std::string& imprint_hex, long gen_time) {
    Sha256Digest digest{};
    const Bytes imprint = hex_decode(imprint_hex).value();
    std::copy(imprint.begin(), imprint.end(), digest.begin());
    const Bytes query = build_timestamp_request(digest, 0x2021'0601u);
    const Bytes made =
        testing::token_with_gen_time(testing::pki_signer(pki(), signer), query, gen_time);
    return {std::string(as_text(query)), std::string(as_text(made))};
  }

  // A pack sealed without a time-stamp, then given link 0: a token by `signer` over its root at
  // `gen_time`, with `validation` when it is not null.
  std::string sealed(const std::string& id, const std::string& signer, long gen_time,
                     const nlohmann::json& validation) {
    EXPECT_EQ(run({"content.bin", "prof", id, "--key", "key.json", "--no-tsa"}).exit_status, 0);
    std::string file = id + "_v5_pack.json";
    nlohmann::json pack = read_json(dir_ / file);
    const auto [query, made] = token(signer, pack["root"], gen_time);
    pack["tsa"] = obtained_tsa_member(pack["root"], query, made);
    if (!validation.is_null()) pack["tsa"]["validation"] = validation;
    write_file(dir_ / file, pack.dump(2));
    return file;
  }

  // The renewal digest of link `index` of `pack`, as Python's hashlib and json compute it.
  std::string python_digest(const std::string& pack, std::size_t index) {
    const ProcessResult result = testing::run_process(
        {QEB_TEST_PYTHON, kRenewalCheck, "digest", (dir_ / pack).string(), std::to_string(index)});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    std::string out = result.standard_output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  nlohmann::json python_check(const std::string& pack) {
    const ProcessResult result =
        testing::run_process({QEB_TEST_PYTHON, kRenewalCheck, "check", (dir_ / pack).string()});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    return nlohmann::json::parse(result.standard_output);
  }

  // Appends a link by `signer` at `gen_time` over `imprint_hex` (the renewal digest of the newest
  // link when empty), with `validation` when it is not null.
  void append_link(const std::string& pack, const std::string& signer, long gen_time,
                   const nlohmann::json& validation, std::string imprint_hex = "") {
    nlohmann::json document = read_json(dir_ / pack);
    nlohmann::json& tsa = document["tsa"];
    const std::size_t newest = tsa.contains("renewals") ? tsa["renewals"].size() : 0;
    if (imprint_hex.empty()) imprint_hex = python_digest(pack, newest);
    const auto [query, made] = token(signer, imprint_hex, gen_time);
    nlohmann::json link = {{"provider", "archive-tsa"},
                           {"request_b64", base64_encode(query)},
                           {"time", utc(gen_time)},
                           {"token_b64", base64_encode(made)},
                           {"url", "https://archive.invalid/tsr"}};
    if (!validation.is_null()) link["validation"] = validation;
    tsa["renewals"].push_back(link);
    write_file(dir_ / pack, document.dump(2));
  }

  // --renew of `pack` in process, with the clock at `clock_seconds` and a TSA that signs with
  // `signer` at `gen_time`.
  ModeOutput renew_at(const std::string& pack, long clock_seconds, const std::string& signer,
                      long gen_time, const std::vector<std::string>& options = {}) {
    testing::StillClockTsaTransport transport(testing::pki_signer(pki(), signer), gen_time);
    return renew_with(pack, clock_seconds, transport, options);
  }

  ModeOutput renew_with(const std::string& pack, long clock_seconds, HttpsTransport& transport,
                        const std::vector<std::string>& options = {}) {
    Settings settings;
    settings.tsa_endpoint = "https://tsa.invalid/tsr";
    settings.tsa_provider = "build-time-tsa";
    const RenewalClock clock(clock_seconds);
    std::ostringstream out;
    std::ostringstream err;
    ModeIo io{out, err};
    ArgumentList arguments = {"qeb_pack_v5", "--renew", (dir_ / pack).string(),   "--tsa-root",
                              root(),        "--tsa",   "https://tsa.invalid/tsr"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    ModeOutput output;
    output.status =
        testing::run_mode(arguments, io, {&settings, &clock, &transport, {}, dir_.path()});
    output.out = out.str();
    output.err = err.str();
    return output;
  }

  ModeOutput renew_due_at(long clock_seconds, const std::string& days,
                          const std::vector<std::string>& packs) {
    Settings settings;
    const RenewalClock clock(clock_seconds);
    testing::StillClockTsaTransport transport(testing::pki_signer(pki(), "second"), clock_seconds);
    std::ostringstream out;
    std::ostringstream err;
    ModeIo io{out, err};
    ArgumentList arguments = {"qeb_pack_v5", "--renew-due", days};
    for (const std::string& pack : packs) arguments.push_back((dir_ / pack).string());
    arguments.insert(arguments.end(), {"--tsa-root", root()});
    ModeOutput output;
    output.status = testing::run_mode(arguments, io, {&settings, &clock, &transport, {}, "."});
    output.out = out.str();
    output.err = err.str();
    return output;
  }

  std::vector<std::string> strict_at(const char* at) const {
    return {"--strict", "--content", "content.bin", "--trusted-key", public_key_, "--at", at};
  }

  ProcessResult verify(const std::string& pack, std::vector<std::string> options) {
    std::vector<std::string> arguments = {"--verify", pack, "--tsa-root", root()};
    arguments.insert(arguments.end(), options.begin(), options.end());
    return run(arguments);
  }

  nlohmann::json verify_json(const std::string& pack, std::vector<std::string> options) {
    options.push_back("--json");
    const ProcessResult result = verify(pack, options);
    const std::filesystem::path file =
        dir_ / ("report_" + std::to_string(reports_.size()) + ".json");
    write_file(file, result.standard_output);
    reports_.push_back(file);
    nlohmann::json report = nlohmann::json::parse(result.standard_output);
    report["exit_status"] = result.exit_status;
    return report;
  }

  static nlohmann::json link_entry(std::size_t index, long gen_time, const char* status,
                                   const char* code) {
    return {{"index", index}, {"gen_time", utc(gen_time)}, {"status", status}, {"code", code}};
  }

  static inline std::unique_ptr<TempDir> pki_dir_;
  static inline std::map<std::string, std::string> crls_;
  TempDir dir_;
  std::string public_key_;
  std::vector<std::filesystem::path> reports_;
};

// The case the chain exists for: a token whose TSA certificate expired in 2022 verifies under
// --strict in 2040, without --at-signing-time, because a second TSA time-stamped it and its
// material in 2021, while the first certificate was valid.
TEST_F(Renewal, RenewedWhileValidVerifiesDecadesLater) {
  const std::string pack =
      sealed("kept", "first", kSealed, material("first", "20210501000000Z", "20210701000000Z"));
  const nlohmann::json before_renewal = read_json(dir_ / pack);
  const nlohmann::json alone = verify_json(pack, strict_at(k2040));
  EXPECT_EQ(alone["exit_status"], 1);
  EXPECT_EQ(alone["code"], "TSA_CRYPTO_INVALID");

  const std::string digest = python_digest(pack, 0);
  const ModeOutput renewed = renew_at(pack, kRenewed, "second", kRenewed);
  ASSERT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_EQ(renewed.out, text_lines({"link:         1", "digest:       " + digest,
                                     "tsa:          2021-06-01T00:00:00Z",
                                     "PACK UPDATED: " + (dir_ / pack).string()}));

  // Only "renewals" was added, outside the root; its entry in the documented layout.
  nlohmann::json after = read_json(dir_ / pack);
  ASSERT_EQ(after["tsa"]["renewals"].size(), 1u);
  const nlohmann::json link = after["tsa"]["renewals"][0];
  std::vector<std::string> names;
  for (const auto& member : link.items()) names.push_back(member.key());
  EXPECT_EQ(names,
            (std::vector<std::string>{"provider", "request_b64", "time", "token_b64", "url"}));
  EXPECT_EQ(link["time"], "2021-06-01T00:00:00Z");
  EXPECT_EQ(link["url"], "https://tsa.invalid/tsr");
  nlohmann::json without_renewals = after;
  without_renewals["tsa"].erase("renewals");
  EXPECT_EQ(without_renewals, before_renewal);
  const nlohmann::json checked = python_check(pack);
  EXPECT_TRUE(checked["imprints_match"].get<bool>()) << checked.dump();
  EXPECT_EQ(checked["links"][1]["imprint"], digest);
  EXPECT_EQ(checked["links"][1]["gen_time"], "Jun  1 00:00:00 2021 GMT");

  // The second link's own material, as --ltv would have stored it.
  after["tsa"]["renewals"][0]["validation"] = material("second", "20230101000000Z");
  write_file(dir_ / pack, after.dump(2));
  const nlohmann::json report = verify_json(pack, strict_at(k2040));
  EXPECT_EQ(report["exit_status"], 0) << report.dump();
  EXPECT_EQ(report["time_stamp"]["code"], "TSA_CRYPTO_VERIFIED");
  EXPECT_EQ(report["time_stamp"]["detail"], "provider: loopback-tsa | time: 2020-06-01T00:00:00Z");
  EXPECT_EQ(report["time_stamp"]["links"],
            nlohmann::json::array({link_entry(0, kSealed, "VERIFIED", "TSA_CRYPTO_VERIFIED"),
                                   link_entry(1, kRenewed, "VERIFIED", "TSA_CRYPTO_VERIFIED")}));
  // The newest link's CRL runs out first: nextUpdate 2030-01-01.
  EXPECT_EQ(report["time_stamp"]["renew_before"], "2030-01-01T00:00:00Z");
  EXPECT_EQ(report["time_stamp"]["valid_until"], "2030-01-01T00:00:00Z");

  std::vector<std::string> details = strict_at(k2040);
  details.push_back("--details");
  const ProcessResult shown = verify(pack, details);
  EXPECT_EQ(shown.exit_status, 0) << shown.standard_error;
  for (const std::string line :
       {"tsa_links:       2 (newest 2021-06-01T00:00:00Z)",
        "link_0:               2020-06-01T00:00:00Z VERIFIED TSA_CRYPTO_VERIFIED judged at "
        "2021-06-01T00:00:00Z",
        "link_1:               2021-06-01T00:00:00Z VERIFIED TSA_CRYPTO_VERIFIED judged at "
        "2040-01-01T00:00:00Z",
        "renew_before:         2030-01-01T00:00:00Z"}) {
    EXPECT_NE(shown.standard_output.find(line + "\n"), std::string::npos) << line;
  }

  // --renew-due: due once 2030-01-01 lies within the days given, a date already past included.
  const long due_day = 1893456000;  // 2030-01-01T00:00:00Z
  const ModeOutput not_yet = renew_due_at(due_day - 30 * kDay - 1, "30", {pack});
  EXPECT_EQ(not_yet.status, 0) << not_yet.err;
  EXPECT_EQ(not_yet.out, "");
  const ModeOutput due = renew_due_at(due_day - 30 * kDay, "30", {pack});
  EXPECT_EQ(due.status, 1) << due.err;
  EXPECT_EQ(due.out, (dir_ / pack).string() + "\n");
  const ModeOutput past = renew_due_at(due_day + kDay, "0", {pack});
  EXPECT_EQ(past.status, 1);
  EXPECT_EQ(past.out, (dir_ / pack).string() + "\n");
}

// Renewed in 2023, after the first certificate expired: --renew refuses the pack, and a link made
// then all the same does not vouch for it.
TEST_F(Renewal, RenewedAfterExpiryFails) {
  const std::string pack = sealed("late", "first", kSealed, material("first", "20210501000000Z"));
  const std::string before = read_file(dir_ / pack);
  const ModeOutput refused = renew_at(pack, kLate, "second", kLate);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("VERIFICATION FAILED\nCode: TSA_CRYPTO_INVALID\nReason: ", 0), 0u)
      << refused.err;
  EXPECT_EQ(read_file(dir_ / pack), before);

  append_link(pack, "second", kLate, material("second", "20230601000000Z"));
  const nlohmann::json report = verify_json(pack, strict_at(k2040));
  EXPECT_EQ(report["exit_status"], 1);
  EXPECT_EQ(report["code"], "TSA_RENEWAL_BROKEN");
  EXPECT_EQ(
      report["reason"].get<std::string>().rfind("link 0: INVALID | code: TSA_CRYPTO_INVALID", 0),
      0u)
      << report["reason"];
  EXPECT_EQ(report["time_stamp"]["links"],
            nlohmann::json::array({link_entry(0, kSealed, "INVALID", "TSA_CRYPTO_INVALID")}));
}

// Link 0 judged at link 1's genTime, at the edges: the first certificate's notAfter, the CRL's
// thisUpdate, and a revocation in the very second of the renewal.
TEST_F(Renewal, EachLinkJudgedAtTheNextGenTime) {
  const struct {
    const char* name;
    std::string signer;
    std::string crl_last_update;
    long renewed_at;
    const char* code;    // of the pack's time-stamp
    const char* reason;  // the failure's reason starts with this; empty when verified
  } cases[] = {
      {"renewed a second before the first certificate's notAfter", "first", "20210501000000Z",
       kFirstNotAfter - 1, "TSA_CRYPTO_VERIFIED", ""},
      // openssl counts a certificate as expired from its notAfter second on (RFC 5280 would
      // still count that second): a renewal must come before it.
      {"renewed in the second of its notAfter", "first", "20210501000000Z", kFirstNotAfter,
       "TSA_RENEWAL_BROKEN", "link 0: INVALID | code: TSA_CRYPTO_INVALID"},
      {"renewed a second after it", "first", "20210501000000Z", kFirstNotAfter + 1,
       "TSA_RENEWAL_BROKEN", "link 0: INVALID | code: TSA_CRYPTO_INVALID"},
      {"CRL issued in the second of the renewal", "first", "20210601000000Z", kRenewed,
       "TSA_CRYPTO_VERIFIED", ""},
      {"CRL issued a second after the renewal", "first", "20210601000001Z", kRenewed,
       "TSA_REVOCATION_UNKNOWN",
       "link 0: no usable revocation data for CN=qeb Test TSA first,O=qeb test: "
       "validation.crls[0]: thisUpdate 2021-06-01T00:00:01Z"},
      {"key compromise in the second of the renewal", "compromised", "20210301000000Z", kCompromise,
       "TSA_RENEWAL_BROKEN",
       "link 0: INVALID | code: TSA_REVOKED | CN=qeb Test TSA compromised,O=qeb test revoked at "
       "2021-03-01T00:00:00Z, reason keyCompromise (crl)"},
      {"renewed after the key compromise", "compromised", "20210501000000Z", kRenewed,
       "TSA_RENEWAL_BROKEN",
       "link 0: INVALID | code: TSA_REVOKED | CN=qeb Test TSA compromised,O=qeb test revoked at "
       "2021-03-01T00:00:00Z, reason keyCompromise (crl)"},
      {"renewed before the compromise was listed", "compromised", "20210201000000Z",
       kCompromise - 1, "TSA_CRYPTO_VERIFIED", ""},
      {"superseded in the second of the renewal", "superseded", "20210301000000Z", kCompromise,
       "TSA_CRYPTO_VERIFIED", ""},
  };
  int number = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string last_update = row.crl_last_update;
    const std::string next_update =
        last_update == "20210201000000Z" ? "20210701000000Z" : "20300101000000Z";
    const std::string pack = sealed("edge" + std::to_string(number++), row.signer, kSealed,
                                    material(row.signer, last_update, next_update));
    append_link(pack, "second", row.renewed_at, material("second", "20230601000000Z"));
    const nlohmann::json report = verify_json(pack, strict_at(k2040));
    EXPECT_EQ(report["time_stamp"]["code"], row.code) << report.dump();
    if (std::string(row.reason).empty()) {
      EXPECT_EQ(report["exit_status"], 0) << report.dump();
      EXPECT_EQ(report["time_stamp"]["links"].size(), 2u);
    } else {
      EXPECT_EQ(report["exit_status"], 1);
      EXPECT_EQ(report["reason"].get<std::string>().rfind(row.reason, 0), 0u) << report["reason"];
      EXPECT_EQ(report["time_stamp"]["links"].size(), 1u);
    }
  }
}

// --renew of a pack whose TSA key was revoked for compromise before the renewal, with material
// that shows it: refused, the pack unchanged.
TEST_F(Renewal, RenewAfterCompromiseIsRefused) {
  const std::string pack =
      sealed("compromised", "compromised", kSealed, material("compromised", "20210501000000Z"));
  const std::string before = read_file(dir_ / pack);
  const ModeOutput refused = renew_at(pack, kRenewed, "second", kRenewed);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "VERIFICATION FAILED\nCode: TSA_REVOKED\nReason: CN=qeb Test TSA compromised,O=qeb "
            "test revoked at 2021-03-01T00:00:00Z, reason keyCompromise (crl)\n");
  EXPECT_EQ(read_file(dir_ / pack), before);
}

// A link must cover exactly the link before it: not another pack's token, not the token without
// its material, and the material may not change once covered.
TEST_F(Renewal, ImprintOverAnythingElseBreaksTheChain) {
  const nlohmann::json first_material = material("first", "20210501000000Z");
  const std::string other = sealed("other", "first", kSealed, first_material);
  const std::string expected = "link 1: imprint is not the renewal digest of link 0";
  const auto expect_broken = [&](const std::string& pack) {
    const nlohmann::json report = verify_json(pack, strict_at(k2040));
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_EQ(report["code"], "TSA_RENEWAL_BROKEN");
    EXPECT_EQ(report["reason"], expected);
    EXPECT_EQ(report["time_stamp"]["links"],
              nlohmann::json::array({link_entry(1, kRenewed, "INVALID", "TSA_IMPRINT_MISMATCH")}));
  };

  const std::string over_other = sealed("over-other", "first", kSealed, first_material);
  append_link(over_other, "second", kRenewed, nlohmann::json(), python_digest(other, 0));
  expect_broken(over_other);

  const std::string token_only = sealed("token-only", "first", kSealed, first_material);
  nlohmann::json without_material = read_json(dir_ / token_only);
  without_material["tsa"].erase("validation");
  write_file(dir_ / "bare_v5_pack.json", without_material.dump(2));
  append_link(token_only, "second", kRenewed, nlohmann::json(),
              python_digest("bare_v5_pack.json", 0));
  expect_broken(token_only);

  const std::string changed = sealed("changed", "first", kSealed, first_material);
  append_link(changed, "second", kRenewed, nlohmann::json());
  EXPECT_EQ(verify_json(changed, strict_at(k2040))["exit_status"], 0);
  nlohmann::json document = read_json(dir_ / changed);
  document["tsa"]["validation"]["gathered_at"] = "2021-05-02T00:00:00Z";
  write_file(dir_ / changed, document.dump(2));
  expect_broken(changed);

  // --ltv-fix would replace covered material: refused, the pack unchanged.
  const std::string covered = read_file(dir_ / changed);
  const ProcessResult fix = run({"--ltv-fix", changed, "--tsa-root", root()});
  EXPECT_EQ(fix.exit_status, 101);
  EXPECT_EQ(fix.standard_error,
            "qeb_pack_v5: pack " + changed +
                " left unchanged: it has renewals, which cover the validation material of its "
                "time-stamp\n");
  EXPECT_EQ(read_file(dir_ / changed), covered);
}

// genTimes must strictly increase along the chain.
TEST_F(Renewal, GenTimesOutOfOrderBreakTheChain) {
  const nlohmann::json first_material = material("first", "20210501000000Z");
  const struct {
    const char* name;
    std::vector<long> renewals;
    std::string reason;
    std::size_t failing;
  } cases[] = {
      {"before link 0",
       {kFirstNotBefore},
       "link 1: genTime 2020-01-01T00:00:00Z is not after link 0's 2020-06-01T00:00:00Z",
       1},
      {"the same second as link 0",
       {kSealed},
       "link 1: genTime 2020-06-01T00:00:00Z is not after link 0's 2020-06-01T00:00:00Z",
       1},
      {"link 2 before link 1",
       {kRenewed, kRenewed - kDay},
       "link 2: genTime 2021-05-31T00:00:00Z is not after link 1's 2021-06-01T00:00:00Z",
       2},
  };
  int number = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const std::string pack =
        sealed("order" + std::to_string(number++), "first", kSealed, first_material);
    for (const long gen_time : row.renewals) {
      append_link(pack, "second", gen_time, nlohmann::json());
    }
    const nlohmann::json report = verify_json(pack, strict_at(k2040));
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_EQ(report["code"], "TSA_RENEWAL_BROKEN");
    EXPECT_EQ(report["reason"], row.reason);
    ASSERT_EQ(report["time_stamp"]["links"].size(), 1u);
    EXPECT_EQ(report["time_stamp"]["links"][0]["index"], row.failing);
    EXPECT_EQ(report["time_stamp"]["links"][0]["code"], "TSA_RENEWAL_BROKEN");
  }
}

// The reader of "renewals" as an attacker would meet it: each malformed value named.
TEST_F(Renewal, MalformedRenewalsAreRefusedByName) {
  const std::string pack = sealed("base", "first", kSealed, material("first", "20210501000000Z"));
  append_link(pack, "second", kRenewed, nlohmann::json());
  const nlohmann::json good = read_json(dir_ / pack);
  const nlohmann::json entry = good["tsa"]["renewals"][0];
  const auto with = [&](const std::function<void(nlohmann::json&)>& change) {
    nlohmann::json tsa = good["tsa"];
    change(tsa);
    return tsa;
  };
  const struct {
    const char* name;
    nlohmann::json tsa;
    std::string reason;
  } cases[] = {
      {"not an array", with([](nlohmann::json& t) { t["renewals"] = nlohmann::json::object(); }),
       "renewals: not an array"},
      {"empty", with([](nlohmann::json& t) { t["renewals"] = nlohmann::json::array(); }),
       "renewals: empty"},
      {"too many", with([&](nlohmann::json& t) {
         t["renewals"] = nlohmann::json::array();
         for (int i = 0; i < 65; ++i) t["renewals"].push_back(entry);
       }),
       "renewals: more than 64 entries"},
      {"entry not an object", with([](nlohmann::json& t) { t["renewals"][0] = "link"; }),
       "renewals[0]: not an object"},
      {"unknown member", with([](nlohmann::json& t) { t["renewals"][0]["extra"] = 1; }),
       "renewals[0]: unknown member \"extra\""},
      {"time missing", with([](nlohmann::json& t) { t["renewals"][0].erase("time"); }),
       "renewals[0].time: missing or not a string"},
      {"url a number", with([](nlohmann::json& t) { t["renewals"][0]["url"] = 5; }),
       "renewals[0].url: missing or not a string"},
      {"token empty", with([](nlohmann::json& t) { t["renewals"][0]["token_b64"] = ""; }),
       "renewals[0].token_b64: empty"},
      {"token not base64",
       with([](nlohmann::json& t) { t["renewals"][0]["token_b64"] = "not base64!"; }),
       "link 1: INVALID | code: TSA_TOKEN_DECODE_ERROR"},
      {"material unreadable", with([](nlohmann::json& t) {
         t["renewals"][0]["validation"] = {{"crls", {"AAAA"}}};
       }),
       "renewals[0].validation.crls[0]: not a DER CRL"},
      {"second entry broken", with([&](nlohmann::json& t) {
         t["renewals"].push_back(entry);
         t["renewals"][1].erase("provider");
       }),
       "renewals[1].provider: missing or not a string"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    nlohmann::json document = good;
    document["tsa"] = row.tsa;
    write_file(dir_ / "malformed_v5_pack.json", document.dump(2));
    const nlohmann::json report = verify_json("malformed_v5_pack.json", {});
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_EQ(report["code"], "TSA_RENEWAL_BROKEN");
    EXPECT_EQ(report["reason"], row.reason);
    // The pack's token is still shown as what link 0 says.
    EXPECT_EQ(report["time_stamp"]["token"]["gen_time"], "2020-06-01T00:00:00Z");
  }
}

// A batch pack renewed by --renew: a member proof written before the renewal verifies against the
// renewed pack with --pack, as of 2040.
TEST_F(Renewal, RenewedBatchPackVerifiesItsMembers) {
  write_file(dir_ / "a.txt", "first member");
  write_file(dir_ / "b.txt", "second member");
  ASSERT_EQ(
      run({"--seal-batch", "archive", "prof", "a.txt", "b.txt", "--key", "key.json", "--no-tsa"})
          .exit_status,
      0);
  const std::string pack = "archive_v5_pack.json";
  nlohmann::json document = read_json(dir_ / pack);
  const auto [query, made] = token("first", document["root"], kSealed);
  document["tsa"] = obtained_tsa_member(document["root"], query, made);
  document["tsa"]["validation"] = material("first", "20210501000000Z");
  write_file(dir_ / pack, document.dump(2));

  const ModeOutput renewed = renew_at(pack, kRenewed, "second", kRenewed);
  ASSERT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_TRUE(python_check(pack)["imprints_match"].get<bool>());

  const std::vector<std::string> proofs = entries(dir_ / "archive_proofs");
  ASSERT_EQ(proofs.size(), 2u);
  const std::string proof = "archive_proofs/" + proofs[0];
  const std::string member = proofs[0].find("a.txt") != std::string::npos ? "a.txt" : "b.txt";
  std::vector<std::string> arguments = {
      "--verify-member", proof,        "--content", member, "--strict", "--trusted-key",
      public_key_,       "--tsa-root", root(),      "--at", k2040};
  // The proof's own copy of the batch pack has no time-stamp at all.
  EXPECT_EQ(run(arguments).exit_status, 1);
  arguments.insert(arguments.end(), {"--pack", pack});
  const ProcessResult verified = run(arguments);
  EXPECT_EQ(verified.exit_status, 0) << verified.standard_output << verified.standard_error;
  EXPECT_NE(verified.standard_output.find("tsa_links:       2 (newest 2021-06-01T00:00:00Z)\n"),
            std::string::npos)
      << verified.standard_output;
  // Another batch's pack is not this proof's.
  write_file(dir_ / "c.txt", "another batch");
  ASSERT_EQ(
      run({"--seal-batch", "other", "prof", "c.txt", "--key", "key.json", "--no-tsa"}).exit_status,
      0);
  arguments.back() = "other_v5_pack.json";
  const ProcessResult foreign = run(arguments);
  EXPECT_EQ(foreign.exit_status, 1);
  EXPECT_NE(foreign.standard_error.find("MEMBER_TREE_HEAD_MISMATCH"), std::string::npos)
      << foreign.standard_error;
}

// A genTime with a fraction of a second: the chain is judged as of the next whole second, and a
// fraction orders two links of one second.
TEST_F(Renewal, FractionsOfASecond) {
  const auto at_fraction = [](long seconds, const char* fraction) {
    return [seconds, fraction](TS_TST_INFO* tst_info) {
      const std::string text = utc(seconds);  // YYYY-MM-DDThh:mm:ssZ
      const std::string compact = text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2) +
                                  text.substr(11, 2) + text.substr(14, 2) + text.substr(17, 2) +
                                  fraction + "Z";
      ASN1_GENERALIZEDTIME* time = ASN1_GENERALIZEDTIME_new();
      ASSERT_NE(time, nullptr);
      ASSERT_EQ(ASN1_GENERALIZEDTIME_set_string(time, compact.c_str()), 1);
      ASSERT_EQ(TS_TST_INFO_set_time(tst_info, time), 1);
      ASN1_GENERALIZEDTIME_free(time);
    };
  };
  const auto link_with = [&](const std::string& pack, long seconds, const char* fraction) {
    nlohmann::json document = read_json(dir_ / pack);
    const Bytes imprint = hex_decode(python_digest(pack, 0)).value();
    Sha256Digest digest{};
    std::copy(imprint.begin(), imprint.end(), digest.begin());
    const Bytes query = build_timestamp_request(digest, 7);
    const Bytes made = testing::token_with_tst_info(testing::pki_signer(pki(), "second"), query,
                                                    seconds, at_fraction(seconds, fraction));
    document["tsa"]["renewals"] = {{{"provider", "archive-tsa"},
                                    {"request_b64", base64_encode(std::string(as_text(query)))},
                                    {"time", utc(seconds)},
                                    {"token_b64", base64_encode(std::string(as_text(made)))},
                                    {"url", ""}}};
    write_file(dir_ / pack, document.dump(2));
  };
  const nlohmann::json first_material = material("first", "20210501000000Z");
  // Half a second before the first certificate's notAfter counts as that second: expired.
  const std::string late = sealed("half-late", "first", kSealed, first_material);
  link_with(late, kFirstNotAfter - 1, ".5");
  const nlohmann::json late_report = verify_json(late, strict_at(k2040));
  EXPECT_EQ(late_report["code"], "TSA_RENEWAL_BROKEN");
  EXPECT_EQ(late_report["reason"].get<std::string>().rfind(
                "link 0: INVALID | code: TSA_CRYPTO_INVALID", 0),
            0u)
      << late_report["reason"];
  // The same renewal a whole second earlier holds.
  const std::string early = sealed("half-early", "first", kSealed, first_material);
  link_with(early, kFirstNotAfter - 2, ".5");
  EXPECT_EQ(verify_json(early, strict_at(k2040))["exit_status"], 0);
  // Half a second after link 0, in its very second: later, so in order (with a CRL of that
  // second, which counts then).
  const std::string same_second =
      sealed("same-second", "first", kSealed, material("first", "20200601000000Z"));
  link_with(same_second, kSealed, ".5");
  const nlohmann::json ordered = verify_json(same_second, strict_at(k2040));
  EXPECT_EQ(ordered["exit_status"], 0) << ordered.dump();
  EXPECT_EQ(ordered["time_stamp"]["links"][1]["gen_time"], "2020-06-01T00:00:00Z");
}

// --require-ltv with --strict asks every link for material, and names the first without.
TEST_F(Renewal, RequireLtvAsksEveryLink) {
  const std::string pack = sealed("ltv", "first", kSealed, material("first", "20210501000000Z"));
  append_link(pack, "second", kRenewed, nlohmann::json());
  std::vector<std::string> options = strict_at(k2040);
  EXPECT_EQ(verify_json(pack, options)["exit_status"], 0);
  options.push_back("--require-ltv");
  const nlohmann::json report = verify_json(pack, options);
  EXPECT_EQ(report["exit_status"], 1);
  EXPECT_EQ(report["code"], "TSA_LTV_MISSING");
  EXPECT_EQ(report["reason"], "link 1: the time-stamp carries no validation material");
}

// Answers as the still-clock TSA does, after replacing the pack file with other bytes: the
// renewal must not land on a file that is no longer the one read.
class SwappingTransport final : public testing::BlockingTransport {
 public:
  SwappingTransport(testing::TsaSigner signer, long gen_time, std::filesystem::path pack)
      : inner_(std::move(signer), gen_time), pack_(std::move(pack)) {}
  HttpsOutcome post(const std::string& url, std::string_view content_type, ByteView body) override {
    const std::string text = read_file(pack_);
    write_file(pack_.string() + ".new", text + "\n");
    std::filesystem::rename(pack_.string() + ".new", pack_);
    return inner_.post(url, content_type, body);
  }

 private:
  testing::StillClockTsaTransport inner_;
  std::filesystem::path pack_;
};

class DownTransport final : public testing::BlockingTransport {
 public:
  HttpsOutcome post(const std::string&, std::string_view, ByteView) override {
    HttpsOutcome outcome;
    outcome.kind = HttpsOutcome::Kind::kClientFailure;
    outcome.description = "connection refused";
    return outcome;
  }
};

// --renew that cannot finish leaves the pack as it was: no token, a token of the same second, a
// pack replaced meanwhile, a pack that is no pack.
TEST_F(Renewal, RenewLeavesThePackUnchangedOnFailure) {
  // A CRL of link 0's own second, so that the pack verifies from then on.
  const std::string pack = sealed("fails", "first", kSealed, material("first", "20200601000000Z"));
  const std::string before = read_file(dir_ / pack);

  DownTransport down;
  const ModeOutput no_token = renew_with(pack, kRenewed, down);
  EXPECT_EQ(no_token.status, 101);
  EXPECT_EQ(no_token.out, "");
  EXPECT_NE(no_token.err.find("qeb_pack_v5: pack " + (dir_ / pack).string() +
                              " left unchanged: no time-stamp for its renewal: "),
            std::string::npos)
      << no_token.err;
  EXPECT_EQ(read_file(dir_ / pack), before);

  const ModeOutput same_second = renew_at(pack, kSealed, "second", kSealed);
  EXPECT_EQ(same_second.status, 101);
  EXPECT_NE(same_second.err.find("the new token's genTime 2020-06-01T00:00:00Z is not after the "
                                 "newest link's 2020-06-01T00:00:00Z; renew again later"),
            std::string::npos)
      << same_second.err;
  EXPECT_EQ(read_file(dir_ / pack), before);

  SwappingTransport swapping(testing::pki_signer(pki(), "second"), kRenewed, dir_ / pack);
  const ModeOutput swapped = renew_with(pack, kRenewed, swapping);
  EXPECT_EQ(swapped.status, 101);
  EXPECT_NE(swapped.err.find("it changed while its renewal was time-stamped"), std::string::npos)
      << swapped.err;
  EXPECT_EQ(read_file(dir_ / pack), before + "\n");

  write_file(dir_ / "not-a-pack.json", "{\"version\": 5}");
  const ModeOutput no_pack = renew_at("not-a-pack.json", kRenewed, "second", kRenewed);
  EXPECT_EQ(no_pack.status, 1);
  EXPECT_EQ(no_pack.err.rfind("VERIFICATION FAILED\nCode: UNSUPPORTED_VERSION\n", 0), 0u)
      << no_pack.err;
  EXPECT_EQ(read_file(dir_ / "not-a-pack.json"), "{\"version\": 5}");

  // Twice in a row: the second link covers the first renewal, and both verify.
  ASSERT_EQ(renew_at(pack, kRenewed, "second", kRenewed).status, 0);
  const ModeOutput again = renew_at(pack, kRenewed + 60, "second", kRenewed + 60);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.rfind("link:         2\ndigest:       " + python_digest(pack, 1), 0), 0u)
      << again.out;
  EXPECT_TRUE(python_check(pack)["imprints_match"].get<bool>());
  EXPECT_EQ(verify_json(pack, strict_at("2021-06-01T00:05:00Z"))["exit_status"], 0);
}

// Re-hashing (docs/renewal.md, "Re-hashing"): links over SHA-512 digests.

// The SHA-512 of a file, as Python's hashlib computes it.
std::string python_sha512(const std::filesystem::path& file) {
  const ProcessResult result = testing::run_process(
      {QEB_TEST_PYTHON, "-c",
       "import hashlib,sys; print(hashlib.sha512(open(sys.argv[1],'rb').read()).hexdigest())",
       file.string()});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  std::string out = result.standard_output;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Answers a SHA-512 request, with the request's nonce, with a token over a SHA-256 imprint (the
// first 32 bytes of the requested digest) or, `altered`, over a SHA-512 digest with one bit
// changed: a TSA that does not stamp what was asked.
class DowngradingTransport final : public testing::BlockingTransport {
 public:
  DowngradingTransport(testing::TsaSigner signer, long gen_time, bool altered = false)
      : inner_(std::move(signer), gen_time), altered_(altered) {}
  HttpsOutcome post(const std::string& url, std::string_view content_type, ByteView body) override {
    const auto asked = read_request_fields(body, ImprintAlgorithm::kSha512);
    if (!asked) return inner_.post(url, content_type, body);
    const std::uint64_t nonce = std::stoull(asked->nonce.value());
    MessageImprint imprint = asked->message_imprint;
    if (altered_) {
      imprint.digest.back() ^= 1U;
      return inner_.post(url, content_type, build_timestamp_request(imprint, nonce));
    }
    Sha256Digest shorter{};
    std::copy_n(imprint.digest.begin(), shorter.size(), shorter.begin());
    return inner_.post(url, content_type, build_timestamp_request(shorter, nonce));
  }

 private:
  testing::StillClockTsaTransport inner_;
  bool altered_;
};

class Rehash : public Renewal {
 protected:
  std::vector<std::string> rehash_options(const std::string& content = "content.bin") const {
    return {"--rehash", "sha512", "--content", (dir_ / content).string()};
  }

  // The renewal digest of link `index` that a re-hashed link over `content` carries, by Python.
  std::string python_rehash_digest(const std::string& pack, std::size_t index,
                                   const std::string& content) {
    const ProcessResult result =
        testing::run_process({QEB_TEST_PYTHON, kRenewalCheck, "digest", (dir_ / pack).string(),
                              std::to_string(index), (dir_ / content).string()});
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    std::string out = result.standard_output;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // Appends a link by `signer` at `gen_time` whose request and token carry `imprint_hex` with
  // `algorithm`, with `rehash` when it is not null.
  void append_link_over(const std::string& pack, long gen_time, ImprintAlgorithm algorithm,
                        const std::string& imprint_hex, const nlohmann::json& rehash) {
    nlohmann::json document = read_json(dir_ / pack);
    const Bytes query =
        build_timestamp_request(MessageImprint{algorithm, hex_decode(imprint_hex).value()}, 7);
    const Bytes made =
        testing::token_with_gen_time(testing::pki_signer(pki(), "second"), query, gen_time);
    nlohmann::json link = {{"provider", "archive-tsa"},
                           {"request_b64", base64_encode(std::string(as_text(query)))},
                           {"time", utc(gen_time)},
                           {"token_b64", base64_encode(std::string(as_text(made)))},
                           {"url", "https://archive.invalid/tsr"}};
    if (!rehash.is_null()) link["rehash"] = rehash;
    document["tsa"]["renewals"].push_back(link);
    write_file(dir_ / pack, document.dump(2));
  }

  std::string sealed_for_rehash(const std::string& id) {
    return sealed(id, "first", kSealed, material("first", "20210501000000Z", "20210701000000Z"));
  }
};

// The re-hashed link covers the content's SHA-512 and link 0 under SHA-512; the pack verifies in
// 2040 with its content and fails with another; a later plain renewal stays SHA-512.
TEST_F(Rehash, RehashedRenewalVerifiesWithTheRightContentOnly) {
  const std::string pack = sealed_for_rehash("rehashed");
  const std::string content_sha512 = python_sha512(dir_ / "content.bin");
  const std::string digest = python_rehash_digest(pack, 0, "content.bin");
  ASSERT_EQ(digest.size(), 128u);
  const ModeOutput renewed = renew_at(pack, kRenewed, "second", kRenewed, rehash_options());
  ASSERT_EQ(renewed.status, 0) << renewed.err;
  EXPECT_EQ(renewed.out, text_lines({"link:         1", "digest:       " + digest,
                                     "rehash:       sha512 " + content_sha512,
                                     "tsa:          2021-06-01T00:00:00Z",
                                     "PACK UPDATED: " + (dir_ / pack).string()}));
  const nlohmann::json link = read_json(dir_ / pack)["tsa"]["renewals"][0];
  EXPECT_EQ(link["rehash"],
            (nlohmann::json{{"algorithm", "sha512"}, {"content_sha512", content_sha512}}));
  // openssl reads a SHA-512 imprint that is the digest Python computed.
  nlohmann::json checked = python_check(pack);
  EXPECT_TRUE(checked["imprints_match"].get<bool>()) << checked.dump();
  EXPECT_EQ(checked["links"][0]["algorithm"], "sha256");
  EXPECT_EQ(checked["links"][1]["algorithm"], "sha512");
  EXPECT_EQ(checked["links"][1]["imprint"], digest);
  // The request that was sent is SHA-512 too, as openssl reads it.
  const std::filesystem::path request = dir_ / "request.tsq";
  write_file(request, base64_decode(link["request_b64"].get<std::string>()));
  const ProcessResult query =
      testing::run_process({"openssl", "ts", "-query", "-in", request.string(), "-text"});
  EXPECT_NE(query.standard_output.find("Hash Algorithm: sha512"), std::string::npos)
      << query.standard_output;

  const nlohmann::json right = verify_json(pack, strict_at(k2040));
  EXPECT_EQ(right["exit_status"], 0) << right.dump();
  EXPECT_EQ(right["time_stamp"]["rehash"],
            (nlohmann::json{{"algorithm", "sha512"}, {"content_checked", true}, {"link", 1}}));
  const ProcessResult shown = verify(pack, strict_at(k2040));
  EXPECT_NE(shown.standard_output.find("tsa_links:       2 (newest 2021-06-01T00:00:00Z)\n"
                                       "tsa_rehash:      sha512 from link 1, content checked\n"),
            std::string::npos)
      << shown.standard_output;

  write_file(dir_ / "other.bin", "records kept for fifty years.");
  std::vector<std::string> other = strict_at(k2040);
  other[2] = "other.bin";
  const nlohmann::json wrong = verify_json(pack, other);
  EXPECT_EQ(wrong["exit_status"], 1);
  EXPECT_EQ(wrong["code"], "CONTENT_HASH_MISMATCH");

  // Without the content the chain is checked all the same; the binding is reported unchecked.
  const nlohmann::json unbound = verify_json(pack, {"--trusted-key", public_key_, "--at", k2040});
  EXPECT_EQ(unbound["exit_status"], 0) << unbound.dump();
  EXPECT_EQ(unbound["time_stamp"]["rehash"]["content_checked"], false);
  const ProcessResult unbound_text = verify(pack, {"--trusted-key", public_key_, "--at", k2040});
  EXPECT_NE(unbound_text.standard_output.find(
                "tsa_rehash:      sha512 from link 1, content not checked (no --content)\n"),
            std::string::npos)
      << unbound_text.standard_output;

  // A plain renewal after it: SHA-512 over link 1's token, with no content.
  const std::string next = python_digest(pack, 1);
  ASSERT_EQ(next.size(), 128u);
  const ModeOutput later = renew_at(pack, kRenewed + 60, "second", kRenewed + 60);
  ASSERT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(later.out.rfind("link:         2\ndigest:       " + next + "\ntsa:", 0), 0u)
      << later.out;
  EXPECT_FALSE(read_json(dir_ / pack)["tsa"]["renewals"][1].contains("rehash"));
  checked = python_check(pack);
  EXPECT_TRUE(checked["imprints_match"].get<bool>()) << checked.dump();
  EXPECT_EQ(checked["links"][2]["algorithm"], "sha512");
  EXPECT_EQ(checked["links"][2]["imprint"], next);
  const nlohmann::json again = verify_json(pack, strict_at(k2040));
  EXPECT_EQ(again["exit_status"], 0) << again.dump();
  EXPECT_EQ(again["time_stamp"]["links"].size(), 3u);
  EXPECT_EQ(again["time_stamp"]["rehash"]["link"], 1);

  // --rehash again on the re-hashed chain: the same content, so the same content_sha512.
  const ModeOutput rehashed_again =
      renew_at(pack, kRenewed + 120, "second", kRenewed + 120, rehash_options());
  ASSERT_EQ(rehashed_again.status, 0) << rehashed_again.err;
  EXPECT_TRUE(python_check(pack)["imprints_match"].get<bool>());
  EXPECT_EQ(verify_json(pack, strict_at(k2040))["exit_status"], 0);
}

// Chains made here link by link: a content that matches the SHA-256 but not the recorded SHA-512
// (what a SHA-256 collision would give), a link that goes back to SHA-256, a re-hashed link over
// another content.
TEST_F(Rehash, BrokenRehashedChainsAreNamed) {
  const std::string pack = sealed_for_rehash("forged");
  const std::string clean = read_file(dir_ / pack);
  write_file(dir_ / "forged.bin", "another content, same SHA-256 some day");
  const nlohmann::json forged_rehash = {{"algorithm", "sha512"},
                                        {"content_sha512", python_sha512(dir_ / "forged.bin")}};
  append_link_over(pack, kRenewed, ImprintAlgorithm::kSha512,
                   python_rehash_digest(pack, 0, "forged.bin"), forged_rehash);
  EXPECT_TRUE(python_check(pack)["imprints_match"].get<bool>());
  const nlohmann::json forged = verify_json(pack, strict_at(k2040));
  EXPECT_EQ(forged["exit_status"], 1);
  EXPECT_EQ(forged["code"], "TSA_RENEWAL_BROKEN");
  EXPECT_EQ(forged["reason"],
            "link 1: the content's SHA-512 is not rehash.content_sha512: another content");
  EXPECT_EQ(forged["time_stamp"]["links"],
            nlohmann::json::array({link_entry(1, kRenewed, "INVALID", "TSA_RENEWAL_BROKEN")}));
  // The chain itself holds; without the content only the binding is left unchecked.
  EXPECT_EQ(verify_json(pack, {"--trusted-key", public_key_, "--at", k2040})["exit_status"], 0);

  // Back to SHA-256 after the re-hash.
  append_link_over(pack, kRenewed + 60, ImprintAlgorithm::kSha256,
                   hex_encode(sha256(as_bytes(
                       base64_decode(read_json(dir_ / pack)["tsa"]["renewals"][0]["token_b64"])))),
                   nullptr);
  EXPECT_FALSE(python_check(pack)["imprints_match"].get<bool>());
  const nlohmann::json back = verify_json(pack, {"--trusted-key", public_key_, "--at", k2040});
  EXPECT_EQ(back["code"], "TSA_RENEWAL_BROKEN");
  EXPECT_EQ(back["reason"],
            "link 2: imprint is not SHA-512, as every link from link 1 on must be (a chain never "
            "goes back to SHA-256)");

  // A re-hashed link whose own token is SHA-256; a SHA-512 one over another digest.
  write_file(dir_ / pack, clean);
  append_link_over(pack, kRenewed, ImprintAlgorithm::kSha256, python_digest(pack, 0),
                   forged_rehash);
  const nlohmann::json short_imprint =
      verify_json(pack, {"--trusted-key", public_key_, "--at", k2040});
  EXPECT_EQ(short_imprint["reason"],
            "link 1: imprint is not SHA-512, as every link from link 1 on must be (a chain never "
            "goes back to SHA-256)");
  write_file(dir_ / pack, clean);
  append_link_over(pack, kRenewed, ImprintAlgorithm::kSha512,
                   python_rehash_digest(pack, 0, "content.bin"), forged_rehash);
  EXPECT_FALSE(python_check(pack)["imprints_match"].get<bool>());
  const nlohmann::json mismatch = verify_json(pack, {"--trusted-key", public_key_, "--at", k2040});
  EXPECT_EQ(mismatch["reason"], "link 1: imprint is not the SHA-512 renewal digest of link 0");

  // Two re-hashed links over different contents.
  write_file(dir_ / pack, clean);
  const nlohmann::json right_rehash = {{"algorithm", "sha512"},
                                       {"content_sha512", python_sha512(dir_ / "content.bin")}};
  append_link_over(pack, kRenewed, ImprintAlgorithm::kSha512,
                   python_rehash_digest(pack, 0, "content.bin"), right_rehash);
  append_link_over(pack, kRenewed + 60, ImprintAlgorithm::kSha512,
                   python_rehash_digest(pack, 1, "forged.bin"), forged_rehash);
  EXPECT_TRUE(python_check(pack)["imprints_match"].get<bool>());
  const nlohmann::json two = verify_json(pack, {"--trusted-key", public_key_, "--at", k2040});
  EXPECT_EQ(two["reason"],
            "link 2: rehash.content_sha512 is not link 1's: both must be of the pack's content");
}

// The strict reader refuses a malformed "rehash" by name.
TEST_F(Rehash, MalformedRehashIsRefusedByName) {
  const std::string pack = sealed_for_rehash("malformed");
  ASSERT_EQ(renew_at(pack, kRenewed, "second", kRenewed, rehash_options()).status, 0);
  const nlohmann::json good = read_json(dir_ / pack);
  const std::string sha512 = good["tsa"]["renewals"][0]["rehash"]["content_sha512"];
  std::string upper = sha512;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const struct {
    nlohmann::json rehash;
    std::string reason;
  } cases[] = {
      {"sha512", "renewals[0].rehash: not an object"},
      {{{"algorithm", "sha512"}, {"content_sha512", sha512}, {"x", 1}},
       "renewals[0].rehash: unknown member \"x\""},
      {{{"content_sha512", sha512}}, "renewals[0].rehash.algorithm: missing or not a string"},
      {{{"algorithm", "sha384"}, {"content_sha512", sha512}},
       "renewals[0].rehash.algorithm: \"sha384\" is not supported (only \"sha512\")"},
      {{{"algorithm", "SHA512"}, {"content_sha512", sha512}},
       "renewals[0].rehash.algorithm: \"SHA512\" is not supported (only \"sha512\")"},
      {{{"algorithm", "sha512"}}, "renewals[0].rehash.content_sha512: missing or not a string"},
      {{{"algorithm", "sha512"}, {"content_sha512", 5}},
       "renewals[0].rehash.content_sha512: missing or not a string"},
      {{{"algorithm", "sha512"}, {"content_sha512", upper}},
       "renewals[0].rehash.content_sha512: not 128 lowercase hex digits"},
      {{{"algorithm", "sha512"}, {"content_sha512", sha512.substr(2)}},
       "renewals[0].rehash.content_sha512: not 128 lowercase hex digits"},
      {{{"algorithm", "sha512"}, {"content_sha512", sha512 + "00"}},
       "renewals[0].rehash.content_sha512: not 128 lowercase hex digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    nlohmann::json document = good;
    document["tsa"]["renewals"][0]["rehash"] = c.rehash;
    write_file(dir_ / pack, document.dump(2));
    const nlohmann::json report = verify_json(pack, {"--trusted-key", public_key_, "--at", k2040});
    EXPECT_EQ(report["exit_status"], 1);
    EXPECT_EQ(report["code"], "TSA_RENEWAL_BROKEN");
    EXPECT_EQ(report["reason"], c.reason);
  }
  // Without "rehash" the link is a SHA-256 one, and its SHA-512 token no longer fits.
  nlohmann::json document = good;
  document["tsa"]["renewals"][0].erase("rehash");
  write_file(dir_ / pack, document.dump(2));
  const nlohmann::json removed = verify_json(pack, {"--trusted-key", public_key_, "--at", k2040});
  EXPECT_EQ(removed["code"], "TSA_RENEWAL_BROKEN");
  EXPECT_EQ(removed["reason"],
            "link 1: INVALID | code: TSA_REQUEST_DECODE_ERROR | request messageImprint is not a "
            "SHA-256 digest of 32 bytes");
}

// --rehash wants sha512 and the pack's own content, and no batch pack; each refusal comes before
// any TSA is asked and leaves the pack as it was.
TEST_F(Rehash, RehashIsRefusedBeforeAnyRequest) {
  const std::string pack = sealed_for_rehash("refused");
  const std::string before = read_file(dir_ / pack);
  const std::string usage =
      "Usage: qeb_pack_v5 --renew <pack> [--rehash sha512 --content <file>] [--ltv] [TSA "
      "options]\n";
  const struct {
    std::vector<std::string> options;
    std::string problem;
  } usages[] = {
      {{"--rehash", "sha512"}, "--rehash needs --content <file>"},
      {{"--content", (dir_ / "content.bin").string()}, "--content is for --rehash sha512"},
      {{"--rehash", "sha256", "--content", (dir_ / "content.bin").string()},
       "--rehash accepts only sha512, got 'sha256'"},
      {{"--rehash", "SHA512", "--content", (dir_ / "content.bin").string()},
       "--rehash accepts only sha512, got 'SHA512'"},
  };
  for (const auto& c : usages) {
    SCOPED_TRACE(c.problem);
    testing::StillClockTsaTransport transport(testing::pki_signer(pki(), "second"), kRenewed);
    const ModeOutput refused = renew_with(pack, kRenewed, transport, c.options);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err, "qeb_pack_v5: " + c.problem + "\n" + usage);
    EXPECT_EQ(transport.calls, 0);
    EXPECT_EQ(read_file(dir_ / pack), before);
  }

  write_file(dir_ / "other.bin", "not what was sealed");
  testing::StillClockTsaTransport transport(testing::pki_signer(pki(), "second"), kRenewed);
  const ModeOutput other = renew_with(pack, kRenewed, transport, rehash_options("other.bin"));
  EXPECT_EQ(other.status, 101);
  EXPECT_EQ(other.err, "qeb_pack_v5: pack " + (dir_ / pack).string() +
                           " left unchanged: " + (dir_ / "other.bin").string() +
                           " is not the pack's content: its SHA-256 is not the pack's "
                           "content_hash\n");
  const ModeOutput missing = renew_with(pack, kRenewed, transport, rehash_options("absent.bin"));
  EXPECT_EQ(missing.status, 101);
  EXPECT_NE(missing.err.find("left unchanged: cannot read content " +
                             (dir_ / "absent.bin").string() + ": "),
            std::string::npos)
      << missing.err;
  EXPECT_EQ(transport.calls, 0);
  EXPECT_EQ(read_file(dir_ / pack), before);

  // A TSA that answers a SHA-512 request with a SHA-256 imprint gives no link.
  DowngradingTransport downgrading(testing::pki_signer(pki(), "second"), kRenewed);
  const ModeOutput downgraded = renew_with(pack, kRenewed, downgrading, rehash_options());
  EXPECT_EQ(downgraded.status, 101);
  EXPECT_NE(downgraded.err.find("imprint algorithm mismatch: sha256 for a sha512 request"),
            std::string::npos)
      << downgraded.err;
  EXPECT_EQ(read_file(dir_ / pack), before);
  DowngradingTransport altering(testing::pki_signer(pki(), "second"), kRenewed, true);
  const ModeOutput altered = renew_with(pack, kRenewed, altering, rehash_options());
  EXPECT_EQ(altered.status, 101);
  EXPECT_NE(altered.err.find("imprint mismatch"), std::string::npos) << altered.err;
  EXPECT_EQ(altered.err.find("imprint algorithm mismatch"), std::string::npos) << altered.err;
  EXPECT_EQ(read_file(dir_ / pack), before);

  // A batch pack: its tree file is no content that a SHA-512 would protect.
  write_file(dir_ / "a.txt", "first member");
  ASSERT_EQ(run({"--seal-batch", "archive", "prof", "a.txt", "--key", "key.json", "--no-tsa"})
                .exit_status,
            0);
  const std::string batch = "archive_v5_pack.json";
  nlohmann::json document = read_json(dir_ / batch);
  const auto [query, made] = token("first", document["root"], kSealed);
  document["tsa"] = obtained_tsa_member(document["root"], query, made);
  document["tsa"]["validation"] = material("first", "20210501000000Z");
  write_file(dir_ / batch, document.dump(2));
  const std::string batch_before = read_file(dir_ / batch);
  testing::StillClockTsaTransport batch_transport(testing::pki_signer(pki(), "second"), kRenewed);
  const ModeOutput batch_refused =
      renew_with(batch, kRenewed, batch_transport, rehash_options("archive_v5_tree.json"));
  EXPECT_EQ(batch_refused.status, 101);
  EXPECT_NE(batch_refused.err.find("left unchanged: a batch pack is not re-hashed"),
            std::string::npos)
      << batch_refused.err;
  EXPECT_EQ(batch_transport.calls, 0);
  EXPECT_EQ(read_file(dir_ / batch), batch_before);
}

}  // namespace
}  // namespace qeb::e2e
