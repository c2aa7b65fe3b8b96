// Small helpers shared by the time-stamp and benchmark tests: byte literals, a settable wall clock,
// a scripted HTTPS transport and a way to ask the openssl program about DER files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/hex.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "tsa/https_transport.hpp"

namespace qeb::testing {

// Hex with optional spaces, e.g. "30 03 02 01 00".
inline Bytes hex_bytes(std::string_view text) {
  std::string digits;
  for (const char c : text) {
    if (c != ' ') digits.push_back(c);
  }
  auto decoded = hex_decode(digits);
  if (!decoded) throw std::invalid_argument("bad hex in test: " + std::string(text));
  return decoded.value();
}

inline Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes text_bytes(std::string_view text) {
  const ByteView view = as_bytes(text);
  return Bytes(view.begin(), view.end());
}

inline Bytes file_bytes(const std::filesystem::path& path) { return text_bytes(read_file(path)); }

inline std::filesystem::path vector_dir() { return QEB_TEST_VECTOR_DIR; }

// A wall clock that reads whatever the test set, or before 1970 when set to nothing.
class FixedClock final : public WallClock {
 public:
  explicit FixedClock(std::optional<EpochNanos> reading) : reading_(reading) {}
  std::optional<EpochNanos> now() const override { return reading_; }

 private:
  std::optional<EpochNanos> reading_;
};

// Answers every post with the same outcome and remembers what it was asked.
class ScriptedTransport final : public HttpsTransport {
 public:
  explicit ScriptedTransport(HttpsOutcome outcome) : outcome_(std::move(outcome)) {}

  HttpsOutcome post(const std::string& url, std::string_view content_type, ByteView body) override {
    ++calls;
    last_url = url;
    last_content_type = std::string(content_type);
    last_body.assign(body.begin(), body.end());
    return outcome_;
  }

  int calls = 0;
  std::string last_url;
  std::string last_content_type;
  Bytes last_body;

 private:
  HttpsOutcome outcome_;
};

inline HttpsOutcome client_failure(std::string description) {
  HttpsOutcome outcome;
  outcome.kind = HttpsOutcome::Kind::kClientFailure;
  outcome.description = std::move(description);
  return outcome;
}

inline HttpsOutcome reply(long status, Bytes body = {}) {
  HttpsOutcome outcome;
  outcome.kind = HttpsOutcome::Kind::kReply;
  outcome.status = status;
  outcome.body = std::move(body);
  return outcome;
}

inline HttpsOutcome read_failure(std::string description) {
  HttpsOutcome outcome;
  outcome.kind = HttpsOutcome::Kind::kReadFailure;
  outcome.description = std::move(description);
  return outcome;
}

// Runs `openssl` with the arguments; standard error and output both come back.
inline ProcessResult run_openssl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return run_process(argv);
}

// Sets an environment variable for the life of the guard and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace qeb::testing
