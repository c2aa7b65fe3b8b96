// Runs an outside program and collects what it printed.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace qeb {

struct ChildOutcome {
  int wait_status = 0;  // as waitpid(2) reports it
  std::string standard_output;
  std::string standard_error;

  bool exited_with_zero() const;
};

// Starts `program`, looked up on PATH like execvp, with `arguments` as its argument vector (no
// shell is involved), standard input from /dev/null and the environment and working directory of
// this process. Both output pipes are drained together until the child closes them, then the
// child is reaped. Fails with the errno of the start (ENOENT when the program is not on PATH,
// EACCES when it is not executable) and never leaves a child behind.
Result<ChildOutcome, int> run_child(const std::string& program,
                                    const std::vector<std::string>& arguments);

}  // namespace qeb
