// The time-stamping options and their environment variables: what each chooses, which wins, and
// the one-line diagnostic for every kind of wrong value.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "driver/mode_grammars.hpp"
#include "driver/tsa_choice.hpp"
#include "support/loopback_tsa.hpp"
#include "support/temp_dir.hpp"
#include "tsa/tsa_url.hpp"

namespace qeb {
namespace {

using std::chrono::milliseconds;

// The label differs on purpose from the URL's host, tsa.build.example, so a test can tell a
// provider taken from the settings from one derived from the URL.
Settings build_time() {
  Settings settings;
  settings.tsa_endpoint = "https://tsa.build.example/tsr";
  settings.tsa_provider = "build-label";
  return settings;
}

// A real PEM certificate, a file that holds none, and a directory.
class TsaOptionsTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test and calls this before the body, so tests share no
  // files.
  void SetUp() override {
    std::filesystem::copy_file(testing::source_dir() / "trust" / "freetsa-root.pem", root_);
    // Same bytes under a second path. Both pass as trust roots, and since the tests compare paths,
    // order and selection stay visible although the certificates are identical.
    testing::write_file(other_root_, testing::read_file(root_));
    // Readable but without a certificate, which separates the "no PEM certificate in it"
    // diagnostic from the ones that carry an operating system error.
    testing::write_file(not_pem_, "just text\n");
    std::filesystem::create_directories(directory_);
  }

  // The options after a sealing command line, or after "--verify p.json" for the trust roots.
  Result<TsaOptions> read(std::vector<std::string> options,
                          const std::map<std::string, std::string>& environment = {},
                          TsaOptionScope scope = TsaOptionScope::kExchange) {
    // The scope decides three things that must agree: this command line, the grammar it is parsed
    // with, and what read_tsa_options looks at.
    ArgumentList arguments = scope == TsaOptionScope::kExchange
                                 ? ArgumentList{"qeb_pack_v5", "content.bin", "profile", "id"}
                                 : ArgumentList{"qeb_pack_v5", "--verify", "p.json"};
    // The options go last, so an option at the end of a test's list is also the last argument.
    // That is how a row such as {"--tsa"} produces "got nothing".
    arguments.insert(arguments.end(), options.begin(), options.end());
    // Stands in for the process environment, so variables set on the developer's machine do not
    // reach the parser through it. The map is captured by value, which keeps the lookup usable
    // even when the caller passed a temporary.
    const EnvironmentLookup lookup = [environment](const char* name) -> std::optional<std::string> {
      const auto found = environment.find(name);
      // An absent variable gives nullopt and a variable set to nothing gives an empty string.
      // Tests rely on being able to supply either.
      if (found == environment.end()) return std::nullopt;
      return found->second;
    };
    const ModeGrammar& grammar =
        scope == TsaOptionScope::kExchange ? seal_grammar() : verify_grammar();
    const auto command = parse_command_line(arguments, grammar, every_mode_grammar(), lookup);
    // A parser error is passed on unchanged, so a test sees one error string whether the command
    // line or the option reader refused the value.
    if (!command) return fail(command.error());
    return read_tsa_options(*command, build_time(), scope);
  }

