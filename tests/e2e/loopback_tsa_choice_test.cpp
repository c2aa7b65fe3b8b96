// Choosing time-stamping authorities, through the program and against real loopback TSAs side by
// side: the first under the e2e PKI, the second under a PKI of its own, with another TLS CA and
// another token root. Fallback, retries, hedging, the trust anchors of --tsa-root, the environment
// variables and their precedence, every wrong value, and the run that chooses nothing, which stays
// exactly as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>

#include "e2e/e2e_support.hpp"
#include "support/golden_report.hpp"
#include "support/loopback_tsa.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackTsa;
using testing::read_file;
using testing::RefusingPort;
using testing::write_file;

// A server needs two kinds of trust: the TLS CA lets the connection through, and the token root
// lets the time-stamp inside the reply verify. The two files are not interchangeable, so a test
// that drops only one of them must still supply the other.
const std::string kFirstRoot = QEB_TEST_E2E_DIR "/trust/freetsa-root.pem";
const std::string kFirstTlsCa = QEB_TEST_E2E_DIR "/pki/tls-ca.pem";
// Kept as a string rather than a std::regex so that it can be spliced into longer patterns. Every
// field has a fixed width, largest unit first, so two matches compare as text in the same order as
// in time.
const std::string kTime = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";

// Puts a backslash before each character that a pattern would treat as special, so an endpoint
// matches only itself: a "." in it becomes "\." and no longer stands for any character. In the
// replacement text "$&" is the matched character and the backslash is literal.
std::string quoted(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\/])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Gives "" when the pack records no failure, so comparing the result with an expected reason also
// fails, as it should, when the pack unexpectedly holds a token.
std::string pack_error(const std::filesystem::path& pack) {
  const auto tsa = read_json(pack)["tsa"];
  return tsa.contains("error") ? tsa["error"].get<std::string>() : "";
}

