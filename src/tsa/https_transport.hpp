// One HTTPS POST and what came of it. The time-stamp client depends only on this interface, so its
// error paths can be reached in tests without a network.
#pragma once

#include <memory>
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
};

class HttpsTransport {
 public:
  virtual ~HttpsTransport() = default;
  // POSTs `body` to `url` with the single program-set header Content-Type: `content_type`.
  virtual HttpsOutcome post(const std::string& url, std::string_view content_type,
                            ByteView body) = 0;
};

// The libcurl transport. libcurl is loaded on the first post, not before, so runs that never
// touch the network never pay for loading it. Each post uses its own easy handle.
std::unique_ptr<HttpsTransport> make_curl_transport(const Settings& settings);

}  // namespace qeb
