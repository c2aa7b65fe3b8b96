// The time-stamping authority's reply comes from the network: every fault the loopback TSA can
// play is met through the program. Sealing records the failure in the pack and still succeeds;
// the tolerable oddities (a redirect, gzip, an empty or five-byte status, trailing bytes) give a
// token that openssl accepts; endless, stalled and silent replies end within the bounded waits
// that --tsa-timeout sets and with small memory. The export mode loses nothing when its files
// cannot be written, and a run killed during the exchange leaves the earlier pack as it was.
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/fault_support.hpp"
#include "support/loopback_tsa.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackTsa;
using testing::read_file;
using testing::write_file;

const std::regex kTimeShape("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ");

// The request body the loopback TSA saw last, or "" before the first one.
std::string last_request(const LoopbackTsa& tsa) {
  try {
    return tsa.last_request_body();
  } catch (const std::runtime_error&) {
    return "";
  }
}

// Waits until the TSA has received a request other than `previous`; false after 20 s.
bool wait_for_new_request(const LoopbackTsa& tsa, const std::string& previous) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string body = last_request(tsa);
    if (!body.empty() && body != previous) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class LoopbackFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0);
    public_key_ = read_json(dir_ / "key.json")["public"];
    write_file(dir_ / "content.bin", "bytes that ask for a time-stamp");
  }

  // Starts a loopback TSA on a free port; the runs that follow ask it for their tokens.
  LoopbackTsa& start_tsa() {
    tsa_ = std::make_unique<LoopbackTsa>(0, QEB_TEST_E2E_DIR "/pki");
    return *tsa_;
  }

  ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    if (tsa_) options = with_tsa_endpoint(tsa_->endpoint(), std::move(options));
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments, limited(std::move(options)));
  }

  ProcessResult seal(const std::string& content_id, ProcessOptions options = {}) {
    return run({"content.bin", "prof", content_id, "--key", "key.json"}, std::move(options));
  }

  // A sealing run whose request failed: status 0, the warning line "<url>: <error>" (the error
  // returned; after a token that does not verify, with the hint of --tsa-root), the pack holding
  // exactly that text without the hint and a summary showing no time-stamp.
  std::string expect_recorded_failure(const ProcessResult& result, const std::string& content_id) {
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_FALSE(result.timed_out);
    std::smatch warning;
    const std::string url = regex_text(tsa_->endpoint());
    if (!std::regex_match(result.standard_error, warning,
                          std::regex("\\[tsa\\] sending request \\(\\d+ bytes\\) to " + url + "\n" +
                                     "(\\[tsa\\] response: \\d+ bytes from " + url + "\n)?" +
                                     "\\[tsa\\] WARNING: (" + url + ": ([^\n]*?))" +
                                     "( \\(--tsa-root <pem> gives [^\n]*\\))?\n"))) {
      ADD_FAILURE() << "standard error: " << result.standard_error;
      return "";
    }
    const std::string recorded = warning[2];
    std::string error = warning[3];
    // The body is reported once a status-200 reply has been read whole, and only then.
    const bool body_read = error.rfind("HTTP", 0) != 0 && error.rfind("read: ", 0) != 0;
    EXPECT_EQ(warning[1].matched, body_read) << error;
    const std::filesystem::path pack = dir_ / (content_id + "_v5_pack.json");
    EXPECT_EQ(read_json(pack)["tsa"], nlohmann::json({{"error", recorded}, {"present", false}}));
    const auto summary = lines(result.standard_output);
    EXPECT_EQ(summary.size(), 8u);
    if (summary.size() == 8u) {
      EXPECT_EQ(summary[6], "tsa:         none");
      EXPECT_EQ(summary[7], "PACK CREATED: " + content_id + "_v5_pack.json");
    }
    return error;
  }

  TempDir dir_;
  std::string public_key_;
  std::unique_ptr<LoopbackTsa> tsa_;
};

