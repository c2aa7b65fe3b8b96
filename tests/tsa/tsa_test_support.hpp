// Small helpers shared by the time-stamp and benchmark tests: byte literals, a settable wall clock,
// a scripted HTTPS transport and a way to ask the openssl program about DER files.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/hex.hpp"
#include "support/blocking_transport.hpp"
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
class ScriptedTransport final : public BlockingTransport {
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

// A network of TSAs that runs on a clock of its own: every exchange takes the time its script
// says, and the clock moves only while the client waits, so retries, back-off, hedging and time
// bounds can be followed to the millisecond without a real server or a real wait.
class ScriptedNetwork final : public HttpsTransport, public MonotonicClock {
 public:
  // What one request to a URL gets, and after how long.
  struct Answer {
    std::chrono::milliseconds latency{0};
    std::function<HttpsOutcome(ByteView query)> outcome;
  };
  struct Request {
    std::string url;
    Bytes body;
    std::string ca_file;
    std::chrono::milliseconds at{0};  // on the network's clock, from its start
    ExchangeId id = 0;
    std::optional<HttpLimits> limits;
  };

  // The answers to the requests to `url`, in order; a request beyond them is refused.
  void script(const std::string& url, std::vector<Answer> answers) {
    scripts_[url] = std::deque<Answer>(answers.begin(), answers.end());
  }

  ExchangeId start(ExchangeRequest request) override {
    const ExchangeId id = next_id_++;
    requests.push_back(
        Request{request.url, request.body, request.ca_file, elapsed(), id, request.limits});
    auto& answers = scripts_[request.url];
    Answer answer{std::chrono::milliseconds(0), [](ByteView) { return refused(); }};
    if (!answers.empty()) {
      answer = std::move(answers.front());
      answers.pop_front();
    }
    pending_.push_back(Pending{id, now_ + answer.latency, answer.outcome(request.body)});
    return id;
  }

  std::optional<FinishedExchange> wait(std::chrono::milliseconds timeout) override {
    const auto first =
        std::min_element(pending_.begin(), pending_.end(),
                         [](const Pending& a, const Pending& b) { return a.done_at < b.done_at; });
    if (first == pending_.end() || first->done_at > now_ + timeout) {
      now_ += timeout;
      return std::nullopt;
    }
    now_ = std::max(now_, first->done_at);
    FinishedExchange finished{first->id, std::move(first->outcome)};
    pending_.erase(first);
    return finished;
  }

  void abandon(ExchangeId id) override {
    const auto found = std::find_if(pending_.begin(), pending_.end(),
                                    [id](const Pending& p) { return p.id == id; });
    if (found == pending_.end()) return;
    pending_.erase(found);
    abandoned.push_back(id);
  }

  std::chrono::steady_clock::time_point now() const override { return now_; }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - kStart);
  }

  static HttpsOutcome refused() {
    HttpsOutcome outcome;
    outcome.kind = HttpsOutcome::Kind::kClientFailure;
    outcome.description = "Failed to connect: Connection refused";
    outcome.transient = true;
    return outcome;
  }

  std::vector<Request> requests;
  std::vector<ExchangeId> abandoned;  // still under way when the client let go of them

 private:
  struct Pending {
    ExchangeId id;
    std::chrono::steady_clock::time_point done_at;
    HttpsOutcome outcome;
  };
  static constexpr std::chrono::steady_clock::time_point kStart{std::chrono::hours(1)};
  std::chrono::steady_clock::time_point now_ = kStart;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::vector<Pending> pending_;
  ExchangeId next_id_ = 1;
};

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
