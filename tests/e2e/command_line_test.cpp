// How the program picks its mode from the argument list, seen from outside.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "e2e/e2e_support.hpp"

namespace qeb::e2e {
namespace {

using testing::read_file;
using testing::write_file;

struct UsageCase {
  const char* name;
  std::vector<std::string> arguments;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class UsageError : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageError, PrintsTheUsageLineOnlyAndTouchesNoFile) {
  TempDir directory;
  const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, GetParam().arguments);
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.standard_error, kUsage);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_TRUE(entries(directory.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ProgramCommandLine, UsageError,
    ::testing::Values(UsageCase{"NoArguments", {}}, UsageCase{"OneArgument", {"content.bin"}},
                      UsageCase{"KeygenAlone", {"--keygen"}},
                      UsageCase{"VerifyAlone", {"--verify"}},
                      UsageCase{"ExportAlone", {"--tsa-export"}},
                      UsageCase{"ExportWithOnePath", {"--tsa-export", "token.der"}},
                      UsageCase{"TwoPlainArguments", {"a", "b"}},
                      UsageCase{"KeygenInOtherCase", {"--KEYGEN"}},
                      UsageCase{"VerifyWithValueAttached", {"--verify=p.json"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramCommandLine, ArgumentThatIsNotUtf8StopsBeforeAnyMode) {
  const std::vector<std::vector<std::string>> cases = {
      {"c\xff.bin", "profile", "id", "--no-tsa"},
      {"--keygen", "key.json", "extra\xc3"},  // would otherwise write key.json
      {"\xed\xa0\x80"},                       // an encoded surrogate, even where usage would apply
  };
  for (const auto& arguments : cases) {
    TempDir directory;
    const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, arguments);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.standard_output, "");
    ASSERT_FALSE(result.standard_error.empty());
    EXPECT_EQ(result.standard_error.find('\n'), result.standard_error.size() - 1)
        << result.standard_error;
    EXPECT_TRUE(entries(directory.path()).empty());
  }
}

// Mode words count only in their exact spelling and only as the first argument.
TEST(ProgramCommandLine, ModeWordInOtherCaseIsAContentFileName) {
  TempDir directory;
  const ProcessResult result =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"--VERIFY", "p.json", "x", "--no-tsa"});
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_NE(result.standard_error.find("cannot read content: No such file or directory"),
            std::string::npos)
      << result.standard_error;
  EXPECT_TRUE(entries(directory.path()).empty());

  // With a content file of that name, it is sealed.
  write_file(directory / "--VERIFY", "sealed by name");
  const ProcessResult sealed =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"--VERIFY", "p.json", "x", "--no-tsa"});
  EXPECT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  EXPECT_EQ(read_json(directory / "x_v5_pack.json")["content_hash"]["digest"],
            python_sha256("sealed by name"));
}

TEST(ProgramCommandLine, ArgumentsAfterTheModesOwnAreIgnored) {
  TempDir directory;
  const ProcessResult keygen =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json", "extra", "--verify"});
  EXPECT_EQ(keygen.exit_status, 0) << keygen.standard_error;
  EXPECT_EQ(entries(directory.path()), std::vector<std::string>{"key.json"});

  write_file(directory / "content.bin", "data");
  const ProcessResult seal = run_in(directory.path(), QEB_TEST_PROGRAM,
                                    {"content.bin", "prof", "id", "--no-tsa", "x", "y", "z"});
  EXPECT_EQ(seal.exit_status, 0) << seal.standard_error;

  const ProcessResult verify =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"--verify", "id_v5_pack.json", "x", "y"});
  EXPECT_EQ(verify.exit_status, 0) << verify.standard_error;
  EXPECT_EQ(verify.standard_output.rfind("PACK VERIFIED\n", 0), 0u);
}

TEST(ProgramCommandLine, ParentOption) {
  struct Row {
    const char* name;
    std::vector<std::string> options;
    std::string parent;
  };
  const Row rows[] = {
      {"absent", {"--no-tsa"}, ""},
      {"last argument", {"--no-tsa", "--parent"}, ""},
      {"first occurrence wins", {"--parent", "P1", "--no-tsa", "--parent", "P2"}, "P1"},
      {"value looks like an option", {"--parent", "--no-tsa"}, "--no-tsa"},
      {"before the positional arguments' end", {"--no-tsa", "--no-tsa", "--parent", "p/1"}, "p/1"},
  };
  for (const Row& row : rows) {
    TempDir directory;
    write_file(directory / "c.bin", "content");
    std::vector<std::string> arguments = {"c.bin", "prof", "id"};
    arguments.insert(arguments.end(), row.options.begin(), row.options.end());
    const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, arguments);
    ASSERT_EQ(result.exit_status, 0) << row.name << ": " << result.standard_error;
    // "--no-tsa" took effect in every row: no progress or TSA warning lines; a "--parent" given
    // last is taken as absent and says so.
    EXPECT_EQ(result.standard_error, row.options.back() == "--parent"
                                         ? "qeb_pack_v5: warning: --parent has no value\n"
                                         : "")
        << row.name;
    const auto pack = read_json(directory / "id_v5_pack.json");
    EXPECT_EQ(pack["parent"], row.parent) << row.name;
    EXPECT_EQ(pack["tsa"], nlohmann::json({{"present", false}})) << row.name;
  }
}