// Replies the client must accept, and replies it must refuse with a recorded warning.
TEST_F(LoopbackFaults, EveryReplyModeIsAcceptedOrRecorded) {
  LoopbackTsa& tsa = start_tsa();
  struct Row {
    const char* mode;
    const char* warning;  // a pattern of the whole warning text; nullptr: a token is obtained
  };
  const Row rows[] = {
      {"ok", nullptr},
      {"redirect307", nullptr},
      {"status_five_bytes", nullptr},
      {"trailing_bytes", nullptr},
      {"gzip", nullptr},
      {"http500", "HTTP: http status: 500"},
      {"http503", "HTTP: http status: 503"},
      {"http201", "HTTP 201 Created"},
      {"http204", "HTTP 204 No Content"},
      // libcurl words the redirect limit; only the prefix is the program's.
      {"redirect_loop", "HTTP: .*redirects.*"},
      // An https endpoint's redirect to plain http is not followed.
      {"redirect_to_http", "HTTP: .*[Pp]rotocol.*http.*"},
      {"rejection", "cannot extract token"},
      {"empty_status", "cannot extract token"},
      {"garbage", "cannot extract token"},
      {"cut_in_token", "cannot extract token"},
      {"token_len_past_end", "cannot extract token"},
      {"no_token", "cannot extract token"},
      {"other_digest", "imprint mismatch"},
      // Sealing checks a token as verification will; one that would fail never goes in.
      {"other_nonce", "nonce mismatch"},
      {"untrusted_signer", "token does not verify: .*certificate verify error.*"},
      {"bad_signature", "token does not verify: .*"},
      // A TSA whose clock is a day ahead: its token would claim a time that has not come yet.
      {"future_time",
       "token time \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ is after this machine's clock "
       "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"},
  };
  FaultTally tally;
  for (const Row& row : rows) {
    tally.run(row.mode, [&] {
      tsa.set_mode(row.mode);
      const std::string id = std::string("mode_") + row.mode;
      const ProcessResult result = seal(id);
      if (row.warning != nullptr) {
        const std::string error = expect_recorded_failure(result, id);
        EXPECT_TRUE(std::regex_match(error, std::regex(row.warning))) << error;
        return;
      }
      ASSERT_EQ(result.exit_status, 0) << result.standard_error;
      std::smatch progress;
      const std::string url = regex_text(tsa.endpoint());
      ASSERT_TRUE(std::regex_match(result.standard_error, progress,
                                   std::regex("\\[tsa\\] sending request \\(\\d+ bytes\\) to " +
                                              url + "\n" + "\\[tsa\\] response: \\d+ bytes from " +
                                              url + "\n" + "\\[tsa\\] timestamp: (\\S+) OK\n")))
          << result.standard_error;
      EXPECT_TRUE(std::regex_match(progress[1].str(), kTimeShape));
      const auto pack = read_json(dir_ / (id + "_v5_pack.json"));
      EXPECT_EQ(pack["tsa"]["present"], true);
      EXPECT_EQ(pack["tsa"]["time"], progress[1].str());
      // The stored token stands on its own: the strictest verification accepts it.
      const ProcessResult verified = run({"--verify", id + "_v5_pack.json", "--strict", "--content",
                                          "content.bin", "--trusted-key", public_key_});
      EXPECT_EQ(verified.exit_status, 0) << verified.standard_error;
    });
  }
}

// A silent server, one that sends a byte a second, and one that sends 1 GiB: all three runs
// (started together, so the test waits for the slowest only) end by the build's limits with a
// recorded warning, and none of them holds more than a small, fixed amount of memory.
TEST_F(LoopbackFaults, SilentSlowAndEndlessRepliesEndWithSmallMemory) {
  LoopbackTsa& tsa = start_tsa();
  struct Row {
    const char* mode;
    std::regex error;
  };
  const Row rows[] = {
      // The stall limit (below 16 bytes/s for --tsa-timeout) or the time limit ends it.
      {"hang", std::regex("HTTP: Operation (too slow|timed out).*")},
      {"trickle", std::regex("read: Operation (too slow|timed out).*")},
      {"huge", std::regex("read: reply body exceeds 1048576 bytes")},
  };
  std::vector<std::future<ProcessResult>> runs;
  for (const Row& row : rows) {
    const std::string previous = last_request(tsa);
    tsa.set_mode(row.mode);
    const std::string id = row.mode;
    runs.push_back(std::async(std::launch::async, [this, id] { return seal(id); }));
    // The server takes its mode when the request arrives; switch only after that.
    ASSERT_TRUE(wait_for_new_request(tsa, previous)) << row.mode;
  }
  FaultTally tally;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    tally.run(rows[i].mode, [&] {
      const ProcessResult result = runs[i].get();
      const std::string error = expect_recorded_failure(result, rows[i].mode);
      EXPECT_TRUE(std::regex_match(error, rows[i].error)) << error;
      EXPECT_LT(result.max_rss_kib, kMemoryBoundKib);
    });
  }
}

