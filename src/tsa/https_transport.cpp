/*
 * Runs each exchange to its end inside start and queues the outcome, so wait hands results out in
 * the order they were started.
 */
#include "tsa/https_transport.hpp"

#include <algorithm>
#include <thread>

namespace qeb {

ExchangeId HttpsTransport::start(ExchangeRequest request) {
  const ExchangeId id = next_id_++;
  finished_.push_back(FinishedExchange{id, post(request.url, request.content_type, request.body)});
  return id;
}

std::optional<FinishedExchange> HttpsTransport::wait(std::chrono::milliseconds timeout) {
  if (finished_.empty()) {
    // Nothing can finish during this sleep; it keeps a polling caller from spinning.
    if (timeout.count() > 0) std::this_thread::sleep_for(timeout);
    return std::nullopt;
  }
  FinishedExchange next = std::move(finished_.front());
  finished_.pop_front();
  return next;
}

// An id not in the queue leaves it unchanged.
void HttpsTransport::abandon(ExchangeId id) {
  finished_.erase(std::remove_if(finished_.begin(), finished_.end(),
                                 [id](const FinishedExchange& done) { return done.id == id; }),
                  finished_.end());
}

}  // namespace qeb
