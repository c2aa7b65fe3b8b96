// --tsa-export against the loopback TSA: the exported token must stand on its own, checked by
// `openssl ts -verify` against the exported digest.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/e2e_support.hpp"
#include "support/loopback_tsa.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackTsa;
using testing::read_file;
using testing::RefusingPort;

// What one export left behind: the root as 64 hex digits without the file's newline, and the token
// file's raw bytes. Both are empty if the program's output did not have the expected form.
struct Export {
  std::string root;
  std::string token;
};

// Runs one export against `tsa` into `directory` and checks its output; returns the root and token.
Export export_token(const LoopbackTsa& tsa, const TempDir& directory, const std::string& token_name,
                    const std::string& root_name) {
  const ProcessResult result =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"--tsa-export", token_name, root_name},
             with_tsa_endpoint(tsa.endpoint()));
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  std::smatch out;
  // regex_match must cover the whole output, so an extra line fails too. The groups are used
  // below: 1 is the root, 2 the token's size, 3 its time. They point into result.standard_output,
  // which therefore has to outlive them.
  EXPECT_TRUE(
      std::regex_match(result.standard_output, out,
                       std::regex("TSA_EXPORT=PASS\n"
                                  "provider=localhost\n"
                                  "root=([0-9a-f]{64})\n"
                                  "token_bytes=([1-9][0-9]*)\n"
                                  "gen_time=(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\n")))
      << result.standard_output;
  // ASSERT cannot be used in a function that returns a value, so a failed match is recorded above
  // and the function leaves here, before the groups are read.
  if (out.empty()) return {};
  const std::string url = regex_text(tsa.endpoint());
  // The time on standard error must be the gen_time already matched on standard output.
  EXPECT_TRUE(std::regex_match(
      result.standard_error, std::regex("\\[tsa\\] sending request \\(\\d+ bytes\\) to " + url +
                                        "\n" + "\\[tsa\\] response: \\d+ bytes from " + url + "\n" +
                                        "\\[tsa\\] timestamp: " + out[3].str() + " OK\n")))
      << result.standard_error;

  Export exported{out[1], read_file(directory / token_name)};
  EXPECT_EQ(std::to_string(exported.token.size()), out[2].str());
  const std::string root_file = read_file(directory / root_name);
  // 64 hex digits and one newline.
  EXPECT_EQ(root_file.size(), 65u);
  EXPECT_EQ(root_file, exported.root + "\n");

  // The digest is given directly, so openssl needs no data file, and -token_in tells it that the
  // input is a bare token rather than a whole time-stamp response.
  const ProcessResult check = openssl(
      directory.path(), {"ts", "-verify", "-digest", exported.root, "-in", token_name, "-token_in",
                         "-CAfile", std::string(QEB_TEST_E2E_DIR) + "/trust/freetsa-root.pem"});
  EXPECT_EQ(check.exit_status, 0) << check.standard_output << check.standard_error;
  EXPECT_EQ(check.standard_output, "Verification: OK\n");
  return exported;
}

// Both exports share a directory but not file names, because token.der is needed again after the
// second run.
TEST(LoopbackExport, WritesATokenThatOpensslVerifiesAgainstTheRoot) {
  LoopbackTsa tsa(0, QEB_TEST_E2E_DIR "/pki");
  TempDir directory;
  const Export first = export_token(tsa, directory, "token.der", "root.txt");
  const Export second = export_token(tsa, directory, "second.der", "second.txt");
  // Each run must stamp a root of its own; with equal roots the crossed check below would prove
  // nothing.
  EXPECT_NE(first.root, second.root);
  EXPECT_NE(first.token, second.token);

  // A token does not verify against the other run's root.
  const ProcessResult crossed = openssl(
      directory.path(), {"ts", "-verify", "-digest", second.root, "-in", "token.der", "-token_in",
                         "-CAfile", std::string(QEB_TEST_E2E_DIR) + "/trust/freetsa-root.pem"});
  EXPECT_NE(crossed.exit_status, 0);
}

TEST(LoopbackExport, FailedRequestWritesNothing) {
  TempDir directory;
  const RefusingPort refusing;  // no server is listening
  const ProcessResult result =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"--tsa-export", "token.der", "root.txt"},
             with_tsa_endpoint(refusing.endpoint()));
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_output, "");
  const auto stderr_lines = lines(result.standard_error);
  // Guards back() on the lines here and on the text itself further down.
  ASSERT_FALSE(stderr_lines.empty());
  // rfind with position 0 can match only at the start, so this tests a prefix; the words after
  // "HTTP: " are left open.
  EXPECT_EQ(stderr_lines.back().rfind("TSA_EXPORT=FAIL " + refusing.endpoint() + ": HTTP: ", 0), 0u)
      << result.standard_error;
  EXPECT_EQ(result.standard_error.back(), '\n');
  // The directory started out empty, so this rules out a partial token, a root without its token
  // and any leftover temporary file.
  EXPECT_TRUE(entries(directory.path()).empty());
}

}  // namespace
}  // namespace qeb::e2e
