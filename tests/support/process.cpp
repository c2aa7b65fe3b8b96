#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qeb::testing {
namespace {

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const auto equals = text.find('=');
    if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      variables[name] = *value;
    } else {
      variables.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : variables) result.push_back(name + "=" + value);
  return result;
}

// A started child and the parent's ends of its pipes: its standard input to write, its standard
// output and error to read.
struct StartedChild {
  pid_t pid;
  int input;
  int output;
  int error;
};

// Starts `argv` with the working directory and environment of `options`, in a process group of
// its own when `watched`; throws when it cannot.
StartedChild spawn_child(std::vector<std::string>& argv, const ProcessOptions& options,
                         bool watched) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_directory.c_str());
  }
  std::vector<char*> raw_argv;
  for (auto& argument : argv) raw_argv.push_back(argument.data());
  raw_argv.push_back(nullptr);
  std::vector<std::string> environment = child_environment(options);
  std::vector<char*> raw_environment;
  for (auto& entry : environment) raw_environment.push_back(entry.data());
  raw_environment.push_back(nullptr);

  // A watched child leads its own process group, so that a time-out also ends what it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (watched) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, raw_argv[0], &actions, &attributes, raw_argv.data(),
                              raw_environment.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
  }
  return StartedChild{pid, in_pipe[1], out_pipe[0], err_pipe[0]};
}

// Reads what `polled` found ready on the child's output pipe `fd` into `sink`; a pipe that ended
// or failed is closed and `fd` set to -1.
void read_ready(int& fd, const pollfd& polled, std::string& sink) {
  if (fd < 0 || polled.revents == 0) return;
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    close(fd);
    fd = -1;
  }
}

// How the child ended, from its wait status: its exit status or the signal that ended it.
void record_end(int status, ProcessResult& result) {
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv_in, const ProcessOptions& options) {
  // A child that exits before reading its input must not take the test process down with it.
  [[maybe_unused]] static const bool sigpipe_ignored = (std::signal(SIGPIPE, SIG_IGN), true);
  std::vector<std::string> argv = argv_in;
  if (!options.shell_prefix.empty()) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", options.shell_prefix + "; exec \"$@\"", "sh"});
  }
  // Watched: under a time limit or a signal condition.
  const bool watched = options.time_limit.count() > 0 || options.send_signal_when != nullptr;
  const StartedChild child = spawn_child(argv, options, watched);
  const pid_t pid = child.pid;

  ProcessResult result;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point started = Clock::now();
  Clock::time_point killed_at;
  // Applies the time limit and the signal condition; the child is not reaped before the end, so
  // its process id cannot have been reused when it is signalled.
  const auto watch = [&] {
    if (!watched) return;
    if (options.time_limit.count() > 0 && !result.timed_out &&
        Clock::now() - started > options.time_limit) {
      ::kill(-pid, SIGKILL);
      result.timed_out = true;
      killed_at = Clock::now();
    }
    if (options.send_signal_when && !result.signal_sent && options.send_signal_when(pid)) {
      ::kill(pid, options.signal_to_send);
      result.signal_sent = true;
    }
  };
  std::size_t input_written = 0;
  int in_fd = child.input;
  if (options.standard_input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = child.output;
  int err_fd = child.error;
  while (out_fd >= 0 || err_fd >= 0 || in_fd >= 0) {
    watch();
    if (result.timed_out && Clock::now() - killed_at > std::chrono::seconds(2)) {
      break;  // something outside the group still holds the pipes: give up on them
    }
    pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    const int ready = poll(fds, 3, watched ? 10 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    if (in_fd >= 0 && fds[2].revents != 0) {
      const ssize_t n = write(in_fd, options.standard_input.data() + input_written,
                              options.standard_input.size() - input_written);
      if (n > 0) input_written += static_cast<std::size_t>(n);
      if (n < 0 || input_written == options.standard_input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    read_ready(out_fd, fds[0], result.standard_output);
    read_ready(err_fd, fds[1], result.standard_error);
  }
  for (const int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t waited = wait4(pid, &status, watched ? WNOHANG : 0, &usage);
    if (waited == pid) break;
    if (waited < 0 && errno != EINTR) break;
    if (waited == 0) {
      watch();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  result.max_rss_kib = usage.ru_maxrss;
  record_end(status, result);
  return result;
}

}  // namespace qeb::testing
