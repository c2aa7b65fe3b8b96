// --verify starts the token's `openssl ts -verify` as soon as the pack has been read, before any
// of its own checks, and the token step takes that child over when it is the check it would make.
// Whatever ends the run before then (an option, a check of the pack, a local check of the token)
// leaves no child and no scratch directory behind, and every report is the one a run with the
// system's openssl gives.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/fault_support.hpp"
#include "support/loopback_tsa.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackTsa;
using testing::write_file;

// Waits, a bounded while, until no process `pid` is left.
bool gone(int pid) {
  for (int i = 0; i < 200; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The processes whose argument vector names `text` somewhere; one that ends while it is read is
// not counted.
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string arguments;
    char buffer[4096];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
      arguments.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(fd);
    if (arguments.find(text) != std::string::npos) found.push_back(name);
  }
  return found;
}

std::vector<int> pids_in(const std::filesystem::path& path) {
  std::vector<int> pids;
  std::ifstream in(path);
  for (int pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

struct EarlyCase {
  const char* name;
  std::function<void(nlohmann::json& pack, std::vector<std::string>& arguments)> change;
  int exit_status;
};

class EarlyTokenCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run({"--keygen", "key.json"}, {}).exit_status, 0);
    write_file(dir_ / "content.bin", "bytes with a time-stamp");
    write_file(dir_ / "no-certificate.pem", "not a certificate\n");
    LoopbackTsa tsa(0, QEB_TEST_E2E_DIR "/pki");
    const ProcessResult sealed = run({"content.bin", "prof", "case", "--key", "key.json"},
                                     with_tsa_endpoint(tsa.endpoint()));
    ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
    pack_ = read_json(dir_ / "case_v5_pack.json");
    ASSERT_EQ(pack_["tsa"]["present"], true);
    std::filesystem::create_directory(dir_ / "tmp");
  }

  // An openssl that records its pid and then either starts a descendant in its process group,
  // with its own arguments (which name the scratch directory) on its command line, and waits (a
  // bounded while: the run must stop it), or becomes the system's openssl.
  void stub_openssl(bool waits) {
    const std::string records = (tools_ / "pids").string();
    write_file(
        tools_ / "openssl",
        "#!/bin/sh\nPATH=/usr/bin:/bin\n"
        "echo $$ >> '" +
            records + "'\n" +
            (waits ? "sh -c 'sleep 30' descendant \"$@\" &\nwait\n" : "exec openssl \"$@\"\n"));
    ::chmod((tools_ / "openssl").c_str(), 0755);
  }

  ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options) {
    options.environment["TMPDIR"] = (dir_ / "tmp").string();
    options.time_limit = std::chrono::seconds(20);
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments,
                  limited(with_loopback_trust(std::move(options))));
  }

  ProcessResult run_with_stub(const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.environment["PATH"] = tools_.path().string() + ":/usr/bin:/bin";
    return run(arguments, options);
  }

  // Runs the case with the system's openssl and with a stub that never ends by itself: the
  // reports are the same, and the stub and its descendant are gone, as is every scratch
  // directory, when the run returns.
  void expect_case(const EarlyCase& c) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tools_ / "pids");
    nlohmann::json pack = pack_;
    std::vector<std::string> arguments = {"--verify", "altered.json"};
    c.change(pack, arguments);
    write_file(dir_ / "altered.json", pack.dump(2));

    const ProcessResult expected = run(arguments, {});
    stub_openssl(true);
    const ProcessResult stubbed = run_with_stub(arguments);
    EXPECT_FALSE(stubbed.timed_out);
    EXPECT_EQ(stubbed.exit_status, c.exit_status) << stubbed.standard_error;
    EXPECT_EQ(stubbed.exit_status, expected.exit_status);
    EXPECT_EQ(stubbed.standard_output, expected.standard_output);
    EXPECT_EQ(stubbed.standard_error, expected.standard_error);
    EXPECT_TRUE(scratch_leftovers(dir_ / "tmp").empty()) << "a scratch directory was left behind";
    // The run may end before the stub has got as far as recording itself; whatever it started
    // names the scratch directory, under this test's own TMPDIR.
    for (const int pid : pids_in(tools_ / "pids")) EXPECT_TRUE(gone(pid)) << "process " << pid;
    EXPECT_TRUE(processes_naming((dir_ / "tmp").string()).empty()) << "a process was left";
  }

  TempDir dir_;
  TempDir tools_;
  nlohmann::json pack_;
};