// SIGKILL while the program waits for the TSA: the earlier pack of the same name is untouched and
// no partial or temporary file appears, since nothing is written before the reply is in.
TEST_F(LoopbackFaults, KilledDuringTheExchangeLeavesTheEarlierPack) {
  LoopbackTsa& tsa = start_tsa();
  tsa.set_mode("hang");
  write_file(dir_ / "killed_v5_pack.json", "{\"an\": \"earlier pack\"}");
  const auto before = snapshot(dir_.path());
  FaultTally tally;
  tally.run("SIGKILL during the exchange", [&] {
    ProcessOptions options;
    options.send_signal_when = [&tsa](pid_t) { return !last_request(tsa).empty(); };
    const ProcessResult result = seal("killed", options);
    ASSERT_TRUE(result.signal_sent) << result.standard_error;
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_TRUE(std::regex_match(result.standard_error,
                                 std::regex("\\[tsa\\] sending request \\(\\d+ bytes\\) to " +
                                            regex_text(tsa.endpoint()) + "\n")))
        << result.standard_error;
    EXPECT_EQ(snapshot(dir_.path()), before);
  });
}

// --tsa-export with output paths that cannot take its files. Both paths are checked before the TSA
// is asked: one that leads to something other than a regular file the user may write, or two that
// name one file, stop the run with status 101 and one diagnostic, no request and nothing written.
// A fault that only the write meets (the file size limit) stops the run after the exchange. Either
// way nothing is printed on standard output, no temporary file remains and everything in the
// directory is as it was.
TEST_F(LoopbackFaults, ExportFilesThatCannotBeWritten) {
  enum Stop {
    kBeforeRequest,
    kBeforeRequestUnprivileged,  // run as a user whom permission bits bind
    kAfterExchange,
  };
  struct Row {
    const char* name;
    std::string token_path;
    std::string root_path;
    std::string error;
    Stop stop;
    std::string shell_prefix;
  };
  const Row rows[] = {
      {"file size limit", "token.der", "root.txt", "File too large (os error 27)", kAfterExchange,
       "ulimit -f 0"},
      {"token path under a regular file", "plain/token.der", "root.txt",
       "Not a directory (os error 20)", kBeforeRequest, ""},
      {"token path is a directory", "folder", "root.txt", "Is a directory (os error 21)",
       kBeforeRequest, ""},
      {"root file in a missing directory", "token.der", "missing/root.txt",
       "No such file or directory (os error 2)", kBeforeRequest, ""},
      {"token path is a FIFO", "pipe", "root.txt", "not a regular file", kBeforeRequest, ""},
      {"root path is a FIFO", "token.der", "pipe", "not a regular file", kBeforeRequest, ""},
      {"root path is a socket", "token.der", "socket", "not a regular file", kBeforeRequest, ""},
      {"both paths are a null device", "null", "null", "not a regular file", kBeforeRequest, ""},
      {"root path links to a null device", "token.der", "to-null", "not a regular file",
       kBeforeRequest, ""},
      {"root path is the token path", "token.der", "token.der", "it is the token file token.der",
       kBeforeRequest, ""},
      {"root path is the token path spelt another way", "token.der", "./folder/../token.der",
       "it is the token file token.der", kBeforeRequest, ""},
      {"root path links to the token file", "token.der", "to-token",
       "it is the token file token.der", kBeforeRequest, ""},
      {"root path is a hard link of the token file", "token.der", "hard-token",
       "it is the token file token.der", kBeforeRequest, ""},
      {"both paths name one new file", "fresh.der", "./fresh.der", "it is the token file fresh.der",
       kBeforeRequest, ""},
      {"a dangling link names the new token file", "fresh.der", "to-fresh",
       "it is the token file fresh.der", kBeforeRequest, ""},
      {"root file write-protected", "token.der", "protected.txt", "Permission denied (os error 13)",
       kBeforeRequestUnprivileged, ""},
  };
  const bool device_made = [] {
    TempDir probe;
    return make_null_device(probe / "null");
  }();
  FaultTally tally;
  SkippedRows skipped;
  for (const Row& row : rows) {
    const bool unprivileged = row.stop == kBeforeRequestUnprivileged;
    const bool before_request = row.stop != kAfterExchange;
    if (row.token_path == "null" && !device_made) {
      skipped.add(row.name, "mknod needs root");
      continue;
    }
    if (unprivileged && !unprivileged_runs_unavailable().empty()) {
      skipped.add(row.name, unprivileged_runs_unavailable());
      continue;
    }
    tally.run(row.name, [&] {
      LoopbackTsa tsa(0, QEB_TEST_E2E_DIR "/pki");
      TempDir out;
      write_file(out / "token.der", "earlier token");
      write_file(out / "root.txt", "earlier root\n");
      write_file(out / "plain", "a file, not a directory");
      std::filesystem::create_directory(out / "folder");
      make_fifo(out / "pipe");
      make_socket(out / "socket");
      if (device_made) {
        ASSERT_TRUE(make_null_device(out / "null"));
        std::filesystem::create_symlink("null", out / "to-null");
      }
      std::filesystem::create_symlink("token.der", out / "to-token");
      std::filesystem::create_hard_link(out / "token.der", out / "hard-token");
      std::filesystem::create_symlink("fresh.der", out / "to-fresh");
      write_file(out / "protected.txt", "earlier root\n");
      ::chmod((out / "protected.txt").c_str(), 0444);
      if (unprivileged) give_to_unprivileged_user(out.path());
      auto expected = snapshot(out.path());

      ProcessOptions options = with_tsa_endpoint(tsa.endpoint(), limited());
      options.shell_prefix = row.shell_prefix;
      const std::vector<std::string> arguments = {"--tsa-export", row.token_path, row.root_path};
      const ProcessResult result =
          unprivileged ? run_unprivileged(out.path(), QEB_TEST_PROGRAM, arguments, options)
                       : run_in(out.path(), QEB_TEST_PROGRAM, arguments, options);
      EXPECT_EQ(result.exit_status, 101) << result.standard_error;
      EXPECT_EQ(result.standard_output, "");
      const auto err = lines(result.standard_error);
      ASSERT_EQ(err.size(), before_request ? 1u : 4u) << result.standard_error;
      if (!before_request) {
        EXPECT_EQ(err[2].rfind("[tsa] timestamp: ", 0), 0u) << err[2];
      }
      EXPECT_TRUE(err.back().ends_with(": " + row.error)) << err.back();
      EXPECT_EQ(last_request(tsa).empty(), before_request);
      EXPECT_TRUE(temporary_leftovers(out.path()).empty());
      EXPECT_EQ(snapshot(out.path()), expected);
    });
  }
  if (skipped.any() && !HasFailure()) GTEST_SKIP() << skipped.text();
}

