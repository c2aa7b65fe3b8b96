// Output files that cannot be written: the pack (sealing) and the key (--keygen). Each failure
// stops the run with status 101 and one diagnostic that ends in the operating system's text or the
// program's refusal, prints nothing on standard output, leaves no temporary file, and leaves
// everything in the directory as it was: an existing file byte for byte, and a FIFO, socket or
// device at the output path in place (atomic replacement would destroy it). Root ignores
// permission bits, so as root the permission cases run as nobody; file-size limits, directories
// in the way, over-long names and a removed working directory fail for everyone.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

#include "e2e/fault_support.hpp"

namespace qeb::e2e {
namespace {

using testing::read_file;
using testing::write_file;

struct WriteCase {
  const char* name;
  std::vector<std::string> arguments;  // "{dir}" stands for the test directory
  std::string shell_prefix;
  std::function<void(const std::filesystem::path&)> prepare;
  std::string error;
  std::string working_subdirectory;  // empty: the test directory itself
  bool permission_based = false;     // run as a user whom permission bits bind
  bool root_only = false;  // `prepare` needs root: a device node, or a file of another user
};

void PrintTo(const WriteCase& c, std::ostream* out) { *out << c.name; }

const std::string kOldPack = "{\"an\": \"earlier pack that must survive\"}";
// A profile that makes the pack several KiB, beyond a one-block (512 bytes) file-size limit.
const std::string kLongProfile(4000, 'p');

std::vector<std::string> with_directory(std::vector<std::string> arguments,
                                        const std::filesystem::path& directory) {
  for (std::string& argument : arguments) {
    if (argument.rfind("{dir}", 0) == 0) argument = directory.string() + argument.substr(5);
  }
  return arguments;
}

class WriteFault : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteFault, StopsWith101AndLosesNothing) {
  const WriteCase& c = GetParam();
  if (c.root_only && !running_as_root()) GTEST_SKIP() << "the case needs root to set it up";
  if (c.permission_based && !unprivileged_runs_unavailable().empty()) {
    GTEST_SKIP() << unprivileged_runs_unavailable();
  }
  TempDir dir;
  ASSERT_EQ(run_in(dir.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
  write_file(dir / "content.bin", "content bytes");
  // Whatever `prepare` adds as root stays root's.
  if (c.permission_based) give_to_unprivileged_user(dir.path());
  c.prepare(dir.path());
  auto expected = snapshot(dir.path());
  if (!c.working_subdirectory.empty()) {
    // The run removes its own working directory; nothing else may change.
    for (auto it = expected.begin(); it != expected.end();) {
      it = it->first.rfind(c.working_subdirectory, 0) == 0 ? expected.erase(it) : std::next(it);
    }
  }

  FaultTally tally;
  tally.run(c.name, [&] {
    ProcessOptions options = limited();
    options.shell_prefix = c.shell_prefix;
    const auto arguments = with_directory(c.arguments, dir.path());
    const ProcessResult result =
        c.permission_based
            ? run_unprivileged(dir / c.working_subdirectory, QEB_TEST_PROGRAM, arguments, options)
            : run_in(dir / c.working_subdirectory, QEB_TEST_PROGRAM, arguments, options);
    EXPECT_EQ(result.exit_status, 101) << result.standard_error;
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(lines(result.standard_error).size(), 1u) << result.standard_error;
    EXPECT_TRUE(result.standard_error.ends_with(": " + c.error + "\n")) << result.standard_error;
    ::chmod(dir.path().c_str(), 0700);
    EXPECT_EQ(snapshot(dir.path()), expected);
    EXPECT_TRUE(temporary_leftovers(dir.path()).empty());
  });
}

void old_pack(const std::filesystem::path& dir, const std::string& name) {
  write_file(dir / name, kOldPack);
}

// A file that its owner, the user of the run, has made read-only.
void write_protected(const std::filesystem::path& path, const std::string& contents) {
  write_file(path, contents);
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  give_to_unprivileged_user(path);
}

void symlink(const std::string& target, const std::filesystem::path& link) {
  std::filesystem::create_symlink(target, link);
}

INSTANTIATE_TEST_SUITE_P(
    ProgramWrites, WriteFault,
    ::testing::Values(
        // Pack files.
        WriteCase{"PackBeyondFileSizeLimit",
                  {"content.bin", kLongProfile, "big", "--key", "key.json", "--no-tsa"},
                  "ulimit -f 1",
                  [](const auto& dir) { old_pack(dir, "big_v5_pack.json"); },
                  "File too large (os error 27)",
                  "",
                  false},
        WriteCase{"PackNameIsADirectory",
                  {"content.bin", "p", "X", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) {
                    std::filesystem::create_directory(dir / "X_v5_pack.json");
                    write_file(dir / "X_v5_pack.json" / "inside.txt", "kept");
                  },
                  "Is a directory (os error 21)",
                  "",
                  false},
        WriteCase{"PackNameTooLong",
                  {"content.bin", "p", std::string(250, 'n'), "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto&) {},
                  "File name too long (os error 36)",
                  "",
                  false},
        WriteCase{"WorkingDirectoryRemoved",
                  {"{dir}/content.bin", "p", "id", "--key", "{dir}/key.json", "--no-tsa"},
                  "rmdir \"$PWD\"",
                  [](const auto& dir) { std::filesystem::create_directory(dir / "gone"); },
                  "No such file or directory (os error 2)",
                  "gone",
                  false},
        WriteCase{"ReadOnlyWorkingDirectory",
                  {"content.bin", "p", "id", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) {
                    old_pack(dir, "id_v5_pack.json");
                    ::chmod(dir.c_str(), 0555);
                  },
                  "Permission denied (os error 13)",
                  "",
                  true},
        // Key files (a missing directory is covered by the keygen tests).
        WriteCase{"KeyBeyondFileSizeLimit",
                  {"--keygen", "key.json", "--force"},
                  "ulimit -f 0",
                  [](const auto&) {},
                  "File too large (os error 27)",
                  "",
                  false},
        WriteCase{"KeyPathUnderARegularFile",
                  {"--keygen", "plain/key.json"},
                  "",
                  [](const auto& dir) { write_file(dir / "plain", "a file, not a directory"); },
                  "Not a directory (os error 20)",
                  "",
                  false},
        WriteCase{"KeyNameIsADirectory",
                  {"--keygen", "keys"},
                  "",
                  [](const auto& dir) { std::filesystem::create_directory(dir / "keys"); },
                  "Is a directory (os error 21)",
                  "",
                  false},
        WriteCase{"KeyInReadOnlyDirectory",
                  {"--keygen", "locked/key.json", "--force"},
                  "",
                  [](const auto& dir) {
                    std::filesystem::create_directory(dir / "locked");
                    write_file(dir / "locked" / "key.json", "an earlier key file");
                    ::chmod((dir / "locked").c_str(), 0555);
                  },
                  "Permission denied (os error 13)",
                  "",
                  true},
        // Output paths that lead to something other than a regular file the user may write are
        // refused before anything is written (and, when sealing, before the content's own file
        // would be replaced by its pack).
        WriteCase{"PackNameIsAFifo",
                  {"content.bin", "p", "X", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) { make_fifo(dir / "X_v5_pack.json"); },
                  "not a regular file",
                  "",
                  false},
        WriteCase{"PackNameIsASocket",
                  {"content.bin", "p", "X", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) { make_socket(dir / "X_v5_pack.json"); },
                  "not a regular file",
                  "",
                  false},
        WriteCase{"PackNameIsADevice",
                  {"content.bin", "p", "X", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) { ASSERT_TRUE(make_null_device(dir / "X_v5_pack.json")); },
                  "not a regular file",
                  "",
                  false,
                  true},
        WriteCase{"PackNameLinksToAFifo",
                  {"content.bin", "p", "X", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) {
                    make_fifo(dir / "pipe");
                    symlink("pipe", dir / "X_v5_pack.json");
                  },
                  "not a regular file",
                  "",
                  false},
        WriteCase{"PackNameIsAnEndlessLinkChain",
                  {"content.bin", "p", "X", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) {
                    symlink("X_v5_pack.json", dir / "loop");
                    symlink("loop", dir / "X_v5_pack.json");
                  },
                  "Too many levels of symbolic links (os error 40)",
                  "",
                  false},
        WriteCase{"PackWriteProtected",
                  {"content.bin", "p", "id", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) { write_protected(dir / "id_v5_pack.json", kOldPack); },
                  "Permission denied (os error 13)",
                  "",
                  true},
        WriteCase{"PackNameIsTheContent",
                  {"case_v5_pack.json", "legal", "case", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) { write_file(dir / "case_v5_pack.json", "the evidence"); },
                  "it would replace the content file case_v5_pack.json",
                  "",
                  false},
        WriteCase{"PackNameLinksToTheContent",
                  {"content.bin", "legal", "case", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) { symlink("content.bin", dir / "case_v5_pack.json"); },
                  "it would replace the content file content.bin",
                  "",
                  false},
        WriteCase{"ContentLinksToThePackName",
                  {"evidence", "legal", "case", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) {
                    write_file(dir / "case_v5_pack.json", "the evidence");
                    symlink("case_v5_pack.json", dir / "evidence");
                  },
                  "it would replace the content file evidence",
                  "",
                  false},
        WriteCase{"PackNameIsAHardLinkOfTheContent",
                  {"content.bin", "legal", "case", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) {
                    std::filesystem::create_hard_link(dir / "content.bin",
                                                      dir / "case_v5_pack.json");
                  },
                  "it would replace the content file content.bin",
                  "",
                  false},
        // The signing key file is never replaced by the pack, however the pack's name leads to it;
        // the run stops before the key is even read.
        WriteCase{"PackNameIsTheKey",
                  {"content.bin", "p", "signer", "--key", "signer_v5_pack.json", "--no-tsa"},
                  "",
                  [](const auto& dir) {
                    std::filesystem::copy_file(dir / "key.json", dir / "signer_v5_pack.json");
                  },
                  "it would replace the key file signer_v5_pack.json",
                  "",
                  false},
        WriteCase{"PackNameLinksToTheKey",
                  {"content.bin", "p", "signer", "--key", "key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) { symlink("key.json", dir / "signer_v5_pack.json"); },
                  "it would replace the key file key.json",
                  "",
                  false},
        WriteCase{"KeyLinksToThePackName",
                  {"content.bin", "p", "a/b", "--key", "keys/current", "--no-tsa"},
                  "",
                  [](const auto& dir) {
                    std::filesystem::rename(dir / "key.json", dir / "a_b_v5_pack.json");
                    std::filesystem::create_directory(dir / "keys");
                    symlink("../a_b_v5_pack.json", dir / "keys" / "current");
                  },
                  "it would replace the key file keys/current",
                  "",
                  false},
        WriteCase{"PackNameIsAHardLinkOfTheKey",
                  {"content.bin", "p", "signer", "--key", "./key.json", "--no-tsa"},
                  "",
                  [](const auto& dir) {
                    std::filesystem::create_hard_link(dir / "key.json",
                                                      dir / "signer_v5_pack.json");
                  },
                  "it would replace the key file ./key.json",
                  "",
                  false},
        WriteCase{"KeyExists",
                  {"--keygen", "key.json"},
                  "",
                  [](const auto&) {},
                  "key file exists",
                  "",
                  false},
        WriteCase{"KeyExistsBehindALink",
                  {"--keygen", "signer.json", "extra"},
                  "",
                  [](const auto& dir) { symlink("key.json", dir / "signer.json"); },
                  "key file exists",
                  "",
                  false},
        WriteCase{"KeyForcedOntoADirectory",
                  {"--keygen", "keys", "--force"},
                  "",
                  [](const auto& dir) { std::filesystem::create_directory(dir / "keys"); },
                  "Is a directory (os error 21)",
                  "",
                  false},
        WriteCase{"KeyForcedOntoAFifo",
                  {"--keygen", "key.fifo", "--force"},
                  "",
                  [](const auto& dir) { make_fifo(dir / "key.fifo"); },
                  "not a regular file",
                  "",
                  false},
        WriteCase{"KeyOntoAFifo",
                  {"--keygen", "key.fifo"},
                  "",
                  [](const auto& dir) { make_fifo(dir / "key.fifo"); },
                  "not a regular file",
                  "",
                  false},
        WriteCase{"KeyForcedOntoADevice",
                  {"--keygen", "key.dev", "--force"},
                  "",
                  [](const auto& dir) { ASSERT_TRUE(make_null_device(dir / "key.dev")); },
                  "not a regular file",
                  "",
                  false,
                  true},
        WriteCase{"KeyForcedOntoAWriteProtectedFile",
                  {"--keygen", "old.json", "--force"},
                  "",
                  [](const auto& dir) { write_protected(dir / "old.json", "an earlier key file"); },
                  "Permission denied (os error 13)",
                  "",
                  true},
        WriteCase{"KeyForcedOverAnotherUsersFileInAStickyDirectory",
                  {"--keygen", "shared/key.json", "--force"},
                  "",
                  [](const auto& dir) {
                    // Made by the suite's user; the run is someone else (nobody, under root).
                    std::filesystem::create_directory(dir / "shared");
                    ::chmod((dir / "shared").c_str(), 01777);
                    write_file(dir / "shared" / "key.json", "an earlier key file");
                    ::chmod((dir / "shared" / "key.json").c_str(), 0666);
                  },
                  "Operation not permitted (os error 1)",
                  "",
                  true,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

// Killed while it hashes a large content file, the program leaves the earlier pack of the same
// name as it was and no new or temporary file: nothing is written before the pack is complete.
TEST(ProgramWritesKilled, DuringHashingLeavesTheEarlierPack) {
  TempDir dir;
  make_large_sparse_file(dir / "large.bin");  // read at memory speed, stored in no block
  write_file(dir / "large_v5_pack.json", kOldPack);
  const auto before = snapshot(dir.path());
  FaultTally tally;
  tally.run("SIGKILL while hashing", [&] {
    ProcessOptions options = limited();
    // Once 64 MiB of content have been read, the run is in the middle of hashing.
    options.send_signal_when = once_it_has_read(64LL << 20);
    const ProcessResult result =
        run_in(dir.path(), QEB_TEST_PROGRAM, {"large.bin", "p", "large", "--no-tsa"}, options);
    ASSERT_TRUE(result.signal_sent)
        << "the run ended before it was killed: " << result.standard_error;
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_TRUE(temporary_leftovers(dir.path()).empty());
  });
}

// SIGKILL at any moment of a sealing run, half of the time at a random point and half of the time
// as soon as the temporary file appears: the pack file of that name is afterwards either the
// earlier one, byte for byte, or a complete new pack that verifies; never a partial one. A
// temporary file may stay behind when the kill falls between its creation and the rename. How
// often each outcome happened is recorded in the test report, not asserted.
TEST(ProgramWritesKilled, AtAnyMomentThePackIsTheOldOrACompleteNewOne) {
  TempDir dir;
  std::mt19937 rng(7);
  std::string content(4 << 20, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  write_file(dir / "content.bin", content);
  ASSERT_EQ(run_in(dir.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
  int old_kept = 0;
  int temporary_kept = 0;
  int new_written = 0;
  FaultTally tally;
  for (int i = 0; i < 40; ++i) {
    tally.run("kill " + std::to_string(i), [&] {
      write_file(dir / "id_v5_pack.json", kOldPack);
      const bool on_temporary = i % 2 == 1;
      const auto started = std::chrono::steady_clock::now();
      const auto delay =
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng));
      ProcessOptions options = limited();
      options.send_signal_when = [&](pid_t) {
        if (on_temporary) return !temporary_leftovers(dir.path()).empty();
        return std::chrono::steady_clock::now() - started >= delay;
      };
      const ProcessResult result =
          run_in(dir.path(), QEB_TEST_PROGRAM,
                 {"content.bin", "p", "id", "--key", "key.json", "--no-tsa"}, options);
      EXPECT_FALSE(result.timed_out);
      if (read_file(dir / "id_v5_pack.json") == kOldPack) {
        ++old_kept;
      } else {
        ++new_written;
        const ProcessResult verified =
            run_in(dir.path(), QEB_TEST_PROGRAM,
                   {"--verify", "id_v5_pack.json", "--content", "content.bin"});
        EXPECT_EQ(verified.exit_status, 0) << verified.standard_error;
      }
      for (const std::string& name : temporary_leftovers(dir.path())) {
        ++temporary_kept;
        EXPECT_TRUE(result.signal_sent);
        std::filesystem::remove(dir / name);
      }
      EXPECT_EQ(entries(dir.path()),
                (std::vector<std::string>{"content.bin", "id_v5_pack.json", "key.json"}));
    });
  }
  ::testing::Test::RecordProperty("old_pack_kept", old_kept);
  ::testing::Test::RecordProperty("temporary_file_left", temporary_kept);
  ::testing::Test::RecordProperty("new_pack_complete", new_written);
}

// --key-encrypt and --key-decrypt replace only the file they read: when the key file is swapped,
// rewritten or removed after it was read and before the converted file takes its name
// (tests/e2e/key_swap_preload.cpp), the run stops with 101, whatever is at the name stays, the
// file that was read is intact where it was moved, and no temporary file is left.
TEST(ProgramKeyConversion, ReplacesOnlyTheFileItRead) {
  const struct {
    const char* how;
    bool encrypted;  // the key file holds the encrypted form (--key-decrypt) or the plain one
    std::string at_the_name;  // after the run; empty: the name is free
    bool moved;               // the file that was read is at k.json.read
  } table[] = {
      {"swap", false, "another key\n", true},
      {"swap", true, "another key\n", true},
      {"rewrite", false, "another key, rewritten\n", false},
      {"remove", true, "", true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(std::string(row.how) +
                 (row.encrypted ? " while decrypting" : " while encrypting"));
    TempDir dir;
    ASSERT_EQ(run_in(dir.path(), QEB_TEST_PROGRAM, {"--keygen", "k.json"}).exit_status, 0);
    write_file(dir / "pass.txt", "a passphrase\n");
    ASSERT_EQ(::chmod((dir / "pass.txt").c_str(), 0600), 0);
    const std::vector<std::string> passphrase = {"--passphrase-file", "pass.txt"};
    if (row.encrypted) {
      std::vector<std::string> encrypt = {"--key-encrypt", "k.json"};
      encrypt.insert(encrypt.end(), passphrase.begin(), passphrase.end());
      ASSERT_EQ(run_in(dir.path(), QEB_TEST_PROGRAM, encrypt, limited()).exit_status, 0);
    }
    const std::string read = read_file(dir / "k.json");

    ProcessOptions options = limited();
    std::string asan_options = "verify_asan_link_order=0";  // the preloaded library comes first
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
    options.environment = {{"LD_PRELOAD", QEB_TEST_KEY_SWAP_PRELOAD},
                           {"QEB_TEST_KEY_SWAP", std::string(row.how) + ":k.json"},
                           {"ASAN_OPTIONS", asan_options}};
    std::vector<std::string> convert = {row.encrypted ? "--key-decrypt" : "--key-encrypt",
                                        "k.json"};
    convert.insert(convert.end(), passphrase.begin(), passphrase.end());
    const ProcessResult result = run_in(dir.path(), QEB_TEST_PROGRAM, convert, options);
    EXPECT_EQ(result.exit_status, 101) << result.standard_error;
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "qeb_pack_v5: cannot write key file k.json: it changed while it was being "
              "converted\n");
    if (row.at_the_name.empty()) {
      EXPECT_FALSE(std::filesystem::exists(dir / "k.json"));
    } else {
      EXPECT_EQ(read_file(dir / "k.json"), row.at_the_name);
    }
    if (row.moved) {
      EXPECT_EQ(read_file(dir / "k.json.read"), read);
    }
    EXPECT_TRUE(temporary_leftovers(dir.path()).empty())
        << ::testing::PrintToString(entries(dir.path()));
  }
}

}  // namespace
}  // namespace qeb::e2e
