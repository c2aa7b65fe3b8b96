// Running the built program the way a user does: in a private working directory, with the
// results checked against Python's json/hashlib and the openssl command-line program.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qeb::e2e {

using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

inline constexpr const char* kUsage =
    "Usage: qeb_pack_v5 <content> <profile> <content_id> [--key <f>] [--no-tsa]\n";

// The environment variables that choose time-stamping authorities and trust anchors.
inline constexpr const char* kTsaVariables[] = {"QEB_PACK_TSA",          "QEB_PACK_TSA_CA_FILE",
                                                "QEB_PACK_TSA_ROOT",     "QEB_PACK_TSA_RETRIES",
                                                "QEB_PACK_TSA_HEDGE_MS", "QEB_PACK_TSA_TIMEOUT"};

// The test PKI's TLS CA of the loopback TSAs and the root of their tokens (tests/e2e/setup_pki.sh).
inline constexpr const char* kLoopbackTlsCa = QEB_TEST_E2E_DIR "/pki/tls-ca.pem";
inline constexpr const char* kLoopbackTokenRoot = QEB_TEST_E2E_DIR "/trust/freetsa-root.pem";
// The attempt time limit of runs against a loopback TSA, in seconds: long enough for a loaded
// machine, short enough that a silent server is given up soon.
inline constexpr const char* kLoopbackTsaTimeout = "5";

// `options` with the program pointed at the loopback TSA `endpoint` of the test PKI through the
// variables of the time-stamping options: QEB_PACK_TSA (the endpoint), QEB_PACK_TSA_CA_FILE and
// QEB_PACK_TSA_ROOT (kLoopbackTlsCa, kLoopbackTokenRoot), QEB_PACK_TSA_TIMEOUT
// (kLoopbackTsaTimeout) and QEB_PACK_TSA_RETRIES 0, so that each run asks once unless a test says
// otherwise. A variable that `options` already sets, other than QEB_PACK_TSA, is kept.
ProcessOptions with_tsa_endpoint(const std::string& endpoint, ProcessOptions options = {});

// `options` with the test PKI's token root as the trust anchor of --verify and --verify-member
// (QEB_PACK_TSA_ROOT), unless `options` sets that variable already.
ProcessOptions with_loopback_trust(ProcessOptions options = {});

// Runs `program` with `arguments` (program name excluded) in `directory`. The variables of
// kTsaVariables are removed from its environment unless `options` sets them. Every HTTP(S) request
// that is not to a loopback address goes to a proxy on port 1 of 127.0.0.1 (https_proxy,
// http_proxy, no_proxy), where nothing listens: a run that was not pointed at a loopback TSA
// fails at once instead of reaching the build-time endpoint. The standard output
// of every --verify or --verify-member run with --json is kept, and all of them are checked
// against docs/verify-report.schema.json when the test process ends (a failure of the process).
ProcessResult run_in(const std::filesystem::path& directory, const std::string& program,
                     const std::vector<std::string>& arguments, ProcessOptions options = {});

// Validates each file against docs/verify-report.schema.json with the jsonschema package; returns
// the checker's complaints, empty when every file validates.
std::string verify_report_schema_errors(const std::vector<std::filesystem::path>& files);

// `text` as a regular expression (ECMAScript) that matches exactly it.
std::string regex_text(const std::string& text);

// Names in a directory, sorted.
std::vector<std::string> entries(const std::filesystem::path& directory);

// One command of tests/e2e/pack_tool.py; its standard output, with one trailing line feed
// removed. Throws when the tool fails.
std::string pack_tool(const std::vector<std::string>& arguments);

// Runs openssl with `arguments` in `directory`; throws when it cannot be started.
ProcessResult openssl(const std::filesystem::path& directory,
                      const std::vector<std::string>& arguments);

// pack_tool.py describe: Python's reading of a pack file (pretty text, root, fingerprint, member
// order) and the SHA-256 of each of `files`, keyed by the path as given.
nlohmann::json describe_pack(const std::filesystem::path& pack,
                             const std::vector<std::string>& files = {});

nlohmann::json read_json(const std::filesystem::path& path);

// The lines joined, each followed by a line feed: the expected form of a printed report.
std::string text_lines(const std::vector<std::string>& lines);

// The output lines of a text, each without its line feed; a last line without one is kept.
std::vector<std::string> lines(const std::string& text);

// SHA-256 of `text` as lowercase hex, by Python's hashlib.
std::string python_sha256(const std::string& text);

// Standard base64 with padding (RFC 4648 section 4); decoding expects well-formed input.
std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);

// The "tsa" member a pack holds after a loopback TSA granted `token` for `query` (DER bytes, held
// as text) over the root `root_hex`, naming `provider`.
nlohmann::json obtained_tsa_member(const std::string& root_hex, const std::string& query,
                                   const std::string& token,
                                   const std::string& provider = "loopback-tsa");

// Names in `directory` that start with "tessarin-tsa-": scratch directories of token checks.
std::vector<std::string> scratch_leftovers(const std::filesystem::path& directory);

// Current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now_text();

// The permission bits (07777) of the file at `path`, links followed; a failed stat is a test
// failure.
unsigned permission_bits(const std::filesystem::path& path);

// The test PKI of the loopback TSAs, made once per suite run (tests/e2e/setup_pki.sh).
inline const std::filesystem::path kPki = QEB_TEST_E2E_DIR "/pki";

}  // namespace qeb::e2e
