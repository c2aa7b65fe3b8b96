// Asking the user for a secret on the controlling terminal, without echo.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace qeb {

struct PromptFailure {
  // True when there is no terminal to ask (no controlling terminal, /dev/tty not a terminal):
  // the caller then names the other ways to give the secret.
  bool no_terminal = false;
  std::string text;
};

// Shows a prompt and reads one line of secret text. An interface, so that tests can answer it.
class SecretPrompt {
 public:
  virtual ~SecretPrompt() = default;
  // The line without its line break. A line longer than `max_bytes` is read to its end and
  // refused; end of input ends the line.
  virtual Result<SecretText, PromptFailure> read_secret(std::string_view prompt,
                                                        std::size_t max_bytes) = 0;
};

// The process's controlling terminal, /dev/tty, whatever standard input and output are. Echo is
// off while the line is read and the terminal's settings are restored afterwards, also when the
// process is ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT meanwhile (the signal is then delivered
// again with its former action). The process is made non-dumpable first
// (protect_secrets_from_core_dumps), so no core holds what was typed, SIGQUIT's included. Each call
// opens the terminal anew.
class TerminalPrompt final : public SecretPrompt {
 public:
  Result<SecretText, PromptFailure> read_secret(std::string_view prompt,
                                                std::size_t max_bytes) override;
};

}  // namespace qeb