  // Must stay above the paths: members are initialised in declaration order, and each path below
  // is built from this one.
  testing::TempDir dir_;
  std::filesystem::path root_ = dir_ / "root.pem";
  std::filesystem::path other_root_ = dir_ / "other-root.pem";
  std::filesystem::path not_pem_ = dir_ / "notes.txt";
  std::filesystem::path directory_ = dir_ / "folder";
};

TEST_F(TsaOptionsTest, NothingChosenIsTheBuildTimeExchange) {
  const auto options = read({});
  ASSERT_TRUE(options) << options.error();
  ASSERT_EQ(options->plan.endpoints.size(), 1u);
  EXPECT_EQ(options->plan.endpoints[0].url, "https://tsa.build.example/tsr");
  EXPECT_EQ(options->plan.endpoints[0].provider, "build-label");
  EXPECT_FALSE(options->plan.labelled);
  EXPECT_EQ(options->plan.retries, 0u);
  // The hedge is optional, so "no hedge" is an unset value and not a delay of zero, which the
  // options refuse anyway.
  EXPECT_FALSE(options->plan.hedge);
  EXPECT_EQ(options->plan.tls_ca_file, "");
  EXPECT_FALSE(options->trust_roots);
}

TEST_F(TsaOptionsTest, ChosenTsasInOrderWithTheirProviders) {
  // The middle URL equals the build-time endpoint exactly. It must keep its configured label while
  // its neighbours take theirs from the host, and the brackets of the IPv6 literal are dropped
  // from the provider.
  const auto options = read({"--tsa", "https://one.example/tsr", "--tsa",
                             "https://tsa.build.example/tsr", "--tsa", "http://[::1]:8318/x"});
  ASSERT_TRUE(options) << options.error();
  const std::vector<TsaEndpoint>& endpoints = options->plan.endpoints;
  ASSERT_EQ(endpoints.size(), 3u);
  EXPECT_EQ(endpoints[0].url, "https://one.example/tsr");
  EXPECT_EQ(endpoints[0].provider, "one.example");
  EXPECT_EQ(endpoints[1].provider, "build-label");  // the build-time endpoint keeps its label
  EXPECT_EQ(endpoints[2].provider, "::1");
  EXPECT_TRUE(options->plan.labelled);
  // Choosing a TSA changes the default: two retries here, where no --tsa-retries was given,
  // against none for the untouched build-time exchange.
  EXPECT_EQ(options->plan.retries, 2u);
}

TEST_F(TsaOptionsTest, ProviderIsTheHostName) {
  // The URL, its provider, and libcurl's normal form of it, which the endpoint holds.
  const std::tuple<const char*, const char*, const char*> rows[] = {
      {"https://TSA.Example.ORG:8443/tsr?a=b", "tsa.example.org",
       "https://TSA.Example.ORG:8443/tsr?a=b"},
      {"http://127.0.0.1:1/tsr", "127.0.0.1", "http://127.0.0.1:1/tsr"},
      {"https://h", "h", "https://h/"},
      {"https://h#", "h", "https://h/"},
      {"https://[2001:db8::7]/tsr", "2001:db8::7", "https://[2001:db8::7]/tsr"},
  };
  // The rows show that the provider is lower-cased while the URL keeps the case as typed, that
  // port and query stay out of the provider, and that an empty path becomes "/" and an empty
  // fragment disappears.
  for (const auto& [url, provider, normal_form] : rows) {
    const auto endpoint = tsa_endpoint_for(url, build_time());
    // ASSERT leaves the whole test at the first refused URL, since the endpoint is dereferenced
    // next. The EXPECT checks let the remaining rows run.
    ASSERT_TRUE(endpoint) << url << ": " << endpoint.error();
    EXPECT_EQ(endpoint->provider, provider) << url;
    EXPECT_EQ(endpoint->url, normal_form);
  }
}

TEST_F(TsaOptionsTest, EveryExchangeSettingIsTaken) {
  const auto options =
      read({"--tsa-retries", "7", "--tsa-hedge", "250", "--tsa-ca-file", root_.string(),
            "--tsa-root", root_.string(), "--tsa-root", other_root_.string()});
  ASSERT_TRUE(options) << options.error();
  EXPECT_FALSE(options->plan.labelled);  // still the build-time TSA
  EXPECT_EQ(options->plan.retries, 7u);
  EXPECT_EQ(options->plan.hedge, milliseconds(250));
  EXPECT_EQ(options->plan.tls_ca_file, root_.string());
  ASSERT_TRUE(options->trust_roots);
  // Repeated --tsa-root options accumulate in command line order, unlike the single-valued
  // options.
  EXPECT_EQ(options->trust_roots->files, (std::vector<std::filesystem::path>{root_, other_root_}));
}

// Of a single-valued option the first occurrence counts, as for every option of the program.
TEST_F(TsaOptionsTest, FirstOccurrenceOfASingleValuedOptionCounts) {
  // Both later occurrences would fail on their own: 99 is above the limit of 10 and the last has
  // no value. Success shows they are not checked once the first has been taken.
  const auto options =
      read({"--tsa-retries", "3", "--tsa-retries", "99", "--tsa", "https://a/t", "--tsa-retries"});
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->plan.retries, 3u);
}