// The costly second PKI is shared by the whole suite, while each test gets a fixture object, and
// with it a directory, a key and servers, of its own. A test starts only the servers it needs; the
// two pointers stay null until then.
class TsaChoice : public ::testing::Test {
 protected:
  // The second PKI and a TLS bundle that trusts both servers, made once.
  static void SetUpTestSuite() {
    // This must come first: bundle() and second_root() both build their paths from this directory.
    second_pki_ = new TempDir();
    testing::make_test_pki(second_pki_->path());
    // PEM certificates can simply be joined end to end, so one --tsa-ca-file covers the servers of
    // both PKIs.
    write_file(bundle(), read_file(kFirstTlsCa) + read_file(second_pki_->path() / "tls-ca.pem"));
  }
  static void TearDownTestSuite() {
    delete second_pki_;
    second_pki_ = nullptr;
  }
  // Dereferences second_pki_, so it may be called only between SetUpTestSuite and
  // TearDownTestSuite. Tables that use it have to be built inside a test, not at namespace scope.
  static std::string bundle() { return (second_pki_->path() / "tls-bundle.pem").string(); }
  static std::string second_root() { return (second_pki_->path() / "tsa-root.pem").string(); }

  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without the
    // key file that seal() passes and the public key that verify() trusts.
    ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0);
    public_key_ = read_json(dir_ / "key.json")["public"];
    write_file(dir_ / "content.bin", "bytes for several time-stamping authorities");
  }

  // Port 0 asks for a free port, so the endpoint is known only after this call and must be read
  // from the returned server. The fixture owns it: a second call would destroy the earlier server
  // and leave references to it dangling.
  LoopbackTsa& start_first() {
    first_ = std::make_unique<LoopbackTsa>(0, QEB_TEST_E2E_DIR "/pki");
    return *first_;
  }
  // Differs from start_first() in its PKI alone: with only the first PKI's files, neither its TLS
  // certificate nor its tokens are trusted.
  LoopbackTsa& start_second() {
    second_ = std::make_unique<LoopbackTsa>(0, second_pki_->path());
    return *second_;
  }

  // The limit of 60 s replaces whatever time limit the caller set, so a hung exchange ends as a
  // failed test.
  ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    options.time_limit = std::chrono::seconds(60);
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments, std::move(options));
  }

  // Seals content.bin as `id` with `options` after the key; both TLS CAs and both token roots are
  // trusted unless `options` says otherwise.
  ProcessResult seal(const std::string& id, std::vector<std::string> options,
                     ProcessOptions process = {}, bool trust_both = true) {
    // The pack is written to "<id>_v5_pack.json" in dir_. Runs within one test use different ids
    // so that one pack cannot be mistaken for another.
    std::vector<std::string> arguments = {"content.bin", "prof", id, "--key", "key.json"};
    // Tests of the environment variables pass trust_both as false, because an option overrides its
    // variable and these defaults would hide the variables under test.
    if (trust_both) {
      arguments.insert(arguments.end(), {"--tsa-ca-file", bundle(), "--tsa-root", kFirstRoot,
                                         "--tsa-root", second_root()});
    }
    arguments.insert(arguments.end(), options.begin(), options.end());
    return run(arguments, std::move(process));
  }

  ProcessResult verify(const std::string& pack, std::vector<std::string> options,
                       ProcessOptions process = {}) {
    // The run gets an empty temporary directory to itself, so that anything found there afterwards
    // was left by this run.
    TempDir scratch;
    process.environment["TMPDIR"] = scratch.path().string();
    std::vector<std::string> arguments = {
        "--verify", pack, "--strict", "--content", "content.bin", "--trusted-key", public_key_};
    arguments.insert(arguments.end(), options.begin(), options.end());
    ProcessResult result = run(arguments, std::move(process));
    // EXPECT rather than ASSERT, since GoogleTest's fatal assertions can be used only in functions
    // returning void.
    EXPECT_TRUE(scratch_leftovers(scratch.path()).empty());
    return result;
  }

  // The pack holds a token from `tsa` that openssl verifies against `root`, for the request that
  // `tsa` received last.
  void expect_token_from(const std::string& pack_name, const LoopbackTsa& tsa,
                         const std::string& root) {
    // Call this before the same server receives another request, because the request bytes in the
    // pack are compared with the last body the server saw. A fatal failure here ends only this
    // helper; the calling test goes on.
    const auto pack = read_json(dir_ / pack_name);
    const auto& member = pack["tsa"];
    // Must be fatal: a pack without a token lacks the members read below, and reading an absent
    // key of a const JSON object is undefined.
    ASSERT_EQ(member["present"], true) << member.dump();
    EXPECT_EQ(member["url"], tsa.endpoint());
    // Both loopback servers give the same provider name, so it is the URL, with its port, that
    // tells which one issued the token.
    EXPECT_EQ(member["provider"], "localhost");
    EXPECT_EQ(base64_decode(member["request_b64"]), tsa.last_request_body());
    write_file(dir_ / "token.der", base64_decode(member["token_b64"]));
    // A check independent of the program: -token_in says that the file is a bare token rather than
    // a whole reply, and -digest takes the pack's root in hex as the value the token must cover.
    const ProcessResult checked =
        openssl(dir_.path(), {"ts", "-verify", "-token_in", "-in", "token.der", "-digest",
                              pack["root"].get<std::string>(), "-CAfile", root});
    EXPECT_EQ(checked.exit_status, 0) << checked.standard_output << checked.standard_error;
  }

  static TempDir* second_pki_;
  TempDir dir_;
  std::string public_key_;
  std::unique_ptr<LoopbackTsa> first_;
  std::unique_ptr<LoopbackTsa> second_;
};
TempDir* TsaChoice::second_pki_ = nullptr;

TEST_F(TsaChoice, FirstDownTheSecondIsUsed) {
  const RefusingPort down;
  LoopbackTsa& second = start_second();
  const ProcessResult result = seal("down", {"--tsa", down.endpoint(), "--tsa", second.endpoint()});
  // Status 0 does not show that a token was obtained, since sealing succeeds even when every TSA
  // fails. The proof is in expect_token_from below.
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  const std::string d = quoted(down.endpoint());
  const std::string s = quoted(second.endpoint());
  // A refused connection is transient: two retries (the default with --tsa), then the next TSA.
  EXPECT_TRUE(std::regex_match(
      result.standard_error,
      std::regex("\\[tsa\\] sending request \\(\\d+ bytes\\) to " + d + "\n" +
                 "\\[tsa\\] retry 1 of 2 for " + d + " in \\d+ ms: HTTP: [^\n]+\n" +
                 "\\[tsa\\] sending request \\(\\d+ bytes\\) to " + d + "\n" +
                 "\\[tsa\\] retry 2 of 2 for " + d + " in \\d+ ms: HTTP: [^\n]+\n" +
                 "\\[tsa\\] sending request \\(\\d+ bytes\\) to " + d + "\n" +
                 "\\[tsa\\] WARNING: " + d + ": HTTP: [^\n]+\n" +
                 "\\[tsa\\] sending request \\(\\d+ bytes\\) to " + s + "\n" +
                 "\\[tsa\\] response: \\d+ bytes from " + s + "\n" +
                 "\\[tsa\\] timestamp: " + kTime + " OK\n")))
      << result.standard_error;
  expect_token_from("down_v5_pack.json", second, second_root());
  // The log holds one entry per request, with the mode it was answered in, so comparing the whole
  // list also shows that no extra request was made.
  EXPECT_EQ(second.requests(), std::vector<std::string>{"POST /tsr ok"});
}

