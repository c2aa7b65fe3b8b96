// Transports for tests that answer one request at a time, and a blocking POST over any transport.
#pragma once

#include <deque>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "tsa/https_transport.hpp"

namespace qeb::testing {

// A transport whose exchanges end inside `start`: `post` answers each request, and the next
// `wait` hands its outcome over. `ca_file` of the request is not passed on.
class BlockingTransport : public HttpsTransport {
 public:
  // Answers one POST of `body` to `url` with the header Content-Type: `content_type`.
  virtual HttpsOutcome post(const std::string& url, std::string_view content_type,
                            ByteView body) = 0;

  ExchangeId start(ExchangeRequest request) final;
  std::optional<FinishedExchange> wait(std::chrono::milliseconds timeout) final;
  void abandon(ExchangeId id) final;

 private:
  std::deque<FinishedExchange> finished_;
  ExchangeId next_id_ = 1;
};

// Starts one exchange on `transport` and waits for its end (within the transport's own time
// limits); the outcomes of other exchanges that end meanwhile are dropped.
HttpsOutcome post_and_wait(HttpsTransport& transport, const std::string& url,
                           std::string_view content_type, ByteView body);

}  // namespace qeb::testing
