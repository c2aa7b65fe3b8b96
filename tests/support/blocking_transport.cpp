/*
 * Each exchange is finished by the time start returns, and its outcome sits in a queue until wait
 * takes it from the front or abandon erases it. Ids count up from 1, so outcomes come out in the
 * order of the start calls. post_and_wait needs only start and wait, and so works over other
 * transports too.
 */
#include "support/blocking_transport.hpp"

#include <algorithm>
#include <thread>

namespace qeb::testing {

ExchangeId BlockingTransport::start(ExchangeRequest request) {
  const ExchangeId id = next_id_++;
  finished_.push_back(FinishedExchange{id, post(request.url, request.content_type, request.body)});
  return id;
}

std::optional<FinishedExchange> BlockingTransport::wait(std::chrono::milliseconds timeout) {
  if (finished_.empty()) {
    // Only start fills the queue, so it is not looked at again after the sleep.
    if (timeout.count() > 0) std::this_thread::sleep_for(timeout);
    return std::nullopt;
  }
  FinishedExchange next = std::move(finished_.front());
  finished_.pop_front();
  return next;
}

void BlockingTransport::abandon(ExchangeId id) {
  finished_.erase(std::remove_if(finished_.begin(), finished_.end(),
                                 [id](const FinishedExchange& done) { return done.id == id; }),
                  finished_.end());
}

HttpsOutcome post_and_wait(HttpsTransport& transport, const std::string& url,
                           std::string_view content_type, ByteView body) {
  const ExchangeId id = transport.start(
      ExchangeRequest{url, std::string(content_type), Bytes(body.begin(), body.end()), {}, {}});
  for (;;) {
    auto finished = transport.wait(std::chrono::hours(1));
    if (finished && finished->id == id) return std::move(finished->outcome);
  }
}

}  // namespace qeb::testing
