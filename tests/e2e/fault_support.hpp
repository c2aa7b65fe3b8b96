// Shared pieces of the fault tests: a time limit for every run of the program, the temporary
// files of atomic writes, a snapshot of a directory to show that nothing was lost, and a tally of
// the fault cases each test tried and how many of them ended cleanly.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/unprivileged.hpp"

namespace qeb::e2e {

// Far above what any run needs (runs against a loopback TSA give up on it after 5 s, their
// --tsa-timeout): a run that reaches it has hung, and the time-out turns the hang into a failure.
inline constexpr std::chrono::seconds kRunTimeLimit{60};

#if defined(__SANITIZE_ADDRESS__)
#define QEB_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEB_TEST_UNDER_ASAN 1
#endif
#endif
#ifndef QEB_TEST_UNDER_ASAN
#define QEB_TEST_UNDER_ASAN 0
#endif

// A peak resident set far above the program's own (a dozen MiB), far below what reading a 1 GiB
// body or an endless device into memory would take. AddressSanitizer's shadow memory and its
// quarantine of freed blocks multiply the footprint of the same run, hence the larger bound there.
inline constexpr long kMemoryBoundKib = (QEB_TEST_UNDER_ASAN ? 256L : 64L) * 1024;

// A file of 16 GiB that holds only a hole and its last byte: hashing it takes long enough to
// stop a run half-way through.
inline void make_large_sparse_file(const std::filesystem::path& path) {
  std::ofstream sparse(path, std::ios::binary);
  sparse.seekp((std::streamoff{1} << 34) - 1);
  sparse.put('\n');
}

// A ProcessOptions::send_signal_when that fires once the process has read more than `bytes`
// (its rchar in /proc/<pid>/io).
inline std::function<bool(pid_t)> once_it_has_read(long long bytes) {
  return [bytes](pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string field;
    long long value = 0;
    while (io >> field >> value) {
      if (field == "rchar:") return value > bytes;
    }
    return false;
  };
}

inline ProcessOptions limited(ProcessOptions options = {}) {
  options.time_limit = kRunTimeLimit;
  return options;
}

using testing::give_to_unprivileged_user;
using testing::kUnprivilegedGroup;
using testing::kUnprivilegedUser;
using testing::running_as_root;

// Why permission cases cannot run here (root without a working setpriv), or "" when they can.
inline std::string unprivileged_runs_unavailable() {
  if (!running_as_root()) return "";
  static const std::string reason = [] {
    try {
      const ProcessResult probe = testing::run_process(
          {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "true"});
      if (probe.exit_status == 0) return std::string();
      return "setpriv cannot drop to nobody: " + probe.standard_error;
    } catch (const std::exception& error) {
      return std::string(error.what());
    }
  }();
  return reason;
}

// A copy of `program` (and of the trust/ directory beside it, when there is one) in a directory
// that every user may enter (the build tree may lie below one that nobody may), made once.
inline std::filesystem::path unprivileged_program(const std::string& program) {
  static TempDir programs;
  static std::map<std::string, std::filesystem::path> copies;
  auto copy = copies.find(program);
  if (copy == copies.end()) {
    const std::filesystem::path folder = programs / std::to_string(copies.size());
    std::filesystem::create_directory(folder);
    std::filesystem::copy_file(program, folder / "qeb_pack_v5");
    ::chmod(programs.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ::chmod((folder / "qeb_pack_v5").c_str(), 0755);
    const std::filesystem::path certificate =
        std::filesystem::path(program).parent_path() / "trust" / "freetsa-root.pem";
    if (std::filesystem::exists(certificate)) {
      std::filesystem::create_directory(folder / "trust");
      std::filesystem::copy_file(certificate, folder / "trust" / "freetsa-root.pem");
      ::chmod((folder / "trust").c_str(), 0755);
      ::chmod((folder / "trust" / "freetsa-root.pem").c_str(), 0644);
    }
    copy = copies.emplace(program, folder / "qeb_pack_v5").first;
  }
  return copy->second;
}

// Runs `program` like run_in, as the user whom permission bits bind. As root the run goes through
// setpriv, with the unprivileged_program copy. Check unprivileged_runs_unavailable() first.
inline ProcessResult run_unprivileged(const std::filesystem::path& directory,
                                      const std::string& program,
                                      const std::vector<std::string>& arguments,
                                      ProcessOptions options = {}) {
  if (!running_as_root()) return run_in(directory, program, arguments, std::move(options));
  std::vector<std::string> dropped = {"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                      unprivileged_program(program).string()};
  dropped.insert(dropped.end(), arguments.begin(), arguments.end());
  return run_in(directory, "setpriv", dropped, std::move(options));
}

// The rows of a table test that cannot run here, each with its reason. A test that leaves rows out
// runs all the others and then reports itself skipped (unless it has already failed), so that a
// run that leaves cases out never reads as a full pass:
//   if (skipped.any() && !HasFailure()) GTEST_SKIP() << skipped.text();
class SkippedRows {
 public:
  void add(const std::string& row, const std::string& reason) {
    text_ += (text_.empty() ? "" : "; ") + row + ": " + reason;
  }
  bool any() const { return !text_.empty(); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A FIFO, a listening-socket file or a null device at `path`: things that atomic replacement
// would destroy rather than write to. mknod of a device needs root; false when it is refused.
inline void make_fifo(const std::filesystem::path& path) {
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path;
}
inline void make_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path) << path;
  std::strcpy(address.sun_path, path.c_str());
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);  // the socket file stays behind
  ASSERT_EQ(bound, 0) << path;
}
inline bool make_null_device(const std::filesystem::path& path) {
  return ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
}

// Names of the temporary files that atomic writes leave behind when they are interrupted.
inline std::vector<std::string> temporary_leftovers(const std::filesystem::path& directory) {
  std::vector<std::string> found;
  for (const std::string& name : entries(directory)) {
    if (name.rfind(".qeb-", 0) == 0) found.push_back(name);
  }
  return found;
}

// Every entry below `directory` with the bytes of each regular file ("<dir>" for directories, the
// size alone for files above 1 MiB).
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& directory) {
  std::map<std::string, std::string> contents;
  for (auto it = std::filesystem::recursive_directory_iterator(directory);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const auto& entry = *it;
    const std::string name = entry.path().lexically_relative(directory).string();
    if (entry.is_symlink()) {
      // The link itself, with the text it holds; it is not followed (it may lead nowhere).
      it.disable_recursion_pending();
      contents[name] = "<link to " + std::filesystem::read_symlink(entry.path()).string() + ">";
    } else if (entry.is_directory()) {
      contents[name] = "<dir>";
    } else if (entry.is_regular_file() && entry.file_size() > (1u << 20)) {
      contents[name] = "<" + std::to_string(entry.file_size()) + " bytes>";
    } else if (entry.is_regular_file()) {
      try {
        contents[name] = testing::read_file(entry.path());
      } catch (const std::runtime_error&) {
        contents[name] = "<unreadable>";
      }
    } else {
      contents[name] = "<special>";
    }
  }
  return contents;
}

// The last line of a text without its line feed ("" for an empty text).
inline std::string last_line(const std::string& text) {
  const std::vector<std::string> all = lines(text);
  return all.empty() ? std::string() : all.back();
}

// Counts the cases a test tries and those that ended without a failed expectation, and records
// both as test properties ("fault_cases", "clean_cases") in the XML/JSON test report.
class FaultTally {
 public:
  FaultTally() = default;
  FaultTally(const FaultTally&) = delete;
  FaultTally& operator=(const FaultTally&) = delete;
  ~FaultTally() {
    ::testing::Test::RecordProperty("fault_cases", tried_);
    ::testing::Test::RecordProperty("clean_cases", clean_);
  }

  template <typename Body>
  void run(const std::string& name, Body&& body) {
    SCOPED_TRACE(name);
    const int before = failures();
    body();
    ++tried_;
    if (failures() == before) ++clean_;
  }

 private:
  static int failures() {
    const ::testing::TestResult* result =
        ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int count = 0;
    for (int i = 0; i < result->total_part_count(); ++i) {
      if (result->GetTestPartResult(i).failed()) ++count;
    }
    return count;
  }

  int tried_ = 0;
  int clean_ = 0;
};

}  // namespace qeb::e2e
