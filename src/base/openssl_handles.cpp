/*
 * Reads libcrypto's per-thread error queue; is_allocation_failure only peeks, so it has to be
 * called before either of the other two functions, which empty the queue.
 */
#include "base/openssl_handles.hpp"

#include <openssl/err.h>

#include "base/result.hpp"

namespace qeb {

void throw_libcrypto_failure(std::string_view what) {
  throw InternalError(std::string(what) + ": " + drain_openssl_errors());
}

bool is_allocation_failure() {
  // An empty queue peeks as 0, which gives false.
  return ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_MALLOC_FAILURE;
}

std::string drain_openssl_errors() {
  std::string text;
  char buffer[256];
  // Takes errors oldest first, removing each; 0 means none are left.
  while (const unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown error" : text;
}

}  // namespace qeb
