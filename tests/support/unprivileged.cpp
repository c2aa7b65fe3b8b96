/*
 * Runs a piece of test code under ids that permission bits bind, even when the suite itself is
 * root. as_unprivileged_user forks; run_child drops the ids, calls the body and writes its text
 * into a pipe, and its exit status tells success from failure. The parent reads the pipe to its
 * end, reaps the child and turns a bad exit into an exception that carries the text.
 */
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace qeb::testing {

bool running_as_root() { return ::geteuid() == 0; }

void give_to_unprivileged_user(const std::filesystem::path& path) {
  if (!running_as_root()) return;
  // lchown changes a symbolic link itself and not its target, so a link in the tree cannot hand
  // over a file outside it.
  ASSERT_EQ(::lchown(path.c_str(), kUnprivilegedUser, kUnprivilegedGroup), 0) << path;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path))) return;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kUnprivilegedUser, kUnprivilegedGroup), 0)
        << entry.path();
  }
}

namespace {

// The child's side: drop to nobody, run the body, send its text; never returns.
[[noreturn]] void run_child(int out, const std::function<std::string()>& body) {
  std::string text;
  int status = 0;
  // Groups go before the user id, because a process that has given up root may no longer change
  // its groups. Setting the real, effective and saved ids together leaves no root id to return to.
  if (::setgroups(0, nullptr) != 0 ||
      ::setresgid(kUnprivilegedGroup, kUnprivilegedGroup, kUnprivilegedGroup) != 0 ||
      ::setresuid(kUnprivilegedUser, kUnprivilegedUser, kUnprivilegedUser) != 0) {
    text = std::string("cannot drop to nobody: ") + std::strerror(errno);
    status = 2;
  } else {
    try {
      text = body();
    } catch (const std::exception& error) {
      text = std::string("exception: ") + error.what();
      status = 3;
    } catch (...) {
      text = "exception";
      status = 3;
    }
  }
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(out, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  // _exit: no atexit handlers and no flushing of the parent's stdio buffers a second time.
  ::_exit(status);
}

}  // namespace

std::string as_unprivileged_user(const std::function<std::string()>& body) {
  if (!running_as_root()) return body();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    run_child(pipe_fds[1], body);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  // Reading to end of file comes before waitpid: a child with more text than the pipe holds blocks
  // in write until someone reads, so waiting first would deadlock.
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("unprivileged child failed: " + text);
  }
  return text;
}

}  // namespace qeb::testing
