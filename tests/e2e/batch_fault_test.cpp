// Batch runs that do not finish: killed while hashing, killed or failing while they write their
// proofs (at a chosen proof, through tests/e2e/proof_fault_preload.cpp), a file that cannot be
// read. No batch pack and no tree file is ever left for an unfinished batch, and a run that fails
// takes back the proofs it wrote.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "e2e/batch_support.hpp"
#include "e2e/fault_support.hpp"

namespace qeb::e2e {
namespace {

using testing::write_file;

class BatchKilled : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_in(dir_.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
  }

  ProcessResult seal(const std::vector<std::string>& paths,
                     const std::vector<std::string>& more = {}, ProcessOptions options = {}) {
    std::vector<std::string> arguments = {"--seal-batch", "b", "prof"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    arguments.insert(arguments.end(), {"--key", "key.json", "--no-tsa"});
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments, limited(std::move(options)));
  }

  // The run interrupted at proof `fault` ("kill:3", "fail:3").
  ProcessOptions interrupted_at(const std::string& fault) {
    ProcessOptions options;
    std::string asan_options = "verify_asan_link_order=0";  // the preloaded library comes first
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
    options.environment = {{"LD_PRELOAD", QEB_TEST_PROOF_FAULT_PRELOAD},
                           {"QEB_TEST_PROOF_FAULT", fault},
                           {"ASAN_OPTIONS", asan_options}};
    return options;
  }

  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ / name); }

  TempDir dir_;
};

// Killed once 64 MiB of a 16 GiB file (holes only) are hashed: no tree file, no batch pack, and at
// most the empty proof directory that the run made before it began.
TEST_F(BatchKilled, WhileHashingLeavesNoBatch) {
  make_large_sparse_file(dir_ / "large.bin");
  make_batch_files(dir_.path(), "files", 20);
  ProcessOptions options;
  options.send_signal_when = once_it_has_read(64LL << 20);
  const ProcessResult result = seal({"large.bin", "files"}, {"--jobs", "2"}, options);
  ASSERT_TRUE(result.signal_sent) << "the run ended before it was killed: "
                                  << result.standard_error;
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_FALSE(exists("b_v5_tree.json"));
  EXPECT_FALSE(exists("b_v5_pack.json"));
  if (exists("b_proofs")) {
    EXPECT_EQ(entries(dir_ / "b_proofs"), std::vector<std::string>{});
  }
}

// Interrupted as it creates its third proof (one writer, so that the order is fixed): killed, the
// two proofs before stay and nothing after them was written; failing (a full disk), the run removes
// what it wrote, the directory too when it made it, and a second run succeeds.
TEST_F(BatchKilled, WhileWritingProofsLeavesNoBatch) {
  make_batch_files(dir_.path(), "files", 7);
  FaultTally tally;
  tally.run("killed at the third proof", [&] {
    const ProcessResult result = seal({"files"}, {"--jobs", "1"}, interrupted_at("kill:3"));
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_FALSE(exists("b_v5_tree.json"));
    EXPECT_FALSE(exists("b_v5_pack.json"));
    ASSERT_TRUE(exists("b_proofs"));
    EXPECT_EQ(entries(dir_ / "b_proofs").size(), 2u);
    // What is left stops a second run until someone looks at it.
    const ProcessResult again = seal({"files"});
    EXPECT_EQ(again.exit_status, 101);
    EXPECT_EQ(again.standard_error,
              "qeb_pack_v5: cannot write proofs to b_proofs: Directory not empty (os error 39)\n");
    std::filesystem::remove_all(dir_ / "b_proofs");
  });
  // With two writers the other one may be creating a proof as the third fails: that one goes too.
  struct Case {
    bool made_before;
    const char* jobs;
  };
  for (const Case& c : {Case{false, "1"}, Case{true, "1"}, Case{false, "2"}, Case{true, "2"}}) {
    const bool made_before = c.made_before;
    const char* const jobs = c.jobs;
    const std::string name = std::string(made_before ? "third proof fails, directory made before"
                                                     : "third proof fails") +
                             ", --jobs " + jobs;
    tally.run(name, [&] {
      if (made_before) std::filesystem::create_directory(dir_ / "b_proofs");
      const ProcessResult result = seal({"files"}, {"--jobs", jobs}, interrupted_at("fail:3"));
      EXPECT_EQ(result.exit_status, 101);
      EXPECT_EQ(result.standard_output, "");
      EXPECT_TRUE(
          result.standard_error.starts_with("qeb_pack_v5: cannot write proofs to b_proofs: "))
          << result.standard_error;
      EXPECT_TRUE(result.standard_error.ends_with(": No space left on device (os error 28)\n"))
          << result.standard_error;
      EXPECT_EQ(entries(dir_.path()),
                (made_before ? std::vector<std::string>{"b_proofs", "files", "key.json"}
                             : std::vector<std::string>{"files", "key.json"}));
      if (made_before) {
        EXPECT_EQ(entries(dir_ / "b_proofs"), std::vector<std::string>{});
      }

      const ProcessResult again = seal({"files"});
      ASSERT_EQ(again.exit_status, 0) << again.standard_error;
      EXPECT_EQ(batch_check(dir_.path(), "b")["leaf_count"], 7);
      for (const char* name : {"b_proofs", "b_v5_tree.json", "b_v5_pack.json"}) {
        std::filesystem::remove_all(dir_ / name);
      }
    });
  }
}

