#include "base/file_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/os_error.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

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

// The write runs as a user whom permission bits bind (as root: in a child process that has become
// nobody, the owner of the directory).
TEST(WriteFileAtomically, UnwritableDirectoryLeavesTheOldFile) {
  TempDir dir;
  const auto path = dir / "out.json";
  testing::write_file(path, "old contents");
  testing::give_to_unprivileged_user(dir.path());
  ASSERT_EQ(::chmod(dir.path().c_str(), 0500), 0);
  const std::string outcome = testing::as_unprivileged_user([&path] {
    const Status written = write_file_atomically(path, as_bytes("new"), FileAccess::kOwnerOnly);
    return written.ok() ? std::string("written") : written.error();
  });
  ::chmod(dir.path().c_str(), 0700);
  EXPECT_EQ(outcome, os_error_text(EACCES));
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

// What stands at an output path, for the cases below.
enum class Kind { kFile, kFifo, kSocket, kDevice, kDirectory, kMissing };

Kind kind_at(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return Kind::kMissing;
  if (S_ISREG(status.st_mode)) return Kind::kFile;
  if (S_ISFIFO(status.st_mode)) return Kind::kFifo;
  if (S_ISSOCK(status.st_mode)) return Kind::kSocket;
  if (S_ISDIR(status.st_mode)) return Kind::kDirectory;
  return Kind::kDevice;
}

void make_socket(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
  ASSERT_EQ(bound, 0);
}

// A directory with one of everything an output path may meet: a regular file, links to it (one
// relative, one absolute, a chain, one in another directory), a dangling link, links in a loop, a
// FIFO, a socket, a directory, and (for root) a null device.
class OutputPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "other");
    testing::write_file(dir_ / "file", "old");
    testing::write_file(dir_ / "other" / "far", "old far");
    fs::create_symlink("file", dir_ / "link");
    fs::create_symlink(dir_ / "file", dir_ / "absolute-link");
    fs::create_symlink("link", dir_ / "chain");
    fs::create_symlink("other/far", dir_ / "link-away");
    fs::create_symlink("../file", dir_ / "other" / "back");
    fs::create_symlink("other/back", dir_ / "link-away-and-back");
    fs::create_symlink("other/new", dir_ / "dangling");
    fs::create_symlink("loop-b", dir_ / "loop-a");
    fs::create_symlink("loop-a", dir_ / "loop-b");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0644), 0);
    make_socket(dir_ / "socket");
    fs::create_directory(dir_ / "directory");
    fs::create_symlink("fifo", dir_ / "link-to-fifo");
    fs::create_symlink("/dev/null", dir_ / "link-to-dev-null");
    has_device_ = ::mknod((dir_ / "device").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  }

  TempDir dir_;
  bool has_device_ = false;
};

struct ResolveCase {
  const char* path;    // below the test directory; absolute when it starts with "/"
  const char* target;  // expected target below the test directory; "" when refused
  bool exists;
  std::string error;
};