// A reply that fails a check is not retried: the next TSA is asked at once.
TEST_F(TsaChoice, TokenForAnotherDigestMovesToTheSecond) {
  LoopbackTsa& first = start_first();
  LoopbackTsa& second = start_second();
  first.set_mode("other_digest");
  const ProcessResult result =
      seal("digest", {"--tsa", first.endpoint(), "--tsa", second.endpoint()});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_NE(
      result.standard_error.find("[tsa] WARNING: " + first.endpoint() + ": imprint mismatch\n"),
      std::string::npos)
      << result.standard_error;
  expect_token_from("digest_v5_pack.json", second, second_root());
  // A single entry, although two retries are allowed by default, shows that the reply was judged
  // final and not transient.
  EXPECT_EQ(first.requests(), std::vector<std::string>{"POST /tsr other_digest"});
}

// A token dated a day after this machine's clock is a failure of its TSA, not retried: the next
// TSA's token is the one kept.
TEST_F(TsaChoice, TokenFromTheFutureMovesToTheSecond) {
  LoopbackTsa& first = start_first();
  LoopbackTsa& second = start_second();
  first.set_mode("future_time");
  const ProcessResult result =
      seal("future", {"--tsa", first.endpoint(), "--tsa", second.endpoint()});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  std::smatch times;
  // Fatal because both captured times are read afterwards. The first is the token's time, the
  // second the machine's clock at the check.
  ASSERT_TRUE(std::regex_search(
      result.standard_error, times,
      std::regex("\\[tsa\\] WARNING: " + quoted(first.endpoint()) + ": token time (" + kTime +
                 ") is after this machine's clock (" + kTime + ")\n")))
      << result.standard_error;
  // Comparing the text is enough: both strings have the fixed-width form of kTime, so the greater
  // string is the later time.
  EXPECT_GT(times[1].str(), times[2].str());
  expect_token_from("future_v5_pack.json", second, second_root());
  EXPECT_EQ(first.requests(), std::vector<std::string>{"POST /tsr future_time"});
}

TEST_F(TsaChoice, ServiceUnavailableOnceIsRetried) {
  LoopbackTsa& first = start_first();
  LoopbackTsa& second = start_second();
  first.set_mode("http503_once");
  const ProcessResult result =
      seal("retried", {"--tsa", first.endpoint(), "--tsa", second.endpoint()});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_TRUE(std::regex_search(
      result.standard_error, std::regex("\\[tsa\\] retry 1 of 2 for " + quoted(first.endpoint()) +
                                        " in \\d+ ms: HTTP: http status: 503\n")))
      << result.standard_error;
  // The mode spends itself on one request: the first attempt gets the 503 and the retry gets a
  // token.
  EXPECT_EQ(first.requests(), (std::vector<std::string>{"POST /tsr http503_once", "POST /tsr ok"}));
  // Retries at one TSA come before the move to the next, so a retry that succeeds leaves the
  // second unasked.
  EXPECT_TRUE(second.requests().empty());
  expect_token_from("retried_v5_pack.json", first, kFirstRoot);
}

