#include "base/child_process.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace qeb {
namespace {

ChildOutcome run_ok(const std::string& program, const std::vector<std::string>& arguments) {
  auto outcome = run_child(program, arguments);
  EXPECT_TRUE(outcome.ok()) << program << ": errno "
                            << (outcome.ok() ? 0 : outcome.error().error_number);
  return outcome.ok() ? std::move(outcome.value()) : ChildOutcome{};
}

bool all_of(const std::string& text, char c) {
  return text.find_first_not_of(c) == std::string::npos;
}

constexpr std::size_t kBig = 3 * 1024 * 1024 + 17;  // far more than a pipe holds

TEST(RunChild, CapturesLargeOutputOnBothStreams) {
  const std::string n = std::to_string(kBig);
  // Standard error fills first, then standard output, then both at once: a reader that drained
  // one pipe before the other would deadlock in one of these.
  const std::string scripts[] = {
      "head -c " + n + " /dev/zero | tr '\\0' e >&2; head -c " + n + " /dev/zero | tr '\\0' o",
      "head -c " + n + " /dev/zero | tr '\\0' o; head -c " + n + " /dev/zero | tr '\\0' e >&2",
      "head -c " + n + " /dev/zero | tr '\\0' o & head -c " + n +
          " /dev/zero | tr '\\0' e >&2 & wait",
  };
  for (const std::string& script : scripts) {
    const ChildOutcome outcome = run_ok("sh", {"-c", script});
    EXPECT_TRUE(outcome.exited_with_zero()) << script;
    EXPECT_EQ(outcome.standard_output.size(), kBig) << script;
    EXPECT_EQ(outcome.standard_error.size(), kBig) << script;
    EXPECT_TRUE(all_of(outcome.standard_output, 'o')) << script;
    EXPECT_TRUE(all_of(outcome.standard_error, 'e')) << script;
  }
}

TEST(RunChild, ArgumentsAreNotInterpretedByAShell) {
  const ChildOutcome outcome =
      run_ok("printf", {"%s|", "a b", "$HOME", "", "*", "'q'", std::string("x\ny")});
  EXPECT_EQ(outcome.standard_output, "a b|$HOME||*|'q'|x\ny|");
  EXPECT_EQ(outcome.standard_error, "");
}

TEST(RunChild, KeepsBinaryOutput) {
  const ChildOutcome outcome = run_ok("printf", {"a\\000b\\377"});
  EXPECT_EQ(outcome.standard_output, std::string("a\0b\xff", 4));
}

TEST(RunChild, ExitStatus) {
  const ChildOutcome zero = run_ok("sh", {"-c", "exit 0"});
  EXPECT_TRUE(WIFEXITED(zero.wait_status));
  EXPECT_TRUE(zero.exited_with_zero());

  const ChildOutcome three = run_ok("sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(WIFEXITED(three.wait_status));
  EXPECT_EQ(WEXITSTATUS(three.wait_status), 3);
  EXPECT_FALSE(three.exited_with_zero());
  EXPECT_EQ(three.standard_output, "out\n");
  EXPECT_EQ(three.standard_error, "err\n");
}

TEST(RunChild, DeathBySignal) {
  for (const int signal : {SIGTERM, SIGKILL, SIGSEGV}) {
    const ChildOutcome outcome =
        run_ok("sh", {"-c", "echo before; kill -" + std::to_string(signal) + " $$; echo after"});
    ASSERT_TRUE(WIFSIGNALED(outcome.wait_status)) << signal;
    EXPECT_EQ(WTERMSIG(outcome.wait_status), signal);
    EXPECT_FALSE(outcome.exited_with_zero());
    EXPECT_EQ(outcome.standard_output, "before\n");
  }
}

TEST(RunChild, StartFailures) {
  auto missing = run_child("qeb-no-such-program-on-path", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().stage, ChildError::Stage::kStart);
  EXPECT_EQ(missing.error().error_number, ENOENT);

  testing::TempDir dir;
  const auto script = dir / "not-executable.sh";
  testing::write_file(script, "#!/bin/sh\necho hi\n");
  ASSERT_EQ(::chmod(script.c_str(), 0644), 0);
  auto refused = run_child(script.string(), {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().stage, ChildError::Stage::kStart);
  EXPECT_EQ(refused.error().error_number, EACCES);
}

TEST(RunChild, StandardInputIsDevNull) {
  // cat would wait for ever on an inherited terminal or pipe; /dev/null ends it at once.
  const ChildOutcome outcome = run_ok("sh", {"-c", "cat; readlink /proc/self/fd/0; echo end"});
  EXPECT_TRUE(outcome.exited_with_zero());
  EXPECT_EQ(outcome.standard_output, "/dev/null\nend\n");
}

// A child that leaves a descendant holding its output pipes: the run ends soon after the child
// itself, with what the child wrote, not when the descendant lets go.
TEST(RunChild, ADescendantHoldingThePipesDoesNotHoldTheCaller) {
  const auto start = std::chrono::steady_clock::now();
  const ChildOutcome outcome = run_ok("sh", {"-c", "sleep 30 & echo 'left behind' >&2; exit 4"});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(WIFEXITED(outcome.wait_status));
  EXPECT_EQ(WEXITSTATUS(outcome.wait_status), 4);
  EXPECT_EQ(outcome.standard_error, "left behind\n");
  // Far below the descendant's 30 s; the bound only tells a hang from an answer.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

// The child starts with the default disposition of signals this process ignores.
TEST(RunChild, ChildGetsDefaultSignalDispositions) {
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  const auto old_xfsz = ::signal(SIGXFSZ, SIG_IGN);
  const ChildOutcome outcome = run_ok("sed", {"-n", "s/^SigIgn:\\t//p", "/proc/self/status"});
  ::signal(SIGPIPE, old_pipe);
  ::signal(SIGXFSZ, old_xfsz);
  const unsigned long long ignored = std::stoull(outcome.standard_output, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << outcome.standard_output;
  EXPECT_EQ(ignored & (1ull << (SIGXFSZ - 1)), 0u) << outcome.standard_output;
}

}  // namespace
}  // namespace qeb

namespace qeb {
namespace {

// A started child is collected later with everything it wrote, as run_child would give it, and
// only once.
TEST(RunningChild, WaitCollectsTheOutcomeLater) {
  auto child = RunningChild::start("sh", {"-c", "head -c 200000 /dev/zero; echo said >&2; exit 5"});
  ASSERT_TRUE(child.ok());
  EXPECT_GT(child->pid(), 0);
  auto outcome = child->wait();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome->standard_output.size(), 200000u);
  EXPECT_EQ(outcome->standard_error, "said\n");
  ASSERT_TRUE(WIFEXITED(outcome->wait_status));
  EXPECT_EQ(WEXITSTATUS(outcome->wait_status), 5);
  EXPECT_EQ(child->pid(), 0);
  EXPECT_FALSE(child->wait().ok());
  EXPECT_EQ(RunningChild::start("no-such-program-xyz", {}).error().error_number, ENOENT);
}

// Let go of unwaited, the child and its whole process group are killed and the child reaped: no
// zombie, and a descendant in the group does not live on.
TEST(RunningChild, LettingGoKillsItsProcessGroupAndReapsIt) {
  testing::TempDir directory;
  const std::string marker = (directory.path() / "descendant").string();
  int pid = 0;
  {
    // Written aside and moved into place, so the marker never exists without its pid.
    auto child =
        RunningChild::start("sh", {"-c", "sleep 30 & echo $! > '" + marker + ".tmp' && mv '" +
                                             marker + ".tmp' '" + marker + "'; wait"});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
    for (int i = 0; i < 400 && !std::filesystem::exists(marker); ++i) {
      ::usleep(50'000);
    }
    ASSERT_TRUE(std::filesystem::exists(marker));
    RunningChild moved = std::move(child.value());
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: not even a zombie
  std::ifstream in(marker);
  int descendant = 0;
  in >> descendant;
  ASSERT_GT(descendant, 0);
  bool descendant_gone = false;
  for (int i = 0; i < 400 && !descendant_gone; ++i) {
    descendant_gone = ::kill(descendant, 0) != 0 && errno == ESRCH;
    if (!descendant_gone) ::usleep(50'000);
  }
  EXPECT_TRUE(descendant_gone);
}

// The CPUs a child started from a thread allowed only `cpus` may run on.
cpu_set_t child_cpus_when_started_on(const std::vector<int>& cpus) {
  cpu_set_t child_cpus;
  CPU_ZERO(&child_cpus);
  std::thread([&] {
    cpu_set_t own;
    CPU_ZERO(&own);
    for (const int cpu : cpus) CPU_SET(cpu, &own);
    ASSERT_EQ(sched_setaffinity(0, sizeof own, &own), 0);
    auto child = RunningChild::start("sleep", {"30"});
    ASSERT_TRUE(child.ok());
    ASSERT_EQ(sched_getaffinity(child->pid(), sizeof child_cpus, &child_cpus), 0);
  }).join();
  return child_cpus;
}

// A child that runs beside its parent's thread is kept off that thread's CPU when the thread may
// use another; one that may use only its own stays there.
TEST(RunningChild, RunsOffTheCpuOfTheThreadThatStartedIt) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  ASSERT_FALSE(cpus.empty());
  const cpu_set_t alone = child_cpus_when_started_on({cpus[0]});
  EXPECT_EQ(CPU_COUNT(&alone), 1);
  EXPECT_TRUE(CPU_ISSET(cpus[0], &alone));
  if (cpus.size() == 2) {  // a machine of one CPU has nothing else to show
    const cpu_set_t beside = child_cpus_when_started_on(cpus);
    EXPECT_EQ(CPU_COUNT(&beside), 1);
    EXPECT_TRUE(CPU_ISSET(cpus[0], &beside) || CPU_ISSET(cpus[1], &beside));
  }
}

}  // namespace
}  // namespace qeb