TEST_F(OutputPaths, ResolveFollowsLinksAndRefusesWhatIsNotARegularFile) {
  const ResolveCase cases[] = {
      {"new", "new", false, ""},
      {"file", "file", true, ""},
      {"link", "file", true, ""},
      {"absolute-link", "file", true, ""},
      {"chain", "file", true, ""},
      {"link-away", "other/far", true, ""},
      {"link-away-and-back", "other/../file", true, ""},
      {"dangling", "other/new", false, ""},
      {"other/far", "other/far", true, ""},
      {"loop-a", "", false, os_error_text(ELOOP)},
      {"fifo", "", false, "not a regular file"},
      {"socket", "", false, "not a regular file"},
      {"device", "", false, "not a regular file"},
      {"link-to-fifo", "", false, "not a regular file"},
      {"link-to-dev-null", "", false, "not a regular file"},
      {"/dev/null", "", false, "not a regular file"},
      {"directory", "", false, os_error_text(EISDIR)},
      {"missing/new", "", false, os_error_text(ENOENT)},
      {"file/new", "", false, os_error_text(ENOTDIR)},
      {"", "", false, os_error_text(ENOENT)},
  };
  for (const ResolveCase& c : cases) {
    SCOPED_TRACE(c.path);
    if (std::string(c.path) == "device" && !has_device_) continue;
    const fs::path path =
        c.path[0] == '/' ? fs::path(c.path) : (c.path[0] == 0 ? fs::path() : dir_ / c.path);
    const auto target = resolve_output_path(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(target.ok());
      EXPECT_EQ(target.error(), c.error);
      continue;
    }
    ASSERT_TRUE(target.ok()) << target.error();
    EXPECT_EQ(fs::weakly_canonical(target->path), fs::weakly_canonical(dir_ / c.target));
    EXPECT_EQ(target->file.has_value(), c.exists);
    struct stat directory {};
    ASSERT_EQ(::stat(target->path.parent_path().c_str(), &directory), 0);
    EXPECT_EQ(target->directory, (FileIdentity{directory.st_dev, directory.st_ino}));
  }
  // The kernel follows at most 40 links in one lookup; so does the resolver.
  fs::create_symlink("file", dir_ / "hop0");
  for (int i = 1; i <= 41; ++i) {
    fs::create_symlink("hop" + std::to_string(i - 1), dir_ / ("hop" + std::to_string(i)));
  }
  EXPECT_TRUE(resolve_output_path(dir_ / "hop39").ok());
  const auto too_long = resolve_output_path(dir_ / "hop40");
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error(), os_error_text(ELOOP));
  // The same bound as open(2): 40 links are followed, the 41st is refused.
  const int opened = ::open((dir_ / "hop39").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(opened, 0);
  if (opened >= 0) ::close(opened);
  EXPECT_EQ(::open((dir_ / "hop40").c_str(), O_RDONLY | O_CLOEXEC), -1);
  EXPECT_EQ(errno, ELOOP);
}

// Writing through a link replaces the file at the end of the chain in that file's directory; the
// links stay links with the same text, and no temporary file stays anywhere.
TEST_F(OutputPaths, WritesGoThroughLinks) {
  const std::pair<const char*, const char*> cases[] = {
      {"link", "file"},           {"absolute-link", "file"}, {"chain", "file"},
      {"link-away", "other/far"}, {"dangling", "other/new"}, {"link-away-and-back", "file"},
  };
  for (const auto& [link, target] : cases) {
    SCOPED_TRACE(link);
    const fs::path link_text = fs::read_symlink(dir_ / link);
    const std::string contents = std::string("through ") + link;
    for (const FileAccess access : {FileAccess::kDefault, FileAccess::kOwnerOnly}) {
      const Status written = write_file_atomically(dir_ / link, as_bytes(contents), access);
      ASSERT_TRUE(written.ok()) << written.error();
      EXPECT_TRUE(fs::is_symlink(dir_ / link));
      EXPECT_EQ(fs::read_symlink(dir_ / link), link_text);
      EXPECT_EQ(testing::read_file(dir_ / target), contents);
    }
    EXPECT_TRUE(leftovers(dir_.path()).empty());
    EXPECT_TRUE(leftovers(dir_ / "other").empty());
  }
}

