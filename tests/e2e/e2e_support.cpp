/*
 * Starts the program under test as a child process with a controlled environment, and gives the
 * end-to-end tests helpers to read what a run leaves behind. Runs made through run_in hand their
 * arguments and result to one collection per process, which stores the --json reports and checks
 * them together when GoogleTest tears its environments down. Digests and pack descriptions come
 * from pack_tool.py in a separate Python process, so a test can compare the program with a second
 * implementation. Environment defaults are added with try_emplace, so an entry that is already
 * there wins and tests must set theirs first.
 */
#include "e2e/e2e_support.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qeb::e2e {
namespace {

// Every --json report of --verify and --verify-member that any test of this process makes, kept
// as a file of its own, and checked against docs/verify-report.schema.json (strict UTF-8 first)
// when the tests of the process end: a report shape the schema does not describe fails the run
// whichever test made it. Each test process keeps its own directory, so parallel runs under
// ctest -j never share one.
class JsonReportCollection : public ::testing::Environment {
 public:
  // The arguments come without the program name, so the mode word is at index 0.
  void keep(const std::vector<std::string>& arguments, const ProcessResult& result) {
    const bool report_mode =
        !arguments.empty() && (arguments[0] == "--verify" || arguments[0] == "--verify-member");
    const bool json = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();
    // A verdict (status 0 or 1) always comes with a report; other ends may print none.
    const bool verdict = result.exit_status == 0 || result.exit_status == 1;
    // Status 1 with empty output is still kept, so a missing report reaches the schema check;
    // status 2 with empty output is dropped.
    if (!report_mode || !json || (!verdict && result.standard_output.empty())) return;
    if (!directory_) directory_ = std::make_unique<TempDir>();
    // The count of files kept so far makes the name unique: the first is report_0.json, the next
    // report_1.json.
    const std::filesystem::path file =
        *directory_ / ("report_" + std::to_string(files_.size()) + ".json");
    testing::write_file(file, result.standard_output);
    files_.push_back(file);
    // Gives lines such as "report_0.json: --verify p.json --json", which lead from a file named in
    // a schema error back to the run that made it.
    std::string command;
    for (const std::string& argument : arguments) command += " " + argument;
    commands_.push_back(file.filename().string() + ":" + command);
  }

  void TearDown() override {
    // Without reports the Python checker is not started at all.
    if (files_.empty()) return;
    const std::string errors = verify_report_schema_errors(files_);
    if (!errors.empty()) {
      std::string made_by;
      for (const std::string& command : commands_) made_by += "\n  " + command;
      ADD_FAILURE() << "--json reports that do not match the schema:\n"
                    << errors << "made by:" << made_by;
    }
    // Tests can be repeated within one process; clearing both lists keeps a later round from
    // checking and listing the earlier reports again.
    files_.clear();
    commands_.clear();
  }

 private:
  std::unique_ptr<TempDir> directory_;
  // Filled in step with commands_: the same index means the same run.
  std::vector<std::filesystem::path> files_;
  std::vector<std::string> commands_;
};

JsonReportCollection& json_reports() {
  // Owned by GoogleTest once registered.
  static JsonReportCollection* const collection = [] {
    // The initializer of the static runs once, so later calls return the same object and do not
    // register it again.
    auto* made = new JsonReportCollection;
    ::testing::AddGlobalTestEnvironment(made);
    return made;
  }();
  return *collection;
}

// Registered before main runs, so that TearDown comes even for a process whose tests make no
// report.
[[maybe_unused]] const JsonReportCollection& registered_collection = json_reports();

}  // namespace

// The endpoint argument replaces an entry already in the options, while the other variables are
// only defaults. An entry holding nullopt counts as present too, and is left as it is.
ProcessOptions with_tsa_endpoint(const std::string& endpoint, ProcessOptions options) {
  options.environment["QEB_PACK_TSA"] = endpoint;
  options.environment.try_emplace("QEB_PACK_TSA_CA_FILE", kLoopbackTlsCa);
  options.environment.try_emplace("QEB_PACK_TSA_ROOT", kLoopbackTokenRoot);
  options.environment.try_emplace("QEB_PACK_TSA_TIMEOUT", kLoopbackTsaTimeout);
  options.environment.try_emplace("QEB_PACK_TSA_RETRIES", "0");
  return options;
}

// Sets the token root alone and no endpoint.
ProcessOptions with_loopback_trust(ProcessOptions options) {
  options.environment.try_emplace("QEB_PACK_TSA_ROOT", kLoopbackTokenRoot);
  return options;
}

// The options must already hold what with_tsa_endpoint or with_loopback_trust add, because the
// defaults below fill only the gaps.
ProcessResult run_in(const std::filesystem::path& directory, const std::string& program,
                     const std::vector<std::string>& arguments, ProcessOptions options) {
  // The program's own variables reach it only when a test sets them, never from the shell that
  // runs the suite.
  for (const char* name : kTsaVariables) options.environment.try_emplace(name, std::nullopt);
  // A client that honours these variables is sent to port 1 of the loopback address, so a request
  // for an outside host does not leave the machine.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    options.environment.try_emplace(name, "http://127.0.0.1:1");
  }
  // Loopback servers are exempt from the dead proxy above; otherwise requests to them would go
  // there as well.
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    options.environment.try_emplace(name, "127.0.0.1,localhost,::1");
  }
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Replaces a working directory given in the options.
  options.working_directory = directory;
  ProcessResult result = testing::run_process(argv, options);
  // Programs started directly with testing::run_process bypass this, and their reports are not
  // checked against the schema.
  json_reports().keep(arguments, result);
  return result;
}

