// A batch time-stamped by the loopback TSA: one time-stamp request for the whole batch, and every
// member verified under --strict with the trusted key, the token checked by openssl.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/batch_support.hpp"
#include "support/loopback_tsa.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackTsa;

// The steps depend on each other: the key must exist before the seal can sign with it, and the
// pack and proofs must exist before a member can be checked. The ASSERTs stop the test where a
// later step would have nothing to work on.
TEST(LoopbackBatch, OneTimeStampForAllFilesAndEachMemberVerifiesStrictly) {
  TempDir dir;
  ASSERT_EQ(run_in(dir.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
  // Passed as --trusted-key further down, which is what issuer_trusted in the JSON report is
  // measured against.
  const std::string public_key = read_json(dir / "key.json")["public"];
  // The returned order matters: it is compared with the order of the sealed batch, and positions
  // in it serve as leaf indexes.
  const std::vector<std::string> paths = make_batch_files(dir.path(), "files", 300);
  LoopbackTsa tsa(0, kPki);
  const ProcessResult sealed =
      run_in(dir.path(), QEB_TEST_PROGRAM,
             {"--seal-batch", "stamped", "prof", "files", "--key", "key.json"},
             with_tsa_endpoint(tsa.endpoint()));
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  // Comparing the whole vector pins both the count and the outcome: a request per file would give
  // 300 entries, a failed one another text.
  EXPECT_EQ(tsa.requests(), std::vector<std::string>{"POST /tsr ok"});
  const auto pack = read_json(dir / "stamped_v5_pack.json");
  ASSERT_EQ(pack["tsa"]["present"], true) << pack["tsa"];
  // The exchange's own three lines, once.
  const std::vector<std::string> err = lines(sealed.standard_error);
  // Guards the indexing of err[0] and err[2] below.
  ASSERT_EQ(err.size(), 3u) << sealed.standard_error;
  EXPECT_TRUE(err[0].starts_with("[tsa] sending request (")) << err[0];
  EXPECT_EQ(err[2], "[tsa] timestamp: " + pack["tsa"]["time"].get<std::string>() + " OK");
  // The newlines on both sides make this match a whole line, so a time with anything after it does
  // not pass.
  EXPECT_NE(sealed.standard_output.find("\ntsa:         " + pack["tsa"]["time"].get<std::string>() +
                                        "\n"),
            std::string::npos)
      << sealed.standard_output;
  const auto checked = batch_check(dir.path(), "stamped");
  // The loop uses one index for both paths and proofs, so it makes sense only if the two lists run
  // in the same order.
  ASSERT_EQ(checked["paths"], paths);

  std::vector<std::filesystem::path> reports;
  // First, middle and last of the leaves 0 to 299, so both edges of the batch are covered without
  // running the program 600 times.
  for (const std::size_t index : {std::size_t{0}, std::size_t{149}, std::size_t{299}}) {
    SCOPED_TRACE(paths[index]);
    const std::string proof = "stamped_proofs/" + checked["proofs"][index].get<std::string>();
    // Shared by the text run and the JSON run, which only appends --json, so both judge the same
    // member under the same conditions.
    const std::vector<std::string> strict = {"--verify-member", proof,      "--content",
                                             paths[index],      "--strict", "--trusted-key",
                                             public_key};
    const ProcessResult text = run_in(dir.path(), QEB_TEST_PROGRAM, strict, with_loopback_trust());
    ASSERT_EQ(text.exit_status, 0) << text.standard_error;
    const std::vector<std::string> out = lines(text.standard_output);
    EXPECT_EQ(out.front(), "MEMBER VERIFIED");
    EXPECT_EQ(out.back(), "strict_verified: true");

    std::vector<std::string> json = strict;
    json.push_back("--json");
    const ProcessResult report = run_in(dir.path(), QEB_TEST_PROGRAM, json, with_loopback_trust());
    ASSERT_EQ(report.exit_status, 0) << report.standard_output;
    const auto parsed = nlohmann::json::parse(report.standard_output);
    EXPECT_EQ(parsed["verdict"], "verified");
    EXPECT_EQ(parsed["time_stamp"]["code"], "TSA_CRYPTO_VERIFIED");
    EXPECT_EQ(parsed["issuer_trusted"], true);
    // Ties the proof to its place in the batch: the proof of paths[149] must say leaf 149, not
    // merely verify.
    EXPECT_EQ(parsed["member"]["leaf_index"], index);
    reports.push_back(dir / ("report" + std::to_string(index) + ".json"));
    testing::write_file(reports.back(), report.standard_output);
  }
  // The schema check takes all three reports in one call, after the loop has written them.
  EXPECT_EQ(verify_report_schema_errors(reports), "");
  // Verifying asked the TSA nothing.
  EXPECT_EQ(tsa.requests(), std::vector<std::string>{"POST /tsr ok"});
}

// On a terminal the progress line is erased before the exchange writes its lines, so that they
// stand whole on lines of their own, and only then drawn again for the proofs.
TEST(LoopbackBatch, ProgressLineStepsAsideForTheExchange) {
  TempDir dir;
  ASSERT_EQ(run_in(dir.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
  make_batch_files(dir.path(), "files", 20);
  // 2^28 bytes is 256 MiB: a long stretch of hashing for the progress line, while a sparse file
  // takes up little disk.
  make_sparse_file(dir / "files" / "large.bin", std::uint64_t{1} << 28);
  LoopbackTsa tsa(0, kPki);
  ProcessOptions options = with_tsa_endpoint(tsa.endpoint());
  // This run does not go through run_in, so the directory that "files" and "key.json" are relative
  // to is set by hand.
  options.working_directory = dir.path();
  // The script runs the program and reports on it as JSON, so there are two statuses to check:
  // driven.exit_status is the script's own, run["status"] the program's.
  const ProcessResult driven = testing::run_process(
      {QEB_TEST_SYSTEM_PYTHON, std::string(QEB_TEST_SOURCE_DIR) + "/tests/e2e/batch_pty.py",
       QEB_TEST_PROGRAM, "--seal-batch", "tty", "prof", "files", "--key", "key.json"},
      options);
  ASSERT_EQ(driven.exit_status, 0) << driven.standard_error;
  const auto run = nlohmann::json::parse(driven.standard_output);
  ASSERT_EQ(run["status"], 0) << run["stderr"];
  const std::string err = run["stderr"];
  // The exchange's lines, each whole, and around them nothing but progress lines.
  const std::string rest = without_progress(err);
  const std::vector<std::string> exchange = lines(rest);
  // Wrapping err in json escapes its carriage returns and escape sequences, which would otherwise
  // garble the failure message on a terminal.
  ASSERT_EQ(exchange.size(), 3u) << nlohmann::json(err);
  EXPECT_EQ(rest.find("[tsa] sending request ("), 0u) << nlohmann::json(err);
  EXPECT_TRUE(exchange[2].starts_with("[tsa] timestamp: ")) << nlohmann::json(err);
  EXPECT_TRUE(err.starts_with("\rhashing: ")) << nlohmann::json(err);
  // A carriage return followed by the sequence that erases to the end of the line: the last
  // progress line must not stay on the screen.
  EXPECT_TRUE(err.ends_with("\r\x1b[K")) << nlohmann::json(err);
  EXPECT_EQ(tsa.requests(), std::vector<std::string>{"POST /tsr ok"});
}

}  // namespace
}  // namespace qeb::e2e
