#include "base/openssl_handles.hpp"

#include <openssl/err.h>

#include "base/result.hpp"

namespace qeb {

void throw_libcrypto_failure(std::string_view what) {
  throw InternalError(std::string(what) + ": " + drain_openssl_errors());
}

std::string drain_openssl_errors() {
  std::string text;
  char buffer[256];
  while (const unsigned long code = ERR_get_error()) {
    ERR_error_string_n(code, buffer, sizeof buffer);
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown error" : text;
}

}  // namespace qeb
