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

// A child started as run_child starts it, but in a process group of its own, whose outcome is
// collected later: the caller does other work meanwhile. wait() drains and reaps it as run_child
// does; a child that was never waited for is killed with its whole process group and reaped when
// the owner lets go of it, so that none is left behind on any path.
class RunningChild {
 public:
  static Result<RunningChild, ChildError> start(const std::string& program,
                                                const std::vector<std::string>& arguments);
  RunningChild(RunningChild&& other) noexcept;
  RunningChild& operator=(RunningChild&& other) noexcept;
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  ~RunningChild();

  // The child's process id, 0 once it has been reaped.
  int pid() const { return pid_; }
  // Drains its output and reaps it; once only.
  Result<ChildOutcome, ChildError> wait();
  // Kills its process group and reaps it; nothing when it has already been reaped.
  void abandon();

 private:
  RunningChild(int pid, int out_fd, int err_fd) : pid_(pid), out_fd_(out_fd), err_fd_(err_fd) {}
  void close_pipes();
  int pid_ = 0;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

}  // namespace qeb