// Sealing settles the pack's destination before it asks for the time-stamp: a pack name that
// leads to a FIFO, to the content file itself or to a write-protected file stops the run with
// status 101 before any request, and the directory is left as it was.
TEST_F(LoopbackFaults, SealRefusesItsPackPathBeforeTheRequest) {
  struct Row {
    const char* name;
    std::string content_path;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string error;
    bool permission_based;  // run as a user whom permission bits bind
  };
  const Row rows[] = {
      {"pack name is a FIFO", "content.bin",
       [](const auto& dir) { make_fifo(dir / "case_v5_pack.json"); }, "not a regular file", false},
      {"pack name is the content", "case_v5_pack.json",
       [](const auto& dir) { write_file(dir / "case_v5_pack.json", "the evidence"); },
       "it would replace the content file case_v5_pack.json", false},
      {"pack name links to the content", "content.bin",
       [](const auto& dir) {
         std::filesystem::create_symlink("content.bin", dir / "case_v5_pack.json");
       },
       "it would replace the content file content.bin", false},
      {"pack write-protected", "content.bin",
       [](const auto& dir) {
         write_file(dir / "case_v5_pack.json", "an earlier pack");
         ::chmod((dir / "case_v5_pack.json").c_str(), 0444);
       },
       "Permission denied (os error 13)", true},
  };
  FaultTally tally;
  SkippedRows skipped;
  for (const Row& row : rows) {
    if (row.permission_based && !unprivileged_runs_unavailable().empty()) {
      skipped.add(row.name, unprivileged_runs_unavailable());
      continue;
    }
    tally.run(row.name, [&] {
      LoopbackTsa tsa(0, QEB_TEST_E2E_DIR "/pki");
      TempDir dir;
      ASSERT_EQ(run_in(dir.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
      write_file(dir / "content.bin", "bytes that ask for a time-stamp");
      row.prepare(dir.path());
      if (row.permission_based) give_to_unprivileged_user(dir.path());
      const auto expected = snapshot(dir.path());
      const std::vector<std::string> arguments = {row.content_path, "prof", "case", "--key",
                                                  "key.json"};
      const ProcessOptions options = with_tsa_endpoint(tsa.endpoint(), limited());
      const ProcessResult result =
          row.permission_based ? run_unprivileged(dir.path(), QEB_TEST_PROGRAM, arguments, options)
                               : run_in(dir.path(), QEB_TEST_PROGRAM, arguments, options);
      EXPECT_EQ(result.exit_status, 101) << result.standard_error;
      EXPECT_EQ(result.standard_output, "");
      EXPECT_EQ(result.standard_error,
                "qeb_pack_v5: cannot write pack file case_v5_pack.json: " + row.error + "\n");
      EXPECT_EQ(last_request(tsa), "");
      EXPECT_TRUE(temporary_leftovers(dir.path()).empty());
      EXPECT_EQ(snapshot(dir.path()), expected);
    });
  }
  if (skipped.any() && !HasFailure()) GTEST_SKIP() << skipped.text();
}

// --tsa-timeout bounds each attempt at a TSA: a server that accepts the request and never answers
// is given up after the chosen 2 s (connecting and stalling are bounded by it as well, where the
// defaults would wait 30 s for the stall alone), retried as any time-out is, and then the next TSA
// gives the token. The options are given on the command line alone.
TEST_F(LoopbackFaults, StalledTsaIsAbandonedAfterTheChosenTimeout) {
  LoopbackTsa stalled(0, QEB_TEST_E2E_DIR "/pki");
  stalled.set_mode("hang");
  LoopbackTsa working(0, QEB_TEST_E2E_DIR "/pki");
  const std::string a = stalled.endpoint();
  const std::string b = working.endpoint();
  const ProcessResult result =
      run_in(dir_.path(), QEB_TEST_PROGRAM,
             {"content.bin", "prof", "stalled", "--key", "key.json", "--tsa", a, "--tsa", b,
              "--tsa-ca-file", kLoopbackTlsCa, "--tsa-root", kLoopbackTokenRoot, "--tsa-retries",
              "1", "--tsa-timeout", "2"},
             limited());
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_FALSE(result.timed_out);
  const std::string reason =
      "HTTP: Operation (too slow\\. Less than 16 bytes/sec transferred the last 2 seconds|timed "
      "out after (\\d+) milliseconds with 0 bytes received)";
  const auto escaped = regex_text;
  std::smatch progress;
  ASSERT_TRUE(std::regex_match(
      result.standard_error, progress,
      std::regex("\\[tsa\\] sending request \\(\\d+ bytes\\) to " + escaped(a) + "\n" +
                 "\\[tsa\\] retry 1 of 1 for " + escaped(a) + " in \\d+ ms: " + reason + "\n" +
                 "\\[tsa\\] sending request \\(\\d+ bytes\\) to " + escaped(a) + "\n" +
                 "\\[tsa\\] WARNING: " + escaped(a) + ": " + reason + "\n" +
                 "\\[tsa\\] sending request \\(\\d+ bytes\\) to " + escaped(b) + "\n" +
                 "\\[tsa\\] response: \\d+ bytes from " + escaped(b) + "\n" +
                 "\\[tsa\\] timestamp: \\S+ OK\n")))
      << result.standard_error;
  // A time-out reported in milliseconds came at the chosen bound, not before it, and well before
  // any default limit (30 s).
  for (const std::size_t group : {2u, 4u}) {
    if (!progress[group].matched) continue;
    const long elapsed_ms = std::stol(progress[group].str());
    EXPECT_GE(elapsed_ms, 2000) << result.standard_error;
    EXPECT_LT(elapsed_ms, 30000) << result.standard_error;
  }
  EXPECT_EQ(stalled.requests(), (std::vector<std::string>{"POST /tsr hang", "POST /tsr hang"}));
  EXPECT_EQ(working.requests(), std::vector<std::string>{"POST /tsr ok"});
  const auto pack = read_json(dir_ / "stalled_v5_pack.json");
  EXPECT_EQ(pack["tsa"]["present"], true);
  EXPECT_EQ(pack["tsa"]["url"], b);
}

}  // namespace
}  // namespace qeb::e2e
