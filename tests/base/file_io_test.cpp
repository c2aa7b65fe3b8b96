#include "base/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "base/os_error.hpp"
#include "support/temp_dir.hpp"

namespace qeb {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

mode_t permissions(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Everything in `dir` whose name starts with ".qeb-": temporary files left behind.
std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".qeb-", 0) == 0) names.push_back(name);
  }
  return names;
}

std::string binary_contents(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  return bytes;
}

TEST(WriteFileAtomically, CreatesAndReplaces) {
  TempDir dir;
  const auto path = dir / "out.json";
  const std::string first = binary_contents(100000);
  ASSERT_TRUE(write_file_atomically(path, as_bytes(first), FileAccess::kDefault).ok());
  EXPECT_EQ(testing::read_file(path), first);

  const std::string shorter = std::string("short\0text", 10);
  ASSERT_TRUE(write_file_atomically(path, as_bytes(shorter), FileAccess::kDefault).ok());
  EXPECT_EQ(testing::read_file(path), shorter);

  ASSERT_TRUE(write_file_atomically(path, ByteView(), FileAccess::kOwnerOnly).ok());
  EXPECT_EQ(testing::read_file(path), "");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(WriteFileAtomically, BareNameGoesToTheWorkingDirectory) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  const Status written = write_file_atomically("bare.json", as_bytes("{}"), FileAccess::kDefault);
  fs::current_path(previous);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(testing::read_file(dir / "bare.json"), "{}");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

struct ModeCase {
  mode_t umask;
  FileAccess access;
  mode_t expected;
};

TEST(WriteFileAtomically, Permissions) {
  const ModeCase cases[] = {
      {0000, FileAccess::kOwnerOnly, 0600}, {0022, FileAccess::kOwnerOnly, 0600},
      {0077, FileAccess::kOwnerOnly, 0600}, {0277, FileAccess::kOwnerOnly, 0600},
      {0000, FileAccess::kDefault, 0666},   {0022, FileAccess::kDefault, 0644},
      {0027, FileAccess::kDefault, 0640},   {0077, FileAccess::kDefault, 0600},
  };
  for (const ModeCase& c : cases) {
    TempDir dir;
    const auto fresh = dir / "fresh";
    const auto existing = dir / "existing";
    testing::write_file(existing, "old");
    ASSERT_EQ(::chmod(existing.c_str(), c.access == FileAccess::kOwnerOnly ? 0644 : 0600), 0);
    {
      ScopedUmask mask(c.umask);
      ASSERT_TRUE(write_file_atomically(fresh, as_bytes("new"), c.access).ok());
      ASSERT_TRUE(write_file_atomically(existing, as_bytes("new"), c.access).ok());
    }
    EXPECT_EQ(permissions(fresh), c.expected) << std::oct << "umask " << c.umask;
    // A replaced file takes the new file's mode, not the old one's.
    EXPECT_EQ(permissions(existing), c.expected) << std::oct << "umask " << c.umask;
    EXPECT_EQ(testing::read_file(existing), "new");
  }
}

TEST(WriteFileAtomically, TargetIsADirectory) {
  TempDir dir;
  const auto target = dir / "taken";
  fs::create_directory(target);
  testing::write_file(target / "inside", "kept");
  const Status written = write_file_atomically(target, as_bytes("new"), FileAccess::kDefault);
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(testing::read_file(target / "inside"), "kept");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(WriteFileAtomically, MissingDirectory) {
  TempDir dir;
  const Status written =
      write_file_atomically(dir / "no-such-dir" / "out.json", as_bytes("x"), FileAccess::kDefault);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), os_error_text(ENOENT));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(WriteFileAtomically, UnwritableDirectoryLeavesTheOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  TempDir dir;
  const auto path = dir / "out.json";
  testing::write_file(path, "old contents");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  const Status written = write_file_atomically(path, as_bytes("new"), FileAccess::kOwnerOnly);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), os_error_text(EACCES));
  EXPECT_EQ(testing::read_file(path), "old contents");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// A write that fails half-way (here: the file size limit, which binds root too) must leave the
// existing file as it was and remove the partly written temporary file.
TEST(WriteFileAtomically, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const auto path = dir / "out.json";
  const std::string old_contents = binary_contents(3000);
  testing::write_file(path, old_contents);

  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  rlimit small = previous_limit;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string big = binary_contents(100000);
  const Status written = write_file_atomically(path, as_bytes(big), FileAccess::kDefault);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &previous_limit), 0);
  std::signal(SIGXFSZ, previous_handler);

  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), os_error_text(EFBIG));
  EXPECT_EQ(testing::read_file(path), old_contents);
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

TEST(ReadWholeFile, ReadsEveryByte) {
  TempDir dir;
  const std::string contents = binary_contents(200000);
  testing::write_file(dir / "f", contents);
  auto read = read_whole_file(dir / "f");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value(), contents);

  testing::write_file(dir / "empty", "");
  auto empty = read_whole_file(dir / "empty");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), "");
}

TEST(ReadWholeFile, ErrorsCarryTheOsErrorNumber) {
  TempDir dir;
  auto missing = read_whole_file(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), os_error_text(ENOENT));
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto directory = read_whole_file(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error(), "Is a directory (os error 21)");
}

// Scratch files are created new and private: nothing already at the path, not even a symbolic
// link to a file the test owns, is written through.
TEST(WriteNewPrivateFile, CreatesOnlyNewPrivateFiles) {
  TempDir dir;
  const auto path = dir / "scratch";
  const mode_t old_umask = ::umask(0);
  const Status created = write_new_private_file(path, as_bytes("contents"));
  ::umask(old_umask);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(testing::read_file(path), "contents");
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  const Status again = write_new_private_file(path, as_bytes("other"));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), os_error_text(EEXIST));
  EXPECT_EQ(testing::read_file(path), "contents");

  testing::write_file(dir / "victim", "keep");
  std::filesystem::create_symlink(dir / "victim", dir / "planted");
  const Status through_link = write_new_private_file(dir / "planted", as_bytes("other"));
  ASSERT_FALSE(through_link.ok());
  EXPECT_EQ(testing::read_file(dir / "victim"), "keep");

  const Status failed = write_new_private_file(dir / "missing" / "x", as_bytes("x"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), os_error_text(ENOENT));
}

}  // namespace
}  // namespace qeb
