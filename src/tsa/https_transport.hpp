// HTTPS POST exchanges and what came of them. The time-stamp client depends only on this
// interface, so its error paths, its retries and its timing can be reached in tests without a
// network.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/settings.hpp"

namespace qeb {

struct HttpsOutcome {
  enum class Kind {
    kClientFailure,  // no reply: connection, TLS, redirect limit, time limit...
    kReply,          // a final reply with its status; `body` is read whole only for status 200
    kReadFailure,    // a status-200 reply whose body could not be read to its end
  };
  Kind kind = Kind::kClientFailure;
  long status = 0;
  Bytes body;
  std::string description;  // for the failures: one line, no newline
  // For the failures: the connection was refused or reset, or a time limit ran out, so the same
  // request may well succeed a moment later.
  bool transient = false;
  // For a client failure: the TLS server's certificate chain reaches no certificate the CA bundle
  // trusts (libcurl's peer verification failed with "unable to get local issuer certificate" or
  // a self-signed certificate), so a CA bundle that holds this server's CA is missing.
  bool tls_issuer_untrusted = false;
  // The final reply's Retry-After header as sent (RFC 9110 section 10.2.3); empty when none.
  std::string retry_after;
};

using ExchangeId = std::uint64_t;

// One POST with the single program-set header Content-Type.
struct ExchangeRequest {
  std::string url;
  std::string content_type;
  Bytes body;
  // The CA bundle that authenticates this exchange's TLS server; empty: the transport's own
  // (the build-time setting).
  std::string ca_file;
  // The time limits of this exchange; nothing: the transport's own (the build-time settings).
  std::optional<HttpLimits> limits;
};

struct FinishedExchange {
  ExchangeId id = 0;
  HttpsOutcome outcome;
};

class HttpsTransport {
 public:
  virtual ~HttpsTransport() = default;
  // POSTs `body` to `url` with the single program-set header Content-Type: `content_type`, and
  // returns when the exchange has ended.
  virtual HttpsOutcome post(const std::string& url, std::string_view content_type,
                            ByteView body) = 0;

  // Exchanges that run side by side. `start` begins one and returns its id; `wait` returns the
  // next exchange to end, or nothing when none ends within `timeout` (with none under way it
  // simply lets `timeout` pass); `abandon` drops one under way, whose outcome is then never
  // reported. A transport that can run exchanges at the same time overrides all three; the
  // default runs each exchange to its end inside `start` (through `post`, which then ignores
  // `ca_file` and `limits`) and hands its outcome to the next `wait`.
  virtual ExchangeId start(ExchangeRequest request);
  virtual std::optional<FinishedExchange> wait(std::chrono::milliseconds timeout);
  virtual void abandon(ExchangeId id);

 private:
  std::deque<FinishedExchange> finished_;
  ExchangeId next_id_ = 1;
};

// The libcurl transport. libcurl is loaded on the first exchange, not before, so runs that never
// touch the network never pay for loading it. Exchanges run side by side through one libcurl multi
// handle, each with its own easy handle (no connection is shared between them).
std::unique_ptr<HttpsTransport> make_curl_transport(const Settings& settings);

}  // namespace qeb