// A file that cannot be read stops the hashing: the run removes the proof directory it made and
// writes nothing else.
TEST_F(BatchKilled, UnreadableFileLeavesNothing) {
  if (const std::string reason = unprivileged_runs_unavailable(); !reason.empty()) {
    GTEST_SKIP() << reason;
  }
  const std::vector<std::string> paths = make_batch_files(dir_.path(), "files", 7);
  give_to_unprivileged_user(dir_.path());
  ASSERT_EQ(::chmod((dir_ / paths[4]).c_str(), 0), 0);
  const auto before = snapshot(dir_.path());
  const ProcessResult result = run_unprivileged(
      dir_.path(), QEB_TEST_PROGRAM,
      {"--seal-batch", "b", "prof", "files", "--key", "key.json", "--no-tsa"}, limited());
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.standard_error,
            "qeb_pack_v5: cannot read " + paths[4] + ": Permission denied (os error 13)\n");
  EXPECT_EQ(snapshot(dir_.path()), before);
}

// A file changed after the walk listed it and before it is hashed: swapped for a symbolic link to
// a secret file, for another file holding the secret (a new inode), for a FIFO or a directory, or
// reached through a directory swapped for a link to another one. The run never reads the secret
// under the listed name: it fails with status 101 and one line naming the path and what it found,
// and leaves no proof, tree file or pack; the secret's digest appears nowhere.
TEST_F(BatchKilled, FileChangedAfterListingIsNeverSealed) {
  const std::string secret = "secret bytes that no batch may seal\n";
  const std::string secret_digest = python_sha256(secret);
  struct Case {
    const char* name;
    std::vector<std::string> given;  // the paths to seal
    const char* on;                  // the path whose open makes the swap
    const char* what;                // what is swapped, when not `on` itself
    std::string by;
    const char* now;  // what the error says stands there
  };
  const std::vector<Case> cases = {
      {"walked file becomes a link",
       {"files"},
       "files/f0003",
       nullptr,
       "link:../secret.txt",
       "now a symbolic link"},
      {"walked file becomes another file",
       {"files"},
       "files/f0003",
       nullptr,
       "file:" + secret,
       "not the file that was listed"},
      {"walked file becomes a FIFO", {"files"}, "files/f0003", nullptr, "fifo", "now a FIFO"},
      {"walked file becomes a directory",
       {"files"},
       "files/f0003",
       nullptr,
       "directory",
       "now a directory"},
      {"file named directly becomes a link",
       {"direct.txt", "files"},
       "direct.txt",
       nullptr,
       "link:secret.txt",
       "now a symbolic link"},
      {"directory on the way becomes a link",
       {"files"},
       "files/sub/f0002",
       "files/sub",
       "link:../elsewhere",
       "not the file that was listed"},
  };
  FaultTally tally;
  int number = 0;
  for (const Case& c : cases) {
    tally.run(c.name, [&] {
      const std::filesystem::path run_dir = dir_ / ("run" + std::to_string(++number));
      make_batch_files(run_dir, "files", 7);
      write_file(run_dir / "direct.txt", "named directly\n");
      write_file(run_dir / "secret.txt", secret);
      std::filesystem::create_directory(run_dir / "elsewhere");
      write_file(run_dir / "elsewhere/f0002", secret);
      ProcessOptions options;
      std::string asan_options = "verify_asan_link_order=0";
      if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
      options.environment = {{"LD_PRELOAD", QEB_TEST_SWAP_FILE_PRELOAD},
                             {"QEB_TEST_SWAP_ON", c.on},
                             {"QEB_TEST_SWAP_BY", c.by},
                             {"ASAN_OPTIONS", asan_options}};
      if (c.what != nullptr) options.environment["QEB_TEST_SWAP_WHAT"] = c.what;
      std::vector<std::string> arguments = {"--seal-batch", "b", "prof"};
      arguments.insert(arguments.end(), c.given.begin(), c.given.end());
      arguments.insert(arguments.end(), {"--key", "../key.json", "--no-tsa", "--jobs", "2"});
      const ProcessResult result =
          run_in(run_dir, QEB_TEST_PROGRAM, arguments, limited(std::move(options)));

      EXPECT_EQ(result.exit_status, 101);
      EXPECT_EQ(result.standard_output, "");
      EXPECT_EQ(result.standard_error, std::string("qeb_pack_v5: cannot read ") + c.on +
                                           ": the file changed after it was listed (" + c.now +
                                           ")\n");
      const std::string swapped = std::string(c.what != nullptr ? c.what : c.on) + ".swapped";
      EXPECT_TRUE(std::filesystem::exists(run_dir / swapped)) << "the swap did not happen";
      std::vector<std::string> left = entries(run_dir);
      std::erase(left, swapped);
      EXPECT_EQ(left, (std::vector<std::string>{"direct.txt", "elsewhere", "files", "secret.txt"}));
      for (const auto& [name, contents] : snapshot(run_dir)) {
        EXPECT_EQ(contents.find(secret_digest), std::string::npos) << name;
      }
    });
  }
}

}  // namespace
}  // namespace qeb::e2e
