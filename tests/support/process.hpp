// Runs a program as a test would from a shell: arguments, working directory, environment changes,
// standard input; collects its status and both outputs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qeb::testing {

struct ProcessOptions {
  std::filesystem::path working_directory;  // empty: this process's
  // Variables to set; a variable mapped to nullopt is removed from the child's environment.
  std::map<std::string, std::optional<std::string>> environment;
  std::string standard_input;
  // Shell snippet run as `sh -c 'ulimit ...; exec "$@"'` before the program, e.g. "ulimit -f 8".
  std::string shell_prefix;
  // When the child runs longer than this it is killed with SIGKILL, together with anything it
  // started, and the result says `timed_out`; zero: no limit. A fault that makes the program hang
  // then fails the test instead of stalling the suite.
  std::chrono::milliseconds time_limit{0};
  // Asked about every 10 ms while the child runs, with its process id; once it returns true the
  // child (alone) is sent `signal_to_send`, and it is not asked again.
  std::function<bool(pid_t)> send_signal_when;
  int signal_to_send = SIGKILL;
};

struct ProcessResult {
  int exit_status = -1;      // exit code, or -1 when killed by a signal
  int signal = 0;            // the signal that killed it, or 0
  bool timed_out = false;    // killed because it outran ProcessOptions::time_limit
  bool signal_sent = false;  // ProcessOptions::send_signal_when fired
  long max_rss_kib = 0;      // the child's peak resident set size (wait4's ru_maxrss)
  std::string standard_output;
  std::string standard_error;
};

// Starts argv[0] (looked up on PATH), feeds it its input, collects both outputs until it ends.
// With a time limit or a signal condition the child leads a process group of its own.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace qeb::testing