// Escapes regex metacharacters so that the text matches literally: "a.b" becomes "a\.b".
std::string regex_text(const std::string& text) {
  std::string pattern;
  for (const char c : text) {
    // strchr also finds the terminating null of the list, so a null character needs its own test
    // to stay unescaped.
    if (std::strchr("\\^$.|?*+()[]{}", c) != nullptr && c != '\0') pattern.push_back('\\');
    pattern.push_back(c);
  }
  return pattern;
}

std::vector<std::string> entries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  // directory_iterator gives no fixed order; sorting lets tests compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// Hands the files to a single checker run. Status 0 gives an empty string, another status the
// checker's standard output followed by its standard error.
std::string verify_report_schema_errors(const std::vector<std::filesystem::path>& files) {
  std::vector<std::string> argv = {
      QEB_TEST_SYSTEM_PYTHON, std::string(QEB_TEST_SOURCE_DIR) + "/tests/e2e/check_json_schema.py",
      std::string(QEB_TEST_SOURCE_DIR) + "/docs/verify-report.schema.json"};
  for (const auto& file : files) argv.push_back(file.string());
  const ProcessResult checked = testing::run_process(argv);
  if (checked.exit_status == 0) return "";
  return checked.standard_output + checked.standard_error;
}

std::string pack_tool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {QEB_TEST_PYTHON, QEB_TEST_SOURCE_DIR "/tests/e2e/pack_tool.py"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const ProcessResult result = testing::run_process(argv);
  if (result.exit_status != 0) {
    throw std::runtime_error("pack_tool.py failed: " + result.standard_error);
  }
  std::string out = result.standard_output;
  // Drops one newline only, so "abc\n\n" would keep its first.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

nlohmann::json describe_pack(const std::filesystem::path& pack,
                             const std::vector<std::string>& files) {
  std::vector<std::string> arguments = {"describe", pack.string()};
  arguments.insert(arguments.end(), files.begin(), files.end());
  return nlohmann::json::parse(pack_tool(arguments));
}

// Unlike pack_tool, this does not throw on a failing status; the caller has to look at the result.
ProcessResult openssl(const std::filesystem::path& directory,
                      const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions options;
  options.working_directory = directory;
  return testing::run_process(argv, options);
}

nlohmann::json read_json(const std::filesystem::path& path) {
  return nlohmann::json::parse(testing::read_file(path));
}

std::string text_lines(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += item + "\n";
  return text;
}

// A final newline adds no empty item, but an empty line in between does: "a\n\nb\n" gives "a", "",
// "b". Empty text gives no items.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      result.push_back(text.substr(start));
      break;
    }
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

// The text travels in a file because a command-line argument cannot carry a null byte.
std::string python_sha256(const std::string& text) {
  TempDir directory;
  testing::write_file(directory / "data", text);
  return pack_tool({"sha256", (directory / "data").string()});
}

namespace {
// The position of a character is its 6-bit value, for encoding and decoding alike.
constexpr const char* kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string base64_encode(const std::string& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = 0;
    const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
    for (std::size_t j = 0; j < 3; ++j) {
      // Shifts even when no byte is left, so that a short group stays aligned to the top of the 24
      // bits.
      group <<= 8;
      if (j < count) group |= static_cast<unsigned char>(bytes[i + j]);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      // A group of n bytes gives n + 1 digits and then padding: "M" (0x4D) makes the group
      // 0x4D0000, digits 19 and 16, hence "TQ==".
      text += j <= count ? kBase64Alphabet[(group >> (18 - 6 * j)) & 63] : '=';
    }
  }
  return text;
}

// Collects 6 bits per character and emits a byte once 8 are waiting. For "TQ==", 19 and 16 make
// 1232 in 12 bits; shifted right by 4 that is 77, "M", and the 4 bits left over are dropped.
// Reading ends at the first "=", and a line break throws.
std::string base64_decode(const std::string& text) {
  std::string bytes;
  std::uint32_t group = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == '=') break;
    const char* found = std::strchr(kBase64Alphabet, c);
    // strchr finds the alphabet's terminator for a null character, which would otherwise count as
    // value 64.
    if (found == nullptr || c == '\0') throw std::runtime_error("not base64");
    group = (group << 6) | static_cast<std::uint32_t>(found - kBase64Alphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((group >> bits) & 0xff));
    }
  }
  return bytes;
}

std::vector<std::string> scratch_leftovers(const std::filesystem::path& directory) {
  std::vector<std::string> found;
  for (const std::string& name : entries(directory)) {
    // rfind from position 0 matches only a name that starts with the prefix.
    if (name.rfind("tessarin-tsa-", 0) == 0) found.push_back(name);
  }
  return found;
}

std::string utc_now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  // The text takes 20 characters and a terminator, well within the buffer.
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buffer;
}

unsigned permission_bits(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  // The mask drops the file type but keeps the set-id and sticky bits: 0100600 gives 0600.
  return status.st_mode & 07777;
}

// Takes the query and token as raw bytes and encodes them here, while root_hex goes in unchanged.
nlohmann::json obtained_tsa_member(const std::string& root_hex, const std::string& query,
                                   const std::string& token, const std::string& provider) {
  return {{"hash_algorithm", "sha256"},
          {"message_imprint", root_hex},
          {"present", true},
          {"provider", provider},
          {"request_b64", base64_encode(query)},
          {"time", ""},
          {"token_b64", base64_encode(token)},
          {"url", "https://localhost:1/tsr"}};
}

}  // namespace qeb::e2e
