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

struct ChildError {
  enum class Stage {
    kStart,  // the program could not be started (ENOENT: not on PATH, EACCES: not executable)
    kRead,   // its output could not be read (the child is then killed and reaped)
  };
  Stage stage = Stage::kStart;
  int error_number = 0;
};

// Starts `program`, looked up on PATH like execvp, with `arguments` as its argument vector (no
// shell is involved), standard input from /dev/null, the environment and working directory of
// this process and the default disposition of every signal. Both output pipes are drained
// together until the child closes them, or, once the child itself has ended, until they have
// been quiet for a moment (a descendant that inherited them cannot hold the caller), then the
// child is reaped. Never leaves a child behind.
Result<ChildOutcome, ChildError> run_child(const std::string& program,
                                           const std::vector<std::string>& arguments);

}  // namespace qeb
