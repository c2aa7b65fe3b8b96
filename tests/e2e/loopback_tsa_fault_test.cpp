// The time-stamping authority's reply comes from the network: every fault the loopback TSA can
// play is met through the program. Sealing records the failure in the pack and still succeeds;
// the tolerable oddities (a redirect, gzip, an empty or five-byte status, trailing bytes) give a
// token that openssl accepts; endless, stalled and silent replies end within the build's bounded
// waits and with small memory. The export mode loses nothing when its files cannot be written,
// and a run killed during the exchange leaves the earlier pack as it was.
#include <future>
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

  ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    return run_in(dir_.path(), QEB_TEST_LOOPBACK_PROGRAM, arguments, limited(std::move(options)));
  }

  ProcessResult seal(const std::string& content_id, ProcessOptions options = {}) {
    return run({"content.bin", "prof", content_id, "--key", "key.json"}, std::move(options));
  }

  // A sealing run whose request failed: status 0, the warning line with `error` (returned), the
  // pack holding exactly that error and a summary showing no time-stamp.
  std::string expect_recorded_failure(const ProcessResult& result, const std::string& content_id) {
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_FALSE(result.timed_out);
    std::smatch warning;
    if (!std::regex_match(result.standard_error, warning,
                          std::regex("\\[tsa\\] sending request \\(\\d+ bytes\\)\n"
                                     "(\\[tsa\\] response: \\d+ bytes\n)?"
                                     "\\[tsa\\] WARNING: ([^\n]*)\n"))) {
      ADD_FAILURE() << "standard error: " << result.standard_error;
      return "";
    }
    const std::string error = warning[2];
    // The body is reported once a status-200 reply has been read whole, and only then.
    const bool body_read = error.rfind("HTTP", 0) != 0 && error.rfind("read: ", 0) != 0;
    EXPECT_EQ(warning[1].matched, body_read) << error;
    const std::filesystem::path pack = dir_ / (content_id + "_v5_pack.json");
    EXPECT_EQ(read_json(pack)["tsa"], nlohmann::json({{"error", error}, {"present", false}}));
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
};

// Replies the client must accept, and replies it must refuse with a recorded warning.
TEST_F(LoopbackFaults, EveryReplyModeIsAcceptedOrRecorded) {
  LoopbackTsa tsa(QEB_TEST_TSA_PORT, QEB_TEST_E2E_DIR "/pki");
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
      ASSERT_TRUE(std::regex_match(result.standard_error, progress,
                                   std::regex("\\[tsa\\] sending request \\(\\d+ bytes\\)\n"
                                              "\\[tsa\\] response: \\d+ bytes\n"
                                              "\\[tsa\\] timestamp: (\\S+) OK\n")))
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
  LoopbackTsa tsa(QEB_TEST_TSA_PORT, QEB_TEST_E2E_DIR "/pki");
  struct Row {
    const char* mode;
    std::regex error;
  };
  const Row rows[] = {
      // The stall limit of the loopback build (3 s below 16 bytes/s) or its total limit ends it.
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
  LoopbackTsa tsa(QEB_TEST_TSA_PORT, QEB_TEST_E2E_DIR "/pki");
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
                                 std::regex("\\[tsa\\] sending request \\(\\d+ bytes\\)\n")))
        << result.standard_error;
    EXPECT_EQ(snapshot(dir_.path()), before);
  });
}

// --tsa-export with output files that cannot be written: status 101 after the exchange, nothing on
// standard output, no temporary file, and earlier files of the same names as they were; a token
// file written before the root file failed stays.
TEST_F(LoopbackFaults, ExportFilesThatCannotBeWritten) {
  LoopbackTsa tsa(QEB_TEST_TSA_PORT, QEB_TEST_E2E_DIR "/pki");
  struct Row {
    const char* name;
    std::string token_path;
    std::string root_path;
    std::string shell_prefix;
    std::string error;
    bool token_written;
  };
  const Row rows[] = {
      {"file size limit", "token.der", "root.txt", "ulimit -f 0", "File too large (os error 27)",
       false},
      {"token path under a regular file", "plain/token.der", "root.txt", "",
       "Not a directory (os error 20)", false},
      {"token path is a directory", "folder", "root.txt", "", "Is a directory (os error 21)",
       false},
      {"root file in a missing directory", "token.der", "missing/root.txt", "",
       "No such file or directory (os error 2)", true},
  };
  FaultTally tally;
  for (const Row& row : rows) {
    tally.run(row.name, [&] {
      TempDir out;
      write_file(out / "token.der", "earlier token");
      write_file(out / "root.txt", "earlier root\n");
      write_file(out / "plain", "a file, not a directory");
      std::filesystem::create_directory(out / "folder");
      auto expected = snapshot(out.path());
      ProcessOptions options = limited();
      options.shell_prefix = row.shell_prefix;
      const ProcessResult result = run_in(out.path(), QEB_TEST_LOOPBACK_PROGRAM,
                                          {"--tsa-export", row.token_path, row.root_path}, options);
      EXPECT_EQ(result.exit_status, 101) << result.standard_error;
      EXPECT_EQ(result.standard_output, "");
      const auto err = lines(result.standard_error);
      ASSERT_EQ(err.size(), 4u) << result.standard_error;
      EXPECT_EQ(err[2].rfind("[tsa] timestamp: ", 0), 0u) << err[2];
      EXPECT_TRUE(err[3].ends_with(": " + row.error)) << err[3];
      EXPECT_TRUE(temporary_leftovers(out.path()).empty());
      auto after = snapshot(out.path());
      if (row.token_written) {
        const std::string token = after["token.der"];
        EXPECT_EQ(token.substr(0, 1), "\x30");  // a DER SEQUENCE: the ContentInfo
        EXPECT_GT(token.size(), 500u);
        after["token.der"] = expected["token.der"];
      }
      EXPECT_EQ(after, expected);
    });
  }
}

}  // namespace
}  // namespace qeb::e2e
