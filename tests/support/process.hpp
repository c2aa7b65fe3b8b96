// Runs a program as a test would from a shell: arguments, working directory, environment changes,
// standard input; collects its status and both outputs.
#pragma once

#include <filesystem>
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
};

struct ProcessResult {
  int exit_status = -1;  // exit code, or -1 when killed by a signal
  int signal = 0;        // the signal that killed it, or 0
  std::string standard_output;
  std::string standard_error;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace qeb::testing