TEST_F(EarlyTokenCheck, WhatEndsTheRunFirstStopsTheChild) {
  const std::vector<EarlyCase> cases = {
      {"the signature does not verify",
       [](nlohmann::json& pack, std::vector<std::string>&) {
         std::string signature = pack["signatures"][0]["signature"];
         signature[0] = signature[0] == '0' ? '1' : '0';
         pack["signatures"][0]["signature"] = signature;
       },
       1},
      {"the pack's version is not supported",
       [](nlohmann::json& pack, std::vector<std::string>&) { pack["version"] = 4; }, 1},
      {"the stored time is not the token's (a local check of the token)",
       [](nlohmann::json& pack, std::vector<std::string>&) {
         pack["tsa"]["time"] = "2001-01-01T00:00:00Z";
       },
       1},
      {"the content is another file",
       [](nlohmann::json&, std::vector<std::string>& arguments) {
         arguments.insert(arguments.end(), {"--content", "no-certificate.pem"});
       },
       1},
      {"--tsa-root holds no certificate",
       [](nlohmann::json&, std::vector<std::string>& arguments) {
         arguments.insert(arguments.end(), {"--tsa-root", "no-certificate.pem"});
       },
       2},
  };
  for (const EarlyCase& c : cases) expect_case(c);
}

// The certificates of the --tsa-root files are decoded only once the child is running; a file
// without one is still the diagnostic that comes first, before a later option's and before a
// pack that cannot be read.
TEST_F(EarlyTokenCheck, TrustRootDiagnosticComesFirst) {
  const std::string diagnostic =
      "qeb_pack_v5: --tsa-root wants a readable file of PEM certificates, got "
      "'no-certificate.pem': no PEM certificate in it\n";
  const std::vector<std::vector<std::string>> runs = {
      {"--verify", "case_v5_pack.json", "--tsa-root", "no-certificate.pem"},
      {"--verify", "case_v5_pack.json", "--tsa-root", "no-certificate.pem", "--at", "soon"},
      {"--verify", "case_v5_pack.json", "--tsa-root", "no-certificate.pem", "--tsa-root", ""},
      {"--verify", "missing.json", "--tsa-root", "no-certificate.pem"},
      {"--verify", "case_v5_pack.json", "--json", "--tsa-root", "no-certificate.pem"},
  };
  for (const auto& arguments : runs) {
    SCOPED_TRACE(arguments[1] + " " + arguments.back());
    const ProcessResult result = run(arguments, {});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, diagnostic);
    EXPECT_TRUE(scratch_leftovers(dir_ / "tmp").empty());
  }
}

// Only a small pack is read before the certificates are decoded: a large one with a bad
// --tsa-root is never read (the run stays far below its size), as without the early start.
TEST_F(EarlyTokenCheck, ALargePackIsNotReadBeforeTheTrustRootDiagnostic) {
  {
    // Written a piece at a time: a child started by posix_spawn inherits this process's peak
    // resident size as its own.
    std::ofstream large(dir_ / "large.json", std::ios::binary);
    const std::string piece(1U << 20U, ' ');
    for (int i = 0; i < 128; ++i) large << piece;
  }
  const ProcessResult result =
      run({"--verify", "large.json", "--tsa-root", "no-certificate.pem"}, {});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.standard_error,
            "qeb_pack_v5: --tsa-root wants a readable file of PEM certificates, got "
            "'no-certificate.pem': no PEM certificate in it\n");
  EXPECT_LT(result.max_rss_kib, 100L * 1024);
}

// A verified pack's token is checked by one openssl child, the one started before the pack's
// checks; the report is the one the system's openssl gives.
TEST_F(EarlyTokenCheck, TheEarlyChildIsTakenOver) {
  const std::vector<std::string> arguments = {"--verify", "case_v5_pack.json", "--details"};
  const ProcessResult expected = run(arguments, {});
  ASSERT_EQ(expected.exit_status, 0) << expected.standard_error;
  stub_openssl(false);
  const ProcessResult stubbed = run_with_stub(arguments);
  EXPECT_EQ(stubbed.exit_status, 0) << stubbed.standard_error;
  EXPECT_EQ(stubbed.standard_output, expected.standard_output);
  EXPECT_EQ(stubbed.standard_error, expected.standard_error);
  EXPECT_EQ(pids_in(tools_ / "pids").size(), 1U);
  EXPECT_TRUE(scratch_leftovers(dir_ / "tmp").empty());
}

}  // namespace
}  // namespace qeb::e2e