// A FIFO, socket, device or directory at the path, or behind a link, stays what it was: atomic
// replacement would destroy it. Creating refuses them in the same way.
TEST_F(OutputPaths, RefusedTargetsStayInPlace) {
  struct Case {
    const char* path;
    const char* refused;  // what stands at the end of the path
    Kind kind;
  };
  const Case cases[] = {
      {"fifo", "fifo", Kind::kFifo},         {"socket", "socket", Kind::kSocket},
      {"device", "device", Kind::kDevice},   {"directory", "directory", Kind::kDirectory},
      {"link-to-fifo", "fifo", Kind::kFifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    if (std::string(c.path) == "device" && !has_device_) continue;
    const Status written =
        write_file_atomically(dir_ / c.path, as_bytes("x"), FileAccess::kDefault);
    EXPECT_FALSE(written.ok());
    const auto created =
        create_file_atomically(dir_ / c.path, as_bytes("x"), FileAccess::kOwnerOnly);
    EXPECT_FALSE(created.ok());
    EXPECT_EQ(kind_at(dir_ / c.refused), c.kind);
    EXPECT_TRUE(leftovers(dir_.path()).empty());
  }
  EXPECT_TRUE(fs::is_symlink(dir_ / "link-to-fifo"));
}

// The kernel decides who may replace a file, with the effective ids: a write-protected file is
// refused to its owner (as root: to nobody, its owner, in a child process) and replaced by root,
// whom permission bits do not bind (only when the suite runs as root).
TEST(WriteFileAtomically, WriteProtectedFile) {
  TempDir dir;
  const auto path = dir / "pack.json";
  testing::write_file(path, "protected");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  testing::give_to_unprivileged_user(dir.path());
  const std::string outcome = testing::as_unprivileged_user([&path] {
    const Status written = write_file_atomically(path, as_bytes("new"), FileAccess::kDefault);
    return written.ok() ? std::string("written") : written.error();
  });
  EXPECT_EQ(outcome, os_error_text(EACCES));
  EXPECT_EQ(testing::read_file(path), "protected");
  EXPECT_TRUE(leftovers(dir.path()).empty());

  if (!testing::running_as_root()) return;
  const Status written = write_file_atomically(path, as_bytes("new"), FileAccess::kDefault);
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_EQ(testing::read_file(path), "new");
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// The conditional replacement goes ahead only while the path leads to the file that was read: its
// snapshot taken through a link, then the file left alone, touched (same bytes, new modification
// time), replaced by a copy, or moved with a link to it left in its place (the path still leads to
// it, through one more link, and it is what gets replaced). Whatever it refuses stays as it was,
// and no temporary file is left.
TEST(ReplaceFileAtomicallyIfUnchanged, ReplacesOnlyTheFileThatWasRead) {
  const struct {
    const char* name;
    std::function<void(const fs::path& dir)> change;
    bool replaced;
  } table[] = {
      {"unchanged", [](const fs::path&) {}, true},
      {"touched",
       [](const fs::path& dir) {
         const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "key.json").c_str(), times, 0), 0);
       },
       false},
      {"copied over",
       [](const fs::path& dir) {
         fs::copy_file(dir / "key.json", dir / "copy");
         fs::rename(dir / "copy", dir / "key.json");
       },
       false},
      {"moved, a link in its place",
       [](const fs::path& dir) {
         fs::rename(dir / "key.json", dir / "moved.json");
         fs::create_symlink("moved.json", dir / "key.json");
       },
       true},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    testing::write_file(dir / "key.json", "old");
    fs::create_symlink("key.json", dir / "link");
    const auto read = read_regular_file(dir / "link");
    ASSERT_TRUE(read.ok()) << read.error();
    row.change(dir.path());
    const auto outcome = replace_file_atomically_if_unchanged(
        dir / "link", as_bytes("new"), FileAccess::kOwnerOnly, read->snapshot);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(*outcome, row.replaced ? ReplaceOutcome::kReplaced : ReplaceOutcome::kFileChanged);
    EXPECT_EQ(testing::read_file(dir / "key.json"), row.replaced ? "new" : "old");
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST(CreateFileAtomically, CreatesButNeverReplaces) {
  TempDir dir;
  const auto path = dir / "key.json";
  const mode_t previous = ::umask(0);
  const auto created = create_file_atomically(path, as_bytes("first"), FileAccess::kOwnerOnly);
  ::umask(previous);
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(*created, CreateOutcome::kCreated);
  EXPECT_EQ(testing::read_file(path), "first");
  EXPECT_EQ(permissions(path), 0600u);
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_nlink, 1u);  // no second name left behind

  fs::create_symlink("key.json", dir / "link");
  for (const fs::path& taken : {path, dir / "link"}) {
    const auto again = create_file_atomically(taken, as_bytes("second"), FileAccess::kOwnerOnly);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*again, CreateOutcome::kNameTaken);
    EXPECT_EQ(testing::read_file(path), "first");
  }
  EXPECT_EQ(create_file_atomically(dir / "no-such-dir" / "k", as_bytes("x"), FileAccess::kDefault)
                .error(),
            os_error_text(ENOENT));
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