TEST(ProgramCommandLine, OptionWordInAPositionalSlotIsBothValueAndOption) {
  TempDir directory;
  write_file(directory / "--no-tsa", "a file named like the flag");
  const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, {"--no-tsa", "p", "c"});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "");
  const auto pack = read_json(directory / "c_v5_pack.json");
  EXPECT_EQ(pack["content_hash"]["digest"], python_sha256("a file named like the flag"));
  EXPECT_EQ(pack["profile"], "p");
  EXPECT_EQ(pack["tsa"], nlohmann::json({{"present", false}}));
}

// Standard output that cannot take the results: a full device, or a pipe whose reader is gone.
// Either way the run ends with status 101 and one diagnostic, not by a signal.
TEST(ProgramCommandLine, ResultsThatCannotBeWrittenStopTheRun) {
  TempDir directory;
  write_file(directory / "c.bin", "content");
  ASSERT_EQ(
      run_in(directory.path(), QEB_TEST_PROGRAM, {"c.bin", "p", "id", "--no-tsa"}).exit_status, 0);
  // Python starts the program with its standard output on a pipe whose read end is closed; the
  // child's signal dispositions are the defaults (subprocess restores SIGPIPE).
  const std::string closed_pipe_runner =
      "import os, subprocess, sys\n"
      "r, w = os.pipe()\n"
      "os.close(r)\n"
      "p = subprocess.run(sys.argv[1:], stdout=w, stderr=subprocess.PIPE)\n"
      "sys.stderr.buffer.write(p.stderr)\n"
      "sys.exit(200 - p.returncode if p.returncode < 0 else p.returncode)\n";
  const std::vector<std::vector<std::string>> runs = {
      {"--verify", "id_v5_pack.json"},
      {"c.bin", "p", "other", "--no-tsa"},
      {"--keygen", "key.json"},
  };
  for (const auto& arguments : runs) {
    SCOPED_TRACE(arguments[0]);
    std::filesystem::remove(directory / "key.json");
    ProcessOptions full;
    full.shell_prefix = "exec >/dev/full";
    const ProcessResult to_full = run_in(directory.path(), QEB_TEST_PROGRAM, arguments, full);
    EXPECT_EQ(to_full.exit_status, 101);
    EXPECT_EQ(to_full.standard_error, "qeb_pack_v5: cannot write to standard output\n");

    std::filesystem::remove(directory / "key.json");
    std::filesystem::remove(directory / "other_v5_pack.json");  // no "replacing" line
    std::vector<std::string> python = {"python3", "-c", closed_pipe_runner, QEB_TEST_PROGRAM};
    python.insert(python.end(), arguments.begin(), arguments.end());
    const ProcessResult to_closed_pipe = testing::run_process(python, [&] {
      ProcessOptions options;
      options.working_directory = directory.path();
      return options;
    }());
    EXPECT_EQ(to_closed_pipe.exit_status, 101) << "200 - signal: killed by a signal";
    EXPECT_EQ(to_closed_pipe.standard_error, "qeb_pack_v5: cannot write to standard output\n");
  }
}

// The tests run the program as it ships, through its own options: it has no test seam that takes
// its endpoint from the environment, and does not even contain the old seam's variable name.
TEST(ProgramBuild, HasNoTestSeamForItsEndpoint) {
  EXPECT_EQ(testing::read_file(QEB_TEST_PROGRAM).find("QEB_TEST_TSA_ENDPOINT"), std::string::npos);
}

// Every option word the program's sources look for, as written in them ("--strict", ...).
std::set<std::string> option_words_in_sources() {
  std::set<std::string> words;
  const std::regex option("\"(--[a-z][a-z0-9-]*)\"");
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::string(QEB_TEST_SOURCE_DIR) + "/src")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string text = read_file(entry.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it) {
      words.insert((*it)[1]);
    }
  }
  return words;
}

