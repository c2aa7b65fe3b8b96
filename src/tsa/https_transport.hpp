// HTTPS POST exchanges and what came of them. The time-stamp client depends only on this
// interface, so its error paths, its retries and its timing can be reached in tests without a
// network.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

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

enum class HttpMethod {
  kPost,  // the body, with the single program-set header Content-Type
  kGet,   // no body and no Content-Type (a CRL or a CA certificate, RFC 5280 section 4.2.2.1)
};

// One POST with the single program-set header Content-Type, or one GET.
struct ExchangeRequest {
  std::string url;
  std::string content_type;
  Bytes body;
  // The CA bundle that authenticates this exchange's TLS server; empty: the transport's own
  // (the build-time setting).
  std::string ca_file;
  // The time limits of this exchange; nothing: the transport's own (the build-time settings).
  std::optional<HttpLimits> limits;
  HttpMethod method = HttpMethod::kPost;
};

struct FinishedExchange {
  ExchangeId id = 0;
  HttpsOutcome outcome;
};

// Exchanges that run side by side. A transport keeps no state beyond its exchanges: those under
// way, and those ended whose outcome `wait` has not reported yet.
class HttpsTransport {
 public:
  virtual ~HttpsTransport() = default;
  // Begins a POST of `request.body` to `request.url` with the single program-set header
  // Content-Type: `request.content_type` (a GET of the URL for HttpMethod::kGet), and returns its
  // id. An exchange that cannot even begin
  // is not an error here: its failure is the outcome that the next `wait` reports for the id.
  virtual ExchangeId start(ExchangeRequest request) = 0;
  // The next exchange to end, or nothing when none ends within `timeout` (with none under way it
  // simply lets `timeout` pass).
  virtual std::optional<FinishedExchange> wait(std::chrono::milliseconds timeout) = 0;
  // Drops an exchange under way, or one that has ended and was not reported yet; its outcome is
  // then never reported. An unknown id is ignored.
  virtual void abandon(ExchangeId id) = 0;
};

// The libcurl transport. libcurl is loaded on the first exchange, not before, so runs that never
// touch the network never pay for loading it. Exchanges run side by side through one libcurl multi
// handle, each with its own easy handle (no connection is shared between them).
std::unique_ptr<HttpsTransport> make_curl_transport(const Settings& settings);

}  // namespace qeb
