// Every file the program reads (the content to seal, the artifact given to --verify --content, the
// pack, the key) named by a path that is missing, a directory, unreadable, a FIFO or a device:
// each run ends promptly with its own status and the operating system's text, writes nothing and
// keeps its memory small. Only regular files are read: a FIFO whose writer never closes and
// /dev/zero would otherwise block the run or fill its memory.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "e2e/fault_support.hpp"

namespace qeb::e2e {
namespace {

using testing::write_file;

enum class Kind {
  kMissing,
  kDirectory,
  kUnreadable,
  kFifo,
  kFifoWithOpenWriter,
  kDevZero,
  kSocket
};

struct InputCase {
  const char* name;
  Kind kind;
  std::string error;  // the operating system's text, or the program's own for non-files
};

void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

// A FIFO that stays open for writing (and holds unread bytes) until the test ends: a reader that
// waited for its end would wait forever.
class OpenFifoWriter {
 public:
  explicit OpenFifoWriter(const std::filesystem::path& fifo)
      : fd_(::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) {
    if (fd_ >= 0) {
      const ssize_t written = ::write(fd_, "bytes that never end", 20);
      (void)written;
    }
  }
  ~OpenFifoWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFifoWriter(const OpenFifoWriter&) = delete;
  OpenFifoWriter& operator=(const OpenFifoWriter&) = delete;
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// A UNIX socket file with no one listening.
void make_socket_file(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

class InputFault : public ::testing::TestWithParam<InputCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0);
    write_file(dir_ / "content.bin", "sealed bytes");
    const ProcessResult sealed =
        run({"content.bin", "prof", "good", "--key", "key.json", "--no-tsa"});
    ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  }

  // Runs the program in the test directory; as a user whom permission bits bind once
  // `unprivileged_` is set.
  ProcessResult run(const std::vector<std::string>& arguments) {
    if (unprivileged_) return run_unprivileged(dir_.path(), QEB_TEST_PROGRAM, arguments, limited());
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments, limited());
  }

  TempDir dir_;
  bool unprivileged_ = false;
};

TEST_P(InputFault, EndsPromptlyWithTheReadErrorAndWritesNothing) {
  const InputCase& input = GetParam();
  std::string path = (dir_ / "input").string();
  std::unique_ptr<OpenFifoWriter> writer;
  switch (input.kind) {
    case Kind::kMissing:
      break;
    case Kind::kDirectory:
      std::filesystem::create_directory(path);
      break;
    case Kind::kUnreadable:
      // Permission bits do not stop root: as root, every run of this case is nobody's, and the
      // directory with the key and the pack becomes nobody's too.
      if (!unprivileged_runs_unavailable().empty()) GTEST_SKIP() << unprivileged_runs_unavailable();
      write_file(path, "{}");
      ASSERT_EQ(::chmod(path.c_str(), 0), 0);
      give_to_unprivileged_user(dir_.path());
      unprivileged_ = true;
      break;
    case Kind::kFifo:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      break;
    case Kind::kFifoWithOpenWriter:
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      writer = std::make_unique<OpenFifoWriter>(path);
      ASSERT_TRUE(writer->valid());
      break;
    case Kind::kDevZero:
      path = "/dev/zero";
      break;
    case Kind::kSocket:
      make_socket_file(path);
      break;
  }
  const auto before = snapshot(dir_.path());
  const auto no_leftover = [&] { EXPECT_EQ(snapshot(dir_.path()), before); };
  const auto ended_in_time = [](const ProcessResult& result) {
    EXPECT_FALSE(result.timed_out);
    EXPECT_LT(result.max_rss_kib, kMemoryBoundKib);
  };
  FaultTally tally;

  tally.run("content to seal", [&] {
    const ProcessResult result = run({path, "prof", "new", "--key", "key.json", "--no-tsa"});
    ended_in_time(result);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(lines(result.standard_error).size(), 1u) << result.standard_error;
    EXPECT_TRUE(result.standard_error.ends_with("cannot read content: " + input.error + "\n"))
        << result.standard_error;
    no_leftover();
  });
  tally.run("artifact to verify", [&] {
    const ProcessResult result = run({"--verify", "good_v5_pack.json", "--content", path});
    ended_in_time(result);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "VERIFICATION FAILED\nCode: CONTENT_READ_FAILED\nReason: " + input.error + "\n");
    no_leftover();
  });
  tally.run("pack to verify", [&] {
    const ProcessResult result = run({"--verify", path});
    ended_in_time(result);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "ERROR: " + input.error + "\n");
    no_leftover();
  });
  tally.run("key file", [&] {
    const ProcessResult result = run({"content.bin", "prof", "new", "--key", path, "--no-tsa"});
    ended_in_time(result);
    EXPECT_EQ(result.exit_status, 101);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(lines(result.standard_error).size(), 1u) << result.standard_error;
    EXPECT_TRUE(result.standard_error.ends_with(": " + input.error + "\n"))
        << result.standard_error;
    no_leftover();
  });
}

INSTANTIATE_TEST_SUITE_P(
    ProgramInputs, InputFault,
    ::testing::Values(
        InputCase{"Missing", Kind::kMissing, "No such file or directory (os error 2)"},
        InputCase{"Directory", Kind::kDirectory, "Is a directory (os error 21)"},
        InputCase{"Unreadable", Kind::kUnreadable, "Permission denied (os error 13)"},
        InputCase{"FifoWithoutWriter", Kind::kFifo, "not a regular file"},
        InputCase{"FifoWhoseWriterNeverCloses", Kind::kFifoWithOpenWriter, "not a regular file"},
        InputCase{"DevZero", Kind::kDevZero, "not a regular file"},
        InputCase{"Socket", Kind::kSocket, "not a regular file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qeb::e2e