TEST(ProgramCommandLine, HelpNamesEveryModeAndOption) {
  TempDir directory;
  const ProcessResult help = run_in(directory.path(), QEB_TEST_PROGRAM, {"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.standard_error, "");
  const std::set<std::string> words = option_words_in_sources();
  ASSERT_GT(words.size(), 10u);
  for (const std::string& word : words) {
    if (word == "--help") continue;  // the help's own name is in its usage line
    EXPECT_NE(help.standard_output.find(word), std::string::npos) << word << " is not in --help";
  }
  EXPECT_TRUE(entries(directory.path()).empty());
}

TEST(ProgramCommandLine, VersionAndHelpOnlyAlone) {
  TempDir directory;
  const ProcessResult version = run_in(directory.path(), QEB_TEST_PROGRAM, {"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.standard_output, std::string("qeb_pack_v5 ") + QEB_TEST_PROJECT_VERSION + "\n");
  EXPECT_EQ(version.standard_error, "");
  // With more arguments the words mean what they meant before: a content file of that name.
  const ProcessResult sealed = run_in(directory.path(), QEB_TEST_PROGRAM, {"--help", "p", "id"});
  EXPECT_EQ(sealed.exit_status, 101);
  EXPECT_NE(sealed.standard_error.find("cannot read content"), std::string::npos);
  // The bare usage line for wrong arguments stays as it was.
  const ProcessResult usage = run_in(directory.path(), QEB_TEST_PROGRAM, {"--version", "x"});
  EXPECT_EQ(usage.exit_status, 2);
  EXPECT_EQ(usage.standard_error, kUsage);
}

const std::string kUnknown = "qeb_pack_v5: warning: ignoring unknown option ";

// A typo of an option in an original mode is reported on one warning line before anything else;
// otherwise the run is what it was: the same standard output, status and files as without it.
TEST(ProgramCommandLine, TyposOfTheOriginalModesAreReportedAndOtherwiseIgnored) {
  TempDir directory;
  write_file(directory / "c.bin", "content");
  ASSERT_EQ(
      run_in(directory.path(), QEB_TEST_PROGRAM, {"c.bin", "p", "sealed", "--no-tsa"}).exit_status,
      0);
  struct Row {
    std::vector<std::string> arguments;
    std::vector<std::string> without_typo;
    std::string warnings;
  };
  const Row rows[] = {
      {{"--verify", "sealed_v5_pack.json", "--stirct"},
       {"--verify", "sealed_v5_pack.json"},
       kUnknown + "--stirct (did you mean --strict?)\n"},
      {{"--verify", "sealed_v5_pack.json", "--strict=yes", "--Json"},
       {"--verify", "sealed_v5_pack.json"},
       kUnknown + "--strict=yes (did you mean --strict?)\n" + kUnknown +
           "--Json (did you mean --json?)\n"},
      {{"--verify", "sealed_v5_pack.json", "--trusted-key"},
       {"--verify", "sealed_v5_pack.json"},
       "qeb_pack_v5: warning: --trusted-key has no value\n"},
      // An option of another mode is ignored without a word, as it always was.
      {{"--verify", "sealed_v5_pack.json", "--no-tsa"}, {"--verify", "sealed_v5_pack.json"}, ""},
      // A word read as a value is not looked at.
      {{"--verify", "sealed_v5_pack.json", "--content", "--stirct"},
       {"--verify", "sealed_v5_pack.json", "--content", "--stirct"},
       ""},
  };
  for (const Row& row : rows) {
    const ProcessResult typo = run_in(directory.path(), QEB_TEST_PROGRAM, row.arguments);
    const ProcessResult plain = run_in(directory.path(), QEB_TEST_PROGRAM, row.without_typo);
    EXPECT_EQ(typo.standard_error, row.warnings + plain.standard_error) << row.arguments.back();
    EXPECT_EQ(typo.standard_output, plain.standard_output) << row.arguments.back();
    EXPECT_EQ(typo.exit_status, plain.exit_status) << row.arguments.back();
  }
}

TEST(ProgramCommandLine, TyposWhenSealingAndMakingKeys) {
  TempDir directory;
  write_file(directory / "c.bin", "content");
  ASSERT_EQ(run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);

  // "--kye": the pack is signed by a one-time key, not by key.json, as before; now it is said.
  const ProcessResult kye = run_in(directory.path(), QEB_TEST_PROGRAM,
                                   {"c.bin", "p", "kye", "--no-tsa", "--kye", "key.json"});
  EXPECT_EQ(kye.exit_status, 0) << kye.standard_error;
  EXPECT_EQ(kye.standard_error, kUnknown + "--kye (did you mean --key?)\n");
  const ProcessResult verified =
      run_in(directory.path(), QEB_TEST_PROGRAM,
             {"--verify", "kye_v5_pack.json", "--trusted-key",
              read_json(directory / "key.json")["public"].get<std::string>()});
  EXPECT_NE(verified.standard_output.find("issuer_trusted:  false"), std::string::npos)
      << verified.standard_output;

  // "--no-tas" and "--NO-TSA" do not stop the exchange (here with a TSA that refuses at once).
  for (const std::string typo : {"--no-tas", "--NO-TSA"}) {
    const ProcessResult sealed = run_in(
        directory.path(), QEB_TEST_PROGRAM,
        {"c.bin", "p", "notsa", typo, "--tsa", "https://127.0.0.1:1/tsr", "--tsa-retries", "0"});
    EXPECT_EQ(sealed.exit_status, 0) << sealed.standard_error;
    EXPECT_TRUE(
        sealed.standard_error.starts_with(kUnknown + typo + " (did you mean --no-tsa?)\n[tsa] "))
        << sealed.standard_error;
    EXPECT_EQ(read_json(directory / "notsa_v5_pack.json")["tsa"]["present"], false);
    std::filesystem::remove(directory / "notsa_v5_pack.json");
  }

  const ProcessResult keygen =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "new.json", "--froce"});
  EXPECT_EQ(keygen.exit_status, 0) << keygen.standard_error;
  EXPECT_EQ(keygen.standard_error, kUnknown + "--froce (did you mean --force?)\n");
  EXPECT_TRUE(std::filesystem::exists(directory / "new.json"));
}

// --tsa-benchmark reads its count right after the mode word only; a count elsewhere keeps the
// default of 10 runs, and a warning line says so.
TEST(ProgramCommandLine, BenchmarkCountAfterAnOptionIsNotTheCount) {
  TempDir directory;
  const ProcessResult result =
      run_in(directory.path(), QEB_TEST_PROGRAM,
             {"--tsa-benchmark", "--tsa", "https://127.0.0.1:1/tsr", "--tsa-retries", "0", "3"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_TRUE(result.standard_error.starts_with(
      "qeb_pack_v5: warning: 3 was not read as the number of runs, which goes right after "
      "--tsa-benchmark; running 10\n"))
      << result.standard_error;
  EXPECT_NE(result.standard_output.find("run  10/10 "), std::string::npos);
}

// A key file path that is one of the mode's own option words was meant as the option: a usage
// error with nothing written, not a key file named "--encrypt".
TEST(ProgramCommandLine, KeygenPathThatIsAnOptionWordIsAUsageError) {
  const std::string usage =
      "Usage: qeb_pack_v5 --keygen <keyfile> [--force] [--encrypt] [--passphrase-file <f>]\n";
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--keygen", "--encrypt", "ek.json"},
           {"--keygen", "--force", "k.json"},
           {"--keygen", "--passphrase-file", "p.txt", "k.json"}}) {
    TempDir directory;
    const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, arguments);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "qeb_pack_v5: --keygen needs <keyfile> right after it, got "
              "the option " +
                  arguments[1] + "\n" + usage);
    EXPECT_TRUE(entries(directory.path()).empty());
  }
}