// 429 with Retry-After: 1 waits the second out; the retry count bounds the attempts.
TEST_F(TsaChoice, RetryAfterIsWaitedOut) {
  LoopbackTsa& first = start_first();
  LoopbackTsa& second = start_second();
  // Unlike http503_once, this mode stays on, so the retry is turned away too and the run has to
  // move to the second TSA.
  first.set_mode("http429");
  first.set_retry_after("1");
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult result =
      seal("later", {"--tsa", first.endpoint(), "--tsa", second.endpoint(), "--tsa-retries", "1"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  // The delay is matched exactly here, where other tests accept any number: Retry-After gives 1
  // second, which must be printed as 1000 ms and not as a delay of the program's own choosing.
  EXPECT_NE(result.standard_error.find("[tsa] retry 1 of 1 for " + first.endpoint() +
                                       " in 1000 ms: HTTP: http status: 429\n"),
            std::string::npos)
      << result.standard_error;
  // The printed delay alone would not show that the wait took place. The measured time spans the
  // whole run, so it can be longer than the second but never shorter.
  EXPECT_GE(elapsed, std::chrono::seconds(1));
  // One attempt plus the one retry allowed makes two requests, both answered with 429.
  EXPECT_EQ(first.requests().size(), 2u);
  expect_token_from("later_v5_pack.json", second, second_root());
}

TEST_F(TsaChoice, AllDownRecordsEachReason) {
  const RefusingPort down;
  LoopbackTsa& second = start_second();
  second.set_mode("http503");
  const ProcessResult result =
      seal("none", {"--tsa", down.endpoint(), "--tsa", second.endpoint(), "--tsa-retries", "1"});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  const std::string error = pack_error(dir_ / "none_v5_pack.json");
  std::smatch reasons;
  // The reasons are joined with "; " in the order the TSAs were given. The wording of the refused
  // connection is captured up to the semicolon, not spelt out, and is reused below to check the
  // printed warning.
  ASSERT_TRUE(std::regex_match(error, reasons,
                               std::regex(quoted(down.endpoint()) + ": (HTTP: [^;]+); " +
                                          quoted(second.endpoint()) + ": HTTP: http status: 503")))
      << error;
  // Comparing the whole member shows that a failed exchange leaves nothing else behind, such as a
  // URL or part of a token.
  EXPECT_EQ(read_json(dir_ / "none_v5_pack.json")["tsa"],
            nlohmann::json({{"error", error}, {"present", false}}));
  // Each TSA is reported once, when it is given up; nothing is added at the end.
  const std::vector<std::string> warnings = {
      "[tsa] WARNING: " + down.endpoint() + ": " + reasons[1].str(),
      "[tsa] WARNING: " + second.endpoint() + ": HTTP: http status: 503"};
  // Retry and progress lines are interleaved with the warnings, so only the warnings are picked
  // out, in the order printed.
  std::vector<std::string> printed;
  for (const std::string& line : lines(result.standard_error)) {
    if (line.find("WARNING") != std::string::npos) printed.push_back(line);
  }
  EXPECT_EQ(printed, warnings) << result.standard_error;
  EXPECT_EQ(lines(result.standard_output).at(6), "tsa:         none");
  EXPECT_EQ(second.requests().size(), 2u);
}

// With a hedge of 200 ms a TSA that takes 5 s gets company; the second's token is taken and the
// run does not wait for the first.
TEST_F(TsaChoice, HedgingDoesNotWaitForASlowTsa) {
  LoopbackTsa& first = start_first();
  LoopbackTsa& second = start_second();
  // The numbers must stay apart: the second TSA is asked after about 0.2 s, the first answers
  // after 5 s, and the bound below is 4 s. A run that waited for the first would break the bound,
  // while a slow machine still has over 3 s to spare.
  first.set_delay_ms(5000);
  const auto started = std::chrono::steady_clock::now();
  const ProcessResult result =
      seal("hedged", {"--tsa", first.endpoint(), "--tsa", second.endpoint(), "--tsa-hedge", "200"});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_LT(elapsed, std::chrono::seconds(4));
  EXPECT_NE(result.standard_error.find("[tsa] no token within 200 ms: also asking " +
                                       second.endpoint() + "\n"),
            std::string::npos)
      << result.standard_error;
  expect_token_from("hedged_v5_pack.json", second, second_root());
  // The first TSA was really asked, and only once; the hedge adds a request beside it and does not
  // replace it.
  EXPECT_EQ(first.requests(), std::vector<std::string>{"POST /tsr ok"});
}

// A pack from the second TSA verifies with --strict given its root, and fails as
// TSA_CRYPTO_INVALID against the root beside the program.
TEST_F(TsaChoice, TsaRootMakesAPackOfTheSecondTsaVerify) {
  LoopbackTsa& second = start_second();
  ASSERT_EQ(seal("own", {"--tsa", second.endpoint()}).exit_status, 0);
  const std::string pack = "own_v5_pack.json";
  // The verification line must show the time recorded when sealing, so it is read from the pack
  // and not from the clock.
  const std::string time = read_json(dir_ / pack)["tsa"]["time"];
  const std::string verified_line =
      "tsa:         VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: localhost | time: " + time;
  struct Row {
    const char* name;
    std::vector<std::string> options;
    // No value means that the variable is not set by the test at all, which is a different case
    // from setting it to an empty string.
    std::optional<std::string> root_variable;
    bool verifies;
  };
  // In the fourth row the variable names the right root and the option the wrong one. If the two
  // were merged the pack would verify; failure shows that the option replaces the variable. The
  // last row falls back to the root beside the program, which does not cover the second PKI.
  const Row rows[] = {
      {"its root", {"--tsa-root", second_root()}, std::nullopt, true},
      {"both roots", {"--tsa-root", kFirstRoot, "--tsa-root", second_root()}, std::nullopt, true},
      {"the variable", {}, kFirstRoot + ":" + second_root(), true},
      {"the option over the variable", {"--tsa-root", kFirstRoot}, second_root(), false},
      {"the root beside the program", {}, std::nullopt, false},
  };
  for (const Row& row : rows) {
    ProcessOptions process;
    if (row.root_variable) process.environment["QEB_PACK_TSA_ROOT"] = *row.root_variable;
    const ProcessResult result = verify(pack, row.options, process);
    if (row.verifies) {
      EXPECT_EQ(result.exit_status, 0) << row.name << ": " << result.standard_error;
      // The leading newline pins the match to the start of a line, and the strict verdict must
      // follow directly on the next one.
      EXPECT_NE(result.standard_output.find("\n" + verified_line + "\nstrict_verified: true\n"),
                std::string::npos)
          << row.name << ": " << result.standard_output;
    } else {
      EXPECT_EQ(result.exit_status, 1) << row.name;
      EXPECT_EQ(result.standard_output, "") << row.name;
      // rfind with position 0 can match only at the very start, so this is a test for a prefix;
      // what follows the code is left open.
      EXPECT_EQ(result.standard_error.rfind("VERIFICATION FAILED\nCode: TSA_CRYPTO_INVALID\n", 0),
                0u)
          << row.name << ": " << result.standard_error;
    }
  }

  // Sealing checks the token against the same anchors: without the second's root it is refused.
  const ProcessResult unchecked =
      seal("refused", {"--tsa-ca-file", bundle(), "--tsa", second.endpoint()}, {}, false);
  ASSERT_EQ(unchecked.exit_status, 0) << unchecked.standard_error;
  EXPECT_EQ(pack_error(dir_ / "refused_v5_pack.json")
                .rfind(second.endpoint() + ": token does not verify: ", 0),
            0u)
      << pack_error(dir_ / "refused_v5_pack.json");
}

// The variables choose as the options do; an option overrides its variable.
TEST_F(TsaChoice, EnvironmentVariablesAndTheirPrecedence) {
  LoopbackTsa& first = start_first();
  LoopbackTsa& second = start_second();
  ProcessOptions environment;
  // Two blanks between the URLs check that a run of spaces counts as one separator. The list of
  // roots is split at colons, which would not do for URLs, as they contain colons themselves.
  environment.environment = {
      {"QEB_PACK_TSA", first.endpoint() + "  " + second.endpoint()},
      {"QEB_PACK_TSA_CA_FILE", bundle()},
      {"QEB_PACK_TSA_ROOT", kFirstRoot + ":" + second_root()},
      {"QEB_PACK_TSA_RETRIES", "0"},
  };
  first.set_mode("http503_once");
  const ProcessResult no_retry = seal("variables", {}, environment, false);
  ASSERT_EQ(no_retry.exit_status, 0) << no_retry.standard_error;
  // With 0 retries the single 503 ends the first TSA's turn, although another attempt would have
  // been answered.
  EXPECT_EQ(first.requests(), std::vector<std::string>{"POST /tsr http503_once"});
  expect_token_from("variables_v5_pack.json", second, second_root());

  // The earlier run used up the one-time failure, so it has to be armed again.
  first.set_mode("http503_once");
  const ProcessResult one_retry = seal("option", {"--tsa-retries", "1"}, environment, false);
  ASSERT_EQ(one_retry.exit_status, 0) << one_retry.standard_error;
  expect_token_from("option_v5_pack.json", first, kFirstRoot);
  // Still the one request from the run before: the option's single retry was enough for the first
  // TSA to give the token.
  EXPECT_EQ(second.requests().size(), 1u);

  // An option replaces the variable's whole list instead of adding to it, while the TLS CA, the
  // roots and the retry count still come from the environment.
  const ProcessResult only_second =
      seal("second", {"--tsa", second.endpoint()}, environment, false);
  ASSERT_EQ(only_second.exit_status, 0) << only_second.standard_error;
  expect_token_from("second_v5_pack.json", second, second_root());
  // One request from the run without retries and two from the run with one.
  EXPECT_EQ(first.requests().size(), 3u);  // not asked this time
}

// Every wrong value is a usage error before any work: status 2, one line naming the option, no
// file read or written, no request made. The grammar errors keep the bare usage line.
TEST_F(TsaChoice, WrongValuesStopBeforeAnyWork) {
  LoopbackTsa& first = start_first();
  const std::string url = "an http:// or https:// URL with a host name";
  struct Row {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string diagnostic;
    std::string warning = "";  // the warning line before it, when the option stands last
  };
  const std::vector<Row> rows = {
      {{"missing.bin", "p", "id", "--tsa", "ftp://" + first.endpoint().substr(8)},
       {},
       "--tsa wants " + url + ", got 'ftp://" + first.endpoint().substr(8) + "'"},
      {{"missing.bin", "p", "id", "--tsa"},
       {},
       "--tsa wants " + url + ", got nothing",
       "qeb_pack_v5: warning: --tsa has no value\n"},
      {{"missing.bin", "p", "id", "--tsa", first.endpoint(), "--tsa-retries", "11"},
       {},
       "--tsa-retries wants a whole number from 0 to 10, got '11'"},
      {{"missing.bin", "p", "id", "--tsa-hedge", "60001"},
       {},
       "--tsa-hedge wants a delay in milliseconds from 1 to 60000, got '60001'"},
      {{"missing.bin", "p", "id", "--tsa-timeout", "x"},
       {},
       "--tsa-timeout wants a whole number of seconds from 1 to 600, got 'x'"},
      {{"--tsa-export", "token.der", "root.txt"},
       {{"QEB_PACK_TSA_TIMEOUT", "601"}},
       "QEB_PACK_TSA_TIMEOUT wants a whole number of seconds from 1 to 600, got '601'"},
      {{"missing.bin", "p", "id", "--tsa-ca-file", "nowhere.pem"},
       {},
       "--tsa-ca-file wants a readable file of PEM certificates, got 'nowhere.pem': No such file "
       "or directory (os error 2)"},
      {{"missing.bin", "p", "id", "--tsa-root", "content.bin"},
       {},
       "--tsa-root wants a readable file of PEM certificates, got 'content.bin': no PEM "
       "certificate in it"},
      {{"missing.bin", "p", "id"},
       {{"QEB_PACK_TSA_HEDGE_MS", "soon"}},
       "QEB_PACK_TSA_HEDGE_MS wants a delay in milliseconds from 1 to 60000, got 'soon'"},
      {{"--verify", "missing.json", "--tsa-root"},
       {},
       "--tsa-root wants a readable file of PEM certificates, got nothing",
       "qeb_pack_v5: warning: --tsa-root has no value\n"},
      {{"--verify", "missing.json"},
       {{"QEB_PACK_TSA_ROOT", "nowhere.pem"}},
       "QEB_PACK_TSA_ROOT wants a readable file of PEM certificates, got 'nowhere.pem': No such "
       "file or directory (os error 2)"},
      {{"--tsa-export", "token.der", "root.txt", "--tsa", "https://user:pw@localhost/tsr"},
       {},
       "--tsa wants an http:// or https:// URL without a user name or password, as packs record "
       "it"},
      {{"--tsa-benchmark", "3", "--tsa-retries", "x"},
       {},
       "--tsa-retries wants a whole number from 0 to 10, got 'x'"},
      {{"--tsa-benchmark"},
       {{"QEB_PACK_TSA", "localhost:8080"}},
       "QEB_PACK_TSA wants " + url + ", got 'localhost:8080'"},
  };
  // Taken once before the loop, so a file added or removed by whichever row shows up in the single
  // comparison after it.
  const std::vector<std::string> before = entries(dir_.path());
  for (const Row& row : rows) {
    // A working TSA is set up first and the row's variables are applied after it, so they win. A
    // run that wrongly went on would reach this server and show up in its request log.
    ProcessOptions process = with_tsa_endpoint(first.endpoint());
    for (const auto& [name, value] : row.environment) process.environment[name] = value;
    const ProcessResult result = run(row.arguments, process);
    EXPECT_EQ(result.exit_status, 2) << row.diagnostic;
    EXPECT_EQ(result.standard_output, "") << row.diagnostic;
    EXPECT_EQ(result.standard_error, row.warning + "qeb_pack_v5: " + row.diagnostic + "\n");
  }
  EXPECT_EQ(entries(dir_.path()), before);
  EXPECT_TRUE(first.requests().empty());

  // Too few arguments is still the grammar's error, answered with the usage line alone.
  const ProcessResult usage = run({"--tsa", first.endpoint()});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_EQ(usage.standard_error, kUsage);

  // With --no-tsa the time-stamping options are not read at all.
  const ProcessResult no_tsa = run({"content.bin", "p", "plain", "--no-tsa", "--tsa", "ftp://x"});
  EXPECT_EQ(no_tsa.exit_status, 0) << no_tsa.standard_error;
  EXPECT_EQ(no_tsa.standard_error, "");
}

// Choosing nothing (and variables set but empty) changes nothing: one request to the build-time
// TSA, no retry after a transient failure, and the same lines as always, without a URL. The tests
// send every request that is not to a loopback address to a closed loopback port (run_in), so the
// build-time endpoint is never reached: its connection is refused at once.
TEST_F(TsaChoice, NothingChosenMakesExactlyOneRequest) {
  ProcessOptions empty_variables;
  for (const char* name : kTsaVariables) empty_variables.environment[name] = "";
  // The first pass leaves the variables alone and the second sets each one to an empty string;
  // both must behave alike.
  for (const ProcessOptions& process : {ProcessOptions{}, empty_variables}) {
    std::filesystem::remove(dir_ / "failed_v5_pack.json");  // sealed anew each time
    // Uses run() because seal() would add --tsa-ca-file and --tsa-root, and the run would then
    // have chosen something.
    const ProcessResult failed = run({"content.bin", "p", "failed", "--key", "key.json"}, process);
    ASSERT_EQ(failed.exit_status, 0) << failed.standard_error;
    std::smatch warning;
    // The match covers all of standard error, so one "sending" line means one attempt, and neither
    // line names a TSA. The loopback address in the reason shows that the request ended at the
    // closed local port.
    ASSERT_TRUE(
        std::regex_match(failed.standard_error, warning,
                         std::regex("\\[tsa\\] sending request \\(\\d+ bytes\\)\n"
                                    "\\[tsa\\] WARNING: (HTTP: [^\n]*127\\.0\\.0\\.1[^\n]*)\n")))
        << failed.standard_error;
    // The recorded reason has no URL in front, unlike the packs of runs that chose a TSA.
    EXPECT_EQ(pack_error(dir_ / "failed_v5_pack.json"), warning[1].str());
  }
}

TEST_F(TsaChoice, ExportTakesTheFirstTsaThatAnswers) {
  const RefusingPort down;
  LoopbackTsa& second = start_second();
  const ProcessResult result = run({"--tsa-export", "token.der", "root.txt", "--tsa",
                                    down.endpoint(), "--tsa", second.endpoint(), "--tsa-retries",
                                    "0", "--tsa-ca-file", bundle(), "--tsa-root", second_root()});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  std::smatch out;
  // The captured root is handed to openssl below as the digest, which ties the printed value to
  // the token in the file.
  ASSERT_TRUE(std::regex_match(result.standard_output, out,
                               std::regex("TSA_EXPORT=PASS\nprovider=localhost\n"
                                          "root=([0-9a-f]{64})\ntoken_bytes=\\d+\ngen_time=" +
                                          kTime + "\n")))
      << result.standard_output;
  EXPECT_NE(result.standard_error.find("[tsa] WARNING: " + down.endpoint() + ": HTTP: "),
            std::string::npos);
  const ProcessResult checked =
      openssl(dir_.path(), {"ts", "-verify", "-token_in", "-in", "token.der", "-digest",
                            out[1].str(), "-CAfile", second_root()});
  EXPECT_EQ(checked.exit_status, 0) << checked.standard_output << checked.standard_error;
}

// Several TSAs: one report each, in the order given and exactly as the report of one, then the
// comparison by p95; PASS only when every TSA passes. One chosen TSA prints its report alone.
TEST_F(TsaChoice, BenchmarkReportsEachTsaAndComparesThem) {
  LoopbackTsa& first = start_first();
  LoopbackTsa& second = start_second();
  const RefusingPort down;
  const std::vector<std::string> trust = {"--tsa-ca-file", bundle(),     "--tsa-root",
                                          kFirstRoot,      "--tsa-root", second_root()};
  const auto benchmark = [&](std::vector<std::string> tsas) {
    std::vector<std::string> arguments = {"--tsa-benchmark", "3"};
    arguments.insert(arguments.end(), tsas.begin(), tsas.end());
    arguments.insert(arguments.end(), trust.begin(), trust.end());
    // Each benchmark run gets a temporary directory of its own, removed when the lambda returns.
    TempDir scratch;
    ProcessOptions process;
    process.environment["TMPDIR"] = scratch.path().string();
    return run(arguments, process);
  };
  // These fields change from run to run, so they are masked before the text is compared with the
  // golden report; everything else must match exactly.
  std::set<std::string> fields = testing::kElapsedTimes;
  fields.insert(testing::kTokenValues.begin(), testing::kTokenValues.end());
  const auto report_of = [](const LoopbackTsa& tsa) {
    return testing::golden_report("report_3_runs.txt",
                                  {{"provider", "localhost"}, {"endpoint", tsa.endpoint()}});
  };
  // Marks where the reports end and the table begins. Its leading newline belongs to the table, so
  // the text before it is exactly the reports.
  const std::string comparison_rule = "\n" + std::string(60, '=') + "\n TSA COMPARISON";

  // The second server is named first on purpose, so that the order of the reports can only come
  // from the command line.
  const ProcessResult both =
      benchmark({"--tsa", second.endpoint(), "--tsa", first.endpoint(), "--tsa-retries", "5"});
  EXPECT_EQ(both.exit_status, 0) << both.standard_output << both.standard_error;
  const std::size_t table = both.standard_output.find(comparison_rule);
  ASSERT_NE(table, std::string::npos) << both.standard_output;
  const testing::MaskedReport masked =
      testing::mask_report(both.standard_output.substr(0, table), fields);
  EXPECT_EQ(masked.text, report_of(second) + report_of(first));
  const std::string row = " +\\d+\\.\\d{3} +\\d+\\.\\d{3} +\\d+\\.\\d{3} +0/3  PASS     ";
  // The rows accept either endpoint, because the ranking depends on measured times and can fall
  // either way between two local servers.
  EXPECT_TRUE(std::regex_match(
      both.standard_output.substr(table),
      std::regex("\n={60}\n TSA COMPARISON \\(by request_p95_ms\\)\n={60}\n\n"
                 "rank  request_avg_ms  request_p50_ms  request_p95_ms  request_fail  verdict  "
                 "endpoint\n"
                 "1   " +
                 row + "https://localhost:\\d+/tsr\n" + "2   " + row +
                 "https://localhost:\\d+/tsr\n" +
                 "\n={60}\n\nRFC3161_BINDING_V5_3_ALL_TSAS=PASS\n")))
      << both.standard_output.substr(table);
  // One request per run, whatever retries were allowed.
  EXPECT_EQ(first.requests().size(), 3u);
  EXPECT_EQ(second.requests().size(), 3u);

  const ProcessResult one_down = benchmark({"--tsa", down.endpoint(), "--tsa", first.endpoint()});
  EXPECT_EQ(one_down.exit_status, 1);
  // When the table is absent, find gives npos and substr would throw. Taking the smaller of the
  // two positions gives an empty tail, and the expectations below then fail with a message.
  const std::string tail = one_down.standard_output.substr(
      std::min(one_down.standard_output.size(), one_down.standard_output.find(comparison_rule)));
  // The TSA that is down has times of 0.000, which would sort first by p95; it must still be
  // ranked below the one that answered.
  EXPECT_TRUE(std::regex_search(tail, std::regex("\n1  " + row + quoted(first.endpoint()) +
                                                 "\n2 +0\\.000 +0\\.000 +0\\.000 "
                                                 "+3/3  FAIL     " +
                                                 quoted(down.endpoint()) + "\n")))
      << tail;
  EXPECT_NE(tail.find("\nRFC3161_BINDING_V5_3_ALL_TSAS=FAIL\n"), std::string::npos);
  // Both searches must stop at the same place, so the first verdict printed is the FAIL of the TSA
  // named first. The combined verdict does not match, since "_ALL_TSAS" stands before its equals
  // sign.
  EXPECT_EQ(one_down.standard_output.find("RFC3161_BINDING_V5_3=FAIL\n"),
            one_down.standard_output.find("RFC3161_BINDING_V5_3="));

  const ProcessResult alone = benchmark({"--tsa", second.endpoint()});
  EXPECT_EQ(alone.exit_status, 0) << alone.standard_error;
  // The whole output is compared, so a comparison table after a single report would fail the test.
  EXPECT_EQ(testing::mask_report(alone.standard_output, fields).text, report_of(second));
}

}  // namespace
}  // namespace qeb::e2e
