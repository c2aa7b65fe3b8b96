#include "base/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "base/unique_fd.hpp"

extern char** environ;

namespace qeb {
namespace {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

class SpawnFileActions {
 public:
  SpawnFileActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// After the child has ended, its pipes are read until they have been quiet this long, and never
// longer than kLastWordsLimit: enough for what the child wrote before it ended, not enough for a
// descendant that keeps them open to hold the caller.
constexpr auto kQuietAfterExit = std::chrono::milliseconds(100);
constexpr auto kLastWordsLimit = std::chrono::milliseconds(1000);

// Reads both pipes until each reaches end of file, whichever fills first, reaping the child as
// soon as it ends (see above). Returns 0, or the errno of a failed poll or read; the child is then
// killed and reaped, since what it said cannot be known and so there is no verdict to take from it.
int drain_and_reap(pid_t pid, UniqueFd& out_fd, UniqueFd& err_fd, ChildOutcome& outcome) {
  using Clock = std::chrono::steady_clock;
  char buffer[65536];
  bool reaped = false;
  const auto give_up = [&](int error_number) {
    if (!reaped) {
      ::kill(pid, SIGKILL);
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }
    return error_number;
  };
  Clock::time_point ended{};
  Clock::time_point last_data{};
  while (out_fd.valid() || err_fd.valid()) {
    if (!reaped) {
      const pid_t waited = ::waitpid(pid, &outcome.wait_status, WNOHANG);
      if (waited == pid) {
        reaped = true;
        ended = last_data = Clock::now();
      } else if (waited < 0 && errno != EINTR) {
        return give_up(errno);
      }
    }
    int timeout_ms = 50;  // while the child runs, look again at least this often
    if (reaped) {
      const auto now = Clock::now();
      if (now - last_data >= kQuietAfterExit || now - ended >= kLastWordsLimit) break;
      timeout_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        kQuietAfterExit - (now - last_data))
                                        .count()) +
                   1;
    }
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    UniqueFd* sources[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&outcome.standard_output, &outcome.standard_error};
    for (int i = 0; i < 2; ++i) {
      if (!sources[i]->valid() || fds[i].revents == 0) continue;
      const ssize_t count = ::read(sources[i]->get(), buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
        last_data = Clock::now();
      } else if (count == 0) {
        sources[i]->reset();
      } else if (errno != EINTR && errno != EAGAIN) {
        return give_up(errno);
      }
    }
  }
  out_fd.reset();
  err_fd.reset();
  while (!reaped) {
    if (::waitpid(pid, &outcome.wait_status, 0) == pid) break;
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

bool ChildOutcome::exited_with_zero() const {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

namespace {

struct Spawned {
  pid_t pid = 0;
  UniqueFd out_fd;
  UniqueFd err_fd;
};

// Starts the child with its output on two pipes; in a process group of its own when asked.
Result<Spawned, ChildError> spawn_child(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        bool own_process_group) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return fail(ChildError{ChildError::Stage::kStart, out_pipe.error()});
  auto err_pipe = make_pipe();
  if (!err_pipe) return fail(ChildError{ChildError::Stage::kStart, err_pipe.error()});

  SpawnFileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write_end.get(), STDERR_FILENO);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // Ignored signals stay ignored across exec: the child gets the default disposition of every
  // signal (this process ignores SIGPIPE and SIGXFSZ for its own reasons) and an empty mask.
  SpawnAttributes attributes;
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
  posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_process_group) {
    posix_spawnattr_setpgroup(attributes.get(), 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(attributes.get(), flags);

  pid_t pid = 0;
  // glibc's posix_spawnp uses CLONE_VFORK, so starting the child costs little even from a large
  // process, and a failed exec is reported here as an error number.
  const int spawn_error =
      posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (spawn_error != 0) return fail(ChildError{ChildError::Stage::kStart, spawn_error});
  return Spawned{pid, std::move(out_pipe->read_end), std::move(err_pipe->read_end)};
}

// A child started to run while this thread works is kept off this thread's CPU, when there is
// another it may use. Linux leaves a new child on its parent's CPU, and where the CPUs share no
// cache (as on many virtual machines) the next wake-up does not move either of them: the two
// would take turns on one CPU until the periodic balancing parts them, milliseconds later.
void run_beside_this_thread(pid_t pid) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int current = sched_getcpu();
  if (current < 0 || current >= CPU_SETSIZE ||
      sched_getaffinity(0, sizeof allowed, &allowed) != 0 || !CPU_ISSET(current, &allowed) ||
      CPU_COUNT(&allowed) < 2) {
    return;
  }
  CPU_CLR(current, &allowed);
  // A child that has ended or cannot be moved runs where it is: nothing else depends on this.
  (void)sched_setaffinity(pid, sizeof allowed, &allowed);
}

}  // namespace

Result<ChildOutcome, ChildError> run_child(const std::string& program,
                                           const std::vector<std::string>& arguments) {
  auto spawned = spawn_child(program, arguments, false);
  if (!spawned) return fail(spawned.error());
  ChildOutcome outcome;
  const int read_error = drain_and_reap(spawned->pid, spawned->out_fd, spawned->err_fd, outcome);
  if (read_error != 0) return fail(ChildError{ChildError::Stage::kRead, read_error});
  return outcome;
}

Result<RunningChild, ChildError> RunningChild::start(const std::string& program,
                                                     const std::vector<std::string>& arguments) {
  auto spawned = spawn_child(program, arguments, true);
  if (!spawned) return fail(spawned.error());
  run_beside_this_thread(spawned->pid);
  return RunningChild(spawned->pid, spawned->out_fd.release(), spawned->err_fd.release());
}

RunningChild::RunningChild(RunningChild&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      out_fd_(std::exchange(other.out_fd_, -1)),
      err_fd_(std::exchange(other.err_fd_, -1)) {}

RunningChild& RunningChild::operator=(RunningChild&& other) noexcept {
  if (this != &other) {
    abandon();
    pid_ = std::exchange(other.pid_, 0);
    out_fd_ = std::exchange(other.out_fd_, -1);
    err_fd_ = std::exchange(other.err_fd_, -1);
  }
  return *this;
}

RunningChild::~RunningChild() { abandon(); }

void RunningChild::close_pipes() {
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  out_fd_ = err_fd_ = -1;
}

void RunningChild::abandon() {
  close_pipes();
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int ignored = 0;
  while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
  }
  pid_ = 0;
}

Result<ChildOutcome, ChildError> RunningChild::wait() {
  if (pid_ <= 0) return fail(ChildError{ChildError::Stage::kRead, ECHILD});
  UniqueFd out_fd(std::exchange(out_fd_, -1));
  UniqueFd err_fd(std::exchange(err_fd_, -1));
  const pid_t pid = std::exchange(pid_, 0);
  ChildOutcome outcome;
  const int read_error = drain_and_reap(pid, out_fd, err_fd, outcome);
  if (read_error != 0) return fail(ChildError{ChildError::Stage::kRead, read_error});
  return outcome;
}

}  // namespace qeb