// Threads that create the same names at the same moment: each name is created exactly once, and
// it holds the bytes of the one writer that was told kCreated.
TEST(CreateFileAtomically, ConcurrentCreatorsOfOneNameHaveOneWinner) {
  constexpr int kNames = 200;
  constexpr int kThreads = 4;
  TempDir dir;
  std::vector<std::vector<CreateOutcome>> outcomes(kThreads, std::vector<CreateOutcome>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kNames; ++n) {
        const auto created =
            create_file_atomically(dir / std::to_string(n), as_bytes("writer " + std::to_string(t)),
                                   FileAccess::kOwnerOnly);
        ASSERT_TRUE(created.ok()) << created.error();
        outcomes[t][n] = *created;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int n = 0; n < kNames; ++n) {
    int winners = 0;
    int winner = -1;
    for (int t = 0; t < kThreads; ++t) {
      if (outcomes[t][n] == CreateOutcome::kCreated) {
        ++winners;
        winner = t;
      }
    }
    ASSERT_EQ(winners, 1) << "name " << n;
    EXPECT_EQ(testing::read_file(dir / std::to_string(n)), "writer " + std::to_string(winner));
  }
  EXPECT_TRUE(leftovers(dir.path()).empty());
}

struct SameFileCase {
  const char* a;
  const char* b;
  bool same;
};

// Two output paths are one file when they end in one existing file (by device and inode, so also
// through links and hard links) or in one free name of one directory, however spelt.
TEST_F(OutputPaths, SameOutputFile) {
  fs::create_hard_link(dir_ / "file", dir_ / "hard");
  const SameFileCase cases[] = {
      {"file", "file", true},
      {"file", "link", true},
      {"file", "chain", true},
      {"file", "hard", true},
      {"file", "other/../file", true},
      {"file", "link-away-and-back", true},
      {"new", "new", true},
      {"new", "./other/../new", true},
      {"other/new", "dangling", true},
      {"file", "other/far", false},
      {"new", "newer", false},
      {"new", "other/new", false},
      {"file", "new", false},
  };
  for (const SameFileCase& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    const auto a = resolve_output_path(dir_ / c.a);
    const auto b = resolve_output_path(dir_ / c.b);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(same_output_file(*a, *b), c.same);
    EXPECT_EQ(same_output_file(*b, *a), c.same);
  }
}

TEST(ReadRegularFile, ReportsThePermissionBitsOfWhatItRead) {
  TempDir dir;
  testing::write_file(dir / "key.json", "secret");
  fs::create_symlink("key.json", dir / "link");
  for (const mode_t mode : {0600, 0400, 0640, 0604, 04755}) {
    ASSERT_EQ(::chmod((dir / "key.json").c_str(), mode), 0);
    const auto read = read_regular_file(dir / "link");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->bytes, "secret");
    EXPECT_EQ(read->permissions, mode) << std::oct << mode;
  }
}

// A size limit refuses a larger file, also one whose size the kernel reports as 0 and that turns
// out larger while it is read (a file of /proc).
TEST(ReadRegularFile, SizeLimit) {
  TempDir dir;
  testing::write_file(dir / "ten", "0123456789");
  const auto exact = read_regular_file(dir / "ten", 10);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(exact->bytes, "0123456789");
  const auto over = read_regular_file(dir / "ten", 9);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "larger than 9 bytes");

  struct stat status {};
  ASSERT_EQ(::stat("/proc/self/status", &status), 0);
  ASSERT_EQ(status.st_size, 0);
  const auto growing = read_regular_file("/proc/self/status", 100);
  ASSERT_FALSE(growing.ok());
  EXPECT_EQ(growing.error(), "larger than 100 bytes");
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