// The key modes read their command line in the strict form: their own usage line under the
// problem, status 2, the key file untouched.
TEST(ProgramCommandLine, KeyModesRefuseWhatTheyDoNotKnow) {
  TempDir directory;
  ASSERT_EQ(run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
  const std::string key = read_file(directory / "key.json");
  const std::string encrypt_usage =
      "Usage: qeb_pack_v5 --key-encrypt <keyfile> [--passphrase-file <f>]\n";
  const std::string decrypt_usage =
      "Usage: qeb_pack_v5 --key-decrypt <keyfile> [--passphrase-file <f>]\n";
  struct Row {
    std::vector<std::string> arguments;
    std::string error;
  };
  const Row rows[] = {
      {{"--key-encrypt"}, "qeb_pack_v5: --key-encrypt needs <keyfile>\n" + encrypt_usage},
      {{"--key-decrypt"}, "qeb_pack_v5: --key-decrypt needs <keyfile>\n" + decrypt_usage},
      {{"--key-encrypt", "key.json", "--force"},
       "qeb_pack_v5: unknown option --force\n" + encrypt_usage},
      {{"--key-encrypt", "key.json", "--passphrase-fle", "p.txt"},
       "qeb_pack_v5: unknown option --passphrase-fle (did you mean --passphrase-file?)\n" +
           encrypt_usage},
      {{"--key-encrypt", "key.json", "--passphrase-file"},
       "qeb_pack_v5: --passphrase-file needs a value\n" + encrypt_usage},
      {{"--key-decrypt", "key.json", "other.json"},
       "qeb_pack_v5: unexpected argument other.json\n" + decrypt_usage},
  };
  for (const Row& row : rows) {
    const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, row.arguments);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, row.error);
    EXPECT_EQ(read_file(directory / "key.json"), key);
    EXPECT_EQ(entries(directory.path()), std::vector<std::string>{"key.json"});
  }
}

}  // namespace
}  // namespace qeb::e2e
