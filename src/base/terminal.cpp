#include "base/terminal.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>

#include "base/core_dump.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace qeb {
namespace {

// The signals that end the process by default and may arrive while echo is off; their handler
// puts the terminal's settings back first. SIGQUIT's default action also writes a core, which
// would hold the secret being typed: the handler is only ever installed once the process is no
// longer dumpable (TerminalPrompt::read_secret), so the signal, delivered again, ends the process
// without a core, and the parent still sees it ended by that signal (a shell prints "Quit",
// without "(core dumped)").
constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// What the handler needs, set before the handler is installed and cleared after it is removed.
volatile std::sig_atomic_t g_terminal_fd = -1;
struct termios g_saved_settings {};
std::array<struct sigaction, kEndingSignals.size()> g_previous_actions{};

extern "C" void restore_terminal_and_raise_again(int signal_number) {
  const int fd = g_terminal_fd;
  if (fd >= 0) {
    ::tcsetattr(fd, TCSANOW, &g_saved_settings);
    const char line_break = '\n';
    [[maybe_unused]] const ssize_t written = ::write(fd, &line_break, 1);
  }
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
    if (kEndingSignals[i] == signal_number)
      ::sigaction(signal_number, &g_previous_actions[i], nullptr);
  }
  // Blocked until this handler returns, then delivered with the former action.
  ::raise(signal_number);
}

// Echo switched off on the terminal for the life of the object, and back on when it ends.
class EchoOff {
 public:
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  explicit EchoOff(int fd) : fd_(fd) {}

  // Saves the settings and turns echo off. TCSAFLUSH drops what was typed before the prompt, so
  // that typeahead (perhaps typed while echo was on, and seen) never becomes the secret.
  int start() {
    if (::tcgetattr(fd_, &g_saved_settings) != 0) return errno;
    struct termios quiet = g_saved_settings;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
    g_terminal_fd = fd_;
    struct sigaction action {};
    action.sa_handler = restore_terminal_and_raise_again;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      ::sigaction(kEndingSignals[i], &action, &g_previous_actions[i]);
    }
    installed_ = true;
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) return errno;
    return 0;
  }

  ~EchoOff() {
    if (!installed_) return;
    ::tcsetattr(fd_, TCSAFLUSH, &g_saved_settings);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) {
      ::sigaction(kEndingSignals[i], &g_previous_actions[i], nullptr);
    }
    g_terminal_fd = -1;
  }

 private:
  int fd_;
  bool installed_ = false;
};

int write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t count = ::write(fd, text.data(), text.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(count));
  }
  return 0;
}

// Reads up to the line break or the end of input. Every buffer that held a character of the line
// is wiped: the chunk here, and every block the text grew through (SecretText).
Result<SecretText, PromptFailure> read_line(int fd, std::size_t max_bytes) {
  SecretText line;
  std::array<char, 256> chunk{};
  bool too_long = false;
  int error = 0;
  for (bool line_ended = false; !line_ended;) {
    const ssize_t count = ::read(fd, chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) error = errno;
    if (count <= 0) break;
    std::size_t used = static_cast<std::size_t>(count);
    for (std::size_t i = 0; i < used; ++i) {
      if (chunk[i] == '\n') {
        used = i;
        line_ended = true;
      }
    }
    if (line.size() + used > max_bytes) too_long = true;
    if (!too_long) line.append(std::string_view(chunk.data(), used));
  }
  OPENSSL_cleanse(chunk.data(), chunk.size());
  if (error != 0)
    return fail(PromptFailure{false, "cannot read the terminal: " + os_error_text(error)});
  if (too_long) {
    return fail(PromptFailure{false, "longer than " + std::to_string(max_bytes) + " bytes"});
  }
  return line;
}

}  // namespace

Result<SecretText, PromptFailure> TerminalPrompt::read_secret(std::string_view prompt,
                                                              std::size_t max_bytes) {
  // Before anything is typed, and before the signal handlers that deliver SIGQUIT again exist.
  protect_secrets_from_core_dumps();
  // O_NOCTTY: a process without a controlling terminal gets ENXIO here and must not acquire one.
  UniqueFd fd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(PromptFailure{true, "/dev/tty: " + os_error_text(errno)});
  if (::isatty(fd.get()) == 0) {
    return fail(PromptFailure{true, "/dev/tty: " + os_error_text(errno)});
  }
  auto answer = [&]() -> Result<SecretText, PromptFailure> {
    EchoOff echo_off(fd.get());
    if (const int error = echo_off.start(); error != 0) {
      return fail(
          PromptFailure{false, "cannot turn off echo on /dev/tty: " + os_error_text(error)});
    }
    if (const int error = write_text(fd.get(), prompt); error != 0) {
      return fail(PromptFailure{false, "cannot write to /dev/tty: " + os_error_text(error)});
    }
    return read_line(fd.get(), max_bytes);
  }();
  // The line break the user typed was not echoed.
  [[maybe_unused]] const int ignored = write_text(fd.get(), "\n");
  return answer;
}

}  // namespace qeb
