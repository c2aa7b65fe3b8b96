// Shared pieces of the fault tests: a time limit for every run of the program, the temporary
// files of atomic writes, a snapshot of a directory to show that nothing was lost, and a tally of
// the fault cases each test tried and how many of them ended cleanly.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"

namespace qeb::e2e {

// Far above what any run needs (the loopback build gives up on the network after 10 s): a run
// that reaches it has hung, and the time-out turns the hang into a failure.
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
inline constexpr long kMemoryBoundKib = (QEB_TEST_UNDER_ASAN ? 256 : 64) * 1024;

inline ProcessOptions limited(ProcessOptions options = {}) {
  options.time_limit = kRunTimeLimit;
  return options;
}

inline bool running_as_root() { return ::geteuid() == 0; }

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
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
    const std::string name = std::filesystem::relative(entry.path(), directory).string();
    if (entry.is_symlink()) {
      contents[name] = "<link>";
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