// Environment variables of the same meaning: used when the option is absent, overridden by it,
// and ignored when empty. A wrong variable that an option overrides is never read.
TEST_F(TsaOptionsTest, VariablesAndTheirPrecedence) {
  // The URL list is split at any run of spaces, tabs or newlines, and the root list at colons.
  // Empty pieces are dropped, so the leading, doubled and trailing colons still yield just two
  // paths.
  const std::map<std::string, std::string> environment = {
      {"QEB_PACK_TSA", "  https://env-one.example/tsr\thttp://env-two.example/tsr\n"},
      {"QEB_PACK_TSA_CA_FILE", other_root_.string()},
      {"QEB_PACK_TSA_ROOT", ":" + root_.string() + "::" + other_root_.string() + ":"},
      {"QEB_PACK_TSA_RETRIES", "4"},
      {"QEB_PACK_TSA_HEDGE_MS", "900"},
  };
  const auto from_environment = read({}, environment);
  ASSERT_TRUE(from_environment) << from_environment.error();
  ASSERT_EQ(from_environment->plan.endpoints.size(), 2u);
  EXPECT_EQ(from_environment->plan.endpoints[1].url, "http://env-two.example/tsr");
  EXPECT_TRUE(from_environment->plan.labelled);
  EXPECT_EQ(from_environment->plan.retries, 4u);
  EXPECT_EQ(from_environment->plan.hedge, milliseconds(900));
  EXPECT_EQ(from_environment->plan.tls_ca_file, other_root_.string());
  EXPECT_EQ(from_environment->trust_roots->files,
            (std::vector<std::filesystem::path>{root_, other_root_}));

  // An option replaces the variable's whole list instead of adding to it: one --tsa leaves one
  // endpoint out of the variable's two, and one --tsa-root leaves one file.
  const auto overridden =
      read({"--tsa", "https://option.example/tsr", "--tsa-ca-file", root_.string(), "--tsa-root",
            other_root_.string(), "--tsa-retries", "0", "--tsa-hedge", "5"},
           environment);
  ASSERT_TRUE(overridden) << overridden.error();
  ASSERT_EQ(overridden->plan.endpoints.size(), 1u);
  EXPECT_EQ(overridden->plan.endpoints[0].url, "https://option.example/tsr");
  // An explicit zero has to count as given. Treating it as "not set" would yield 4 from the
  // variable, or 2 from the default for chosen TSAs.
  EXPECT_EQ(overridden->plan.retries, 0u);
  EXPECT_EQ(overridden->plan.hedge, milliseconds(5));
  EXPECT_EQ(overridden->plan.tls_ca_file, root_.string());
  EXPECT_EQ(overridden->trust_roots->files, std::vector<std::filesystem::path>{other_root_});

  const auto wrong_but_overridden =
      read({"--tsa-retries", "1"}, {{"QEB_PACK_TSA_RETRIES", "lots"}});
  ASSERT_TRUE(wrong_but_overridden) << wrong_but_overridden.error();
  EXPECT_EQ(wrong_but_overridden->plan.retries, 1u);

  // Lists made of separators alone count as empty too, so " \t" and "::" behave like unset
  // variables. This leniency is for variables: the option --tsa-retries with an empty value is an
  // error.
  const auto empty = read({}, {{"QEB_PACK_TSA", " \t"},
                               {"QEB_PACK_TSA_RETRIES", ""},
                               {"QEB_PACK_TSA_HEDGE_MS", ""},
                               {"QEB_PACK_TSA_CA_FILE", ""},
                               {"QEB_PACK_TSA_ROOT", "::"}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->plan.labelled);
  EXPECT_EQ(empty->plan.retries, 0u);
  EXPECT_FALSE(empty->plan.hedge);
  EXPECT_EQ(empty->plan.tls_ca_file, "");
  EXPECT_FALSE(empty->trust_roots);
}

// --verify reads only the trust anchors: the exchange's options, right or wrong, are not its
// business.
TEST_F(TsaOptionsTest, VerificationReadsOnlyTheTrustRoots) {
  // Each of the three exchange values here is one that an exchange would refuse, so success shows
  // that none of them was examined.
  const auto options =
      read({"--tsa", "ftp://x", "--tsa-retries", "many", "--tsa-root", root_.string()},
           {{"QEB_PACK_TSA_HEDGE_MS", "0"}}, TsaOptionScope::kTrustRoots);
  ASSERT_TRUE(options) << options.error();
  EXPECT_EQ(options->trust_roots->files, std::vector<std::filesystem::path>{root_});
  // Even though --tsa was given, the plan stays unlabelled, as the choice was not read.
  EXPECT_FALSE(options->plan.labelled);
  // The narrower scope does not relax the check on the roots themselves: a file without a
  // certificate is still refused.
  const auto wrong_root = read({"--tsa-root", not_pem_.string()}, {}, TsaOptionScope::kTrustRoots);
  ASSERT_FALSE(wrong_root);
}

// --tsa-timeout and its variable: a whole number of seconds from 1 to 600; without either the
// attempts keep the build-time limits.
TEST_F(TsaOptionsTest, TimeoutValues) {
  struct Row {
    std::vector<std::string> options;
    std::map<std::string, std::string> environment;
    std::optional<std::chrono::seconds> timeout;
  };
  using std::chrono::seconds;
  // Leading zeros are plain decimal, so "007" is seven seconds. The rows with "x" and "nonsense"
  // pass because an earlier occurrence, or the option, settles the value before the wrong one is
  // looked at.
  const std::vector<Row> rows = {
      {{}, {}, std::nullopt},
      {{}, {{"QEB_PACK_TSA_TIMEOUT", ""}}, std::nullopt},
      {{"--tsa-timeout", "1"}, {}, seconds(1)},
      {{"--tsa-timeout", "600"}, {}, seconds(600)},
      {{"--tsa-timeout", "007"}, {}, seconds(7)},
      {{"--tsa-timeout", "30", "--tsa-timeout", "x"}, {}, seconds(30)},
      {{}, {{"QEB_PACK_TSA_TIMEOUT", "45"}}, seconds(45)},
      {{"--tsa-timeout", "2"}, {{"QEB_PACK_TSA_TIMEOUT", "nonsense"}}, seconds(2)},
  };
  for (const Row& row : rows) {
    const auto options = read(row.options, row.environment);
    ASSERT_TRUE(options) << options.error();
    // Compares optionals, so the nullopt rows demand that no timeout is set at all, which is what
    // makes attempt_limits keep the build-time values.
    EXPECT_EQ(options->plan.attempt_timeout, row.timeout)
        << (row.options.empty() ? "" : row.options.back());
  }
  // --verify has no exchange, so it never reads the variable.
  const auto verification = read({}, {{"QEB_PACK_TSA_TIMEOUT", "0"}}, TsaOptionScope::kTrustRoots);
  ASSERT_TRUE(verification) << verification.error();
}

// The limits of one attempt: the whole attempt within the timeout, connection and stall each the
// smaller of their build-time value and the timeout; the whole exchange lengthened only when one
// attempt may take longer than the build-time attempt limit.
TEST(AttemptLimits, FollowTheTimeout) {
  const HttpLimits defaults;
  struct Row {
    std::optional<std::chrono::seconds> timeout;
    // Expected milliseconds for one connection, one stall, one whole attempt and the whole
    // exchange, in that order.
    long connect_ms, stall_ms, total_ms, exchange_ms;
  };
  using std::chrono::seconds;
  // The nullopt row spells out the build-time limits. Ten seconds caps connection and stall at
  // min(30000, 10000) = 10000. At 120 seconds the attempt just equals its old limit, so the
  // exchange stays at 180000. At 121 it grows by the excess, 180000 + (121000 - 120000) = 181000,
  // and at 600 by 480000 to 660000.
  const std::vector<Row> rows = {
      {std::nullopt, 30'000, 30'000, 120'000, 180'000},
      {seconds(1), 1'000, 1'000, 1'000, 180'000},
      {seconds(10), 10'000, 10'000, 10'000, 180'000},
      {seconds(30), 30'000, 30'000, 30'000, 180'000},
      {seconds(120), 30'000, 30'000, 120'000, 180'000},
      {seconds(121), 30'000, 30'000, 121'000, 181'000},
      {seconds(600), 30'000, 30'000, 600'000, 660'000},
  };
  for (const Row& row : rows) {
    // A plan with nothing but the timeout set, so no endpoint, retry or hedge chosen by a test
    // enters the expected bounds.
    TsaPlan plan;
    plan.attempt_timeout = row.timeout;
    const HttpLimits limits = attempt_limits(plan, defaults);
    const std::string label = row.timeout ? std::to_string(row.timeout->count()) : "none";
    EXPECT_EQ(limits.connect_timeout_ms, row.connect_ms) << label;
    EXPECT_EQ(limits.stall_timeout_ms, row.stall_ms) << label;
    EXPECT_EQ(limits.total_timeout_ms, row.total_ms) << label;
    // The timeout must leave the minimum transfer rate and the body size limit alone, as neither
    // is a duration.
    EXPECT_EQ(limits.stall_min_bytes_per_second, defaults.stall_min_bytes_per_second) << label;
    EXPECT_EQ(limits.max_body_bytes, defaults.max_body_bytes) << label;
    // Given the build-time limits and not the adjusted ones, because the lengthening is the
    // difference between the timeout and the original attempt limit.
    EXPECT_EQ(exchange_bound_ms(plan, defaults), row.exchange_ms) << label;
  }
}

TEST_F(TsaOptionsTest, WrongValuesNameTheOptionAndWhatItWants) {
  // These phrases are shared by an option and its variable. The name in front of "wants" is what
  // differs, so it tells the user which of the two to correct.
  const std::string url = "an http:// or https:// URL with a host name";
  const std::string pem = "a readable file of PEM certificates";
  // Both ends are allowed. The table tries 11 and -1, the nearest values outside, and also signs,
  // fractions and empty text.
  const std::string count = "a whole number from 0 to 10";
  const std::string delay = "a delay in milliseconds from 1 to 60000";
  const std::string seconds = "a whole number of seconds from 1 to 600";
  struct Row {
    std::vector<std::string> options;
    std::map<std::string, std::string> environment;
    std::string diagnostic;
  };
  const std::vector<Row> rows = {
      {{"--tsa"}, {}, "--tsa wants " + url + ", got nothing"},
      {{"--tsa", "https://a/tsr", "--tsa"}, {}, "--tsa wants " + url + ", got nothing"},
      {{"--tsa", "ftp://a/tsr"}, {}, "--tsa wants " + url + ", got 'ftp://a/tsr'"},
      {{"--tsa", "HTTPS://a/tsr"}, {}, "--tsa wants " + url + ", got 'HTTPS://a/tsr'"},
      {{"--tsa", "https:///tsr"}, {}, "--tsa wants " + url + ", got 'https:///tsr'"},
      {{"--tsa", "https://a:99999/tsr"}, {}, "--tsa wants " + url + ", got 'https://a:99999/tsr'"},
      {{"--tsa", "https://a:port/tsr"}, {}, "--tsa wants " + url + ", got 'https://a:port/tsr'"},
      {{"--tsa", "https://[::1/tsr"}, {}, "--tsa wants " + url + ", got 'https://[::1/tsr'"},
      {{"--tsa", ""}, {}, "--tsa wants " + url + ", got ''"},
      {{"--tsa", "https://a/t s"},
       {},
       "--tsa wants an http:// or https:// URL without spaces or control characters, got "
       "'https://a/t s'"},
      {{"--tsa", "https://user:secret@a/tsr"},
       {},
       "--tsa wants an http:// or https:// URL without a user name or password, as packs record "
       "it"},
      {{"--tsa-retries"}, {}, "--tsa-retries wants " + count + ", got nothing"},
      {{"--tsa-retries", "11"}, {}, "--tsa-retries wants " + count + ", got '11'"},
      {{"--tsa-retries", "-1"}, {}, "--tsa-retries wants " + count + ", got '-1'"},
      {{"--tsa-retries", "+1"}, {}, "--tsa-retries wants " + count + ", got '+1'"},
      {{"--tsa-retries", "2.5"}, {}, "--tsa-retries wants " + count + ", got '2.5'"},
      {{"--tsa-retries", ""}, {}, "--tsa-retries wants " + count + ", got ''"},
      {{"--tsa-retries", "1\x1b[2J"}, {}, "--tsa-retries wants " + count + ", got '1\\u001b[2J'"},
      {{"--tsa-hedge"}, {}, "--tsa-hedge wants " + delay + ", got nothing"},
      {{"--tsa-hedge", "0"}, {}, "--tsa-hedge wants " + delay + ", got '0'"},
      {{"--tsa-hedge", "60001"}, {}, "--tsa-hedge wants " + delay + ", got '60001'"},
      {{"--tsa-hedge", "99999999999"}, {}, "--tsa-hedge wants " + delay + ", got '99999999999'"},
      {{"--tsa-hedge", "1s"}, {}, "--tsa-hedge wants " + delay + ", got '1s'"},
      {{"--tsa-timeout"}, {}, "--tsa-timeout wants " + seconds + ", got nothing"},
      {{"--tsa-timeout", "0"}, {}, "--tsa-timeout wants " + seconds + ", got '0'"},
      {{"--tsa-timeout", "601"}, {}, "--tsa-timeout wants " + seconds + ", got '601'"},
      {{"--tsa-timeout", "-5"}, {}, "--tsa-timeout wants " + seconds + ", got '-5'"},
      {{"--tsa-timeout", "+5"}, {}, "--tsa-timeout wants " + seconds + ", got '+5'"},
      {{"--tsa-timeout", "1.5"}, {}, "--tsa-timeout wants " + seconds + ", got '1.5'"},
      {{"--tsa-timeout", "10s"}, {}, "--tsa-timeout wants " + seconds + ", got '10s'"},
      {{"--tsa-timeout", "x"}, {}, "--tsa-timeout wants " + seconds + ", got 'x'"},
      {{"--tsa-timeout", ""}, {}, "--tsa-timeout wants " + seconds + ", got ''"},
      {{"--tsa-timeout", "18446744073709551617"},
       {},
       "--tsa-timeout wants " + seconds + ", got '18446744073709551617'"},
      {{"--tsa-root"}, {}, "--tsa-root wants " + pem + ", got nothing"},
      {{"--tsa-root", "/no/such/root.pem"},
       {},
       "--tsa-root wants " + pem +
           ", got '/no/such/root.pem': No such file or directory (os error 2)"},
      {{"--tsa-root", not_pem_.string()},
       {},
       "--tsa-root wants " + pem + ", got '" + not_pem_.string() + "': no PEM certificate in it"},
      {{"--tsa-root", root_.string(), "--tsa-root", directory_.string()},
       {},
       "--tsa-root wants " + pem + ", got '" + directory_.string() +
           "': Is a directory (os error 21)"},
      {{"--tsa-ca-file"}, {}, "--tsa-ca-file wants " + pem + ", got nothing"},
      {{"--tsa-ca-file", not_pem_.string()},
       {},
       "--tsa-ca-file wants " + pem + ", got '" + not_pem_.string() +
           "': no PEM certificate in it"},
      {{},
       {{"QEB_PACK_TSA", "https://a/tsr ftp://b/tsr"}},
       "QEB_PACK_TSA wants " + url + ", got 'ftp://b/tsr'"},
      {{},
       {{"QEB_PACK_TSA", "https://me:pw@a/tsr"}},
       "QEB_PACK_TSA wants an http:// or https:// URL without a user name or password, as packs "
       "record it"},
      {{},
       {{"QEB_PACK_TSA_RETRIES", "many"}},
       "QEB_PACK_TSA_RETRIES wants " + count + ", got 'many'"},
      {{}, {{"QEB_PACK_TSA_HEDGE_MS", "0"}}, "QEB_PACK_TSA_HEDGE_MS wants " + delay + ", got '0'"},
      {{},
       {{"QEB_PACK_TSA_TIMEOUT", "ten"}},
       "QEB_PACK_TSA_TIMEOUT wants " + seconds + ", got 'ten'"},
      {{},
       {{"QEB_PACK_TSA_ROOT", root_.string() + ":/no/such.pem"}},
       "QEB_PACK_TSA_ROOT wants " + pem +
           ", got '/no/such.pem': No such file or directory (os error 2)"},
      {{},
       {{"QEB_PACK_TSA_CA_FILE", "/no/such.pem"}},
       "QEB_PACK_TSA_CA_FILE wants " + pem +
           ", got '/no/such.pem': No such file or directory (os error 2)"},
  };
  for (const Row& row : rows) {
    const auto options = read(row.options, row.environment);
    // The expected diagnostic identifies the row if its wrong value is accepted. The test then
    // stops, as there would be no error to compare.
    ASSERT_FALSE(options) << row.diagnostic;
    // The whole text is compared, so a change of wording, quoting or range in the program has to
    // be made here as well. The "os error" endings are the Linux messages for errno 2 and 21.
    EXPECT_EQ(options.error(), row.diagnostic);
    // "secret" is the password in one of the URL rows. Checking for it separately keeps it out of
    // the output even if someone later rewrites that row's expected text.
    EXPECT_EQ(options.error().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace qeb
