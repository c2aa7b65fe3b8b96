// Proof store runs that do not finish: killed while hashing, killed or failing in the middle of
// the store's transaction, killed after the commit before the store has its name (through
// tests/e2e/store_fault_preload.cpp). No batch pack, no tree file and no proof store is ever left
// for an unfinished batch, and the same command then runs again.
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/batch_support.hpp"
#include "e2e/fault_support.hpp"

namespace qeb::e2e {
namespace {

class StoreKilled : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_in(dir_.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
  }

  ProcessResult seal(const std::vector<std::string>& paths, ProcessOptions options = {}) {
    std::vector<std::string> arguments = {"--seal-batch", "b", "prof"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    arguments.insert(arguments.end(),
                     {"--key", "key.json", "--no-tsa", "--proof-store", "b.store"});
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments, limited(std::move(options)));
  }

  ProcessOptions faulted(const std::string& fault) {
    ProcessOptions options;
    std::string asan_options = "verify_asan_link_order=0";  // the preloaded library comes first
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
    options.environment = {{"LD_PRELOAD", QEB_TEST_STORE_FAULT_PRELOAD},
                           {"QEB_TEST_STORE_FAULT", fault},
                           {"ASAN_OPTIONS", asan_options}};
    return options;
  }

  // No store, tree file or batch pack; temporary files of the store only where `temporary_allowed`.
  void expect_no_batch(bool temporary_allowed) {
    for (const std::string& name : entries(dir_.path())) {
      if (name == "files" || name == "key.json" || name == "large.bin") continue;
      EXPECT_TRUE(temporary_allowed && name.starts_with(".qeb-") && name.ends_with(".tmp"))
          << "left behind: " << name;
    }
  }

  // The same command, uninterrupted, seals the batch.
  void expect_second_run_seals() {
    const ProcessResult again = seal({"files"});
    ASSERT_EQ(again.exit_status, 0) << again.standard_error;
    const ProcessResult proof = run_in(dir_.path(), QEB_TEST_PROGRAM,
                                       {"--verify-member", "--store", "b.store", "--path",
                                        "files/f0004", "--content", "files/f0004"});
    EXPECT_EQ(proof.exit_status, 0) << proof.standard_error;
  }

  TempDir dir_;
};

TEST_F(StoreKilled, WhileHashingLeavesNoBatch) {
  make_large_sparse_file(dir_ / "large.bin");
  make_batch_files(dir_.path(), "files", 20);
  ProcessOptions options;
  options.send_signal_when = once_it_has_read(64LL << 20);
  const ProcessResult result = seal({"large.bin", "files"}, options);
  ASSERT_TRUE(result.signal_sent) << "the run ended before it was killed: "
                                  << result.standard_error;
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.standard_output, "");
  expect_no_batch(false);
  std::filesystem::remove(dir_ / "large.bin");
  expect_second_run_seals();
}

TEST_F(StoreKilled, InTheMiddleOfTheTransactionLeavesNoBatch) {
  make_batch_files(dir_.path(), "files", 3000);
  const ProcessResult result = seal({"files"}, faulted("kill:20"));
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.standard_output, "");
  expect_no_batch(true);
  expect_second_run_seals();
}

TEST_F(StoreKilled, AfterTheCommitBeforeItsNameLeavesNoBatch) {
  make_batch_files(dir_.path(), "files", 30);
  const ProcessResult result = seal({"files"}, faulted("killsync"));
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.standard_output, "");
  expect_no_batch(true);
  expect_second_run_seals();
}

TEST_F(StoreKilled, AFullDiskTakesBackEverything) {
  make_batch_files(dir_.path(), "files", 3000);
  const ProcessResult result = seal({"files"}, faulted("fail:20"));
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_TRUE(result.standard_error.starts_with("qeb_pack_v5: cannot write proof store b.store: "))
      << result.standard_error;
  expect_no_batch(false);
  expect_second_run_seals();
}

}  // namespace
}  // namespace qeb::e2e
