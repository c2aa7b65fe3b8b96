#include "base/os_error.hpp"

#include <cstring>

namespace qeb {

std::string os_error_text(int error_number) {
  // strerror_r is the GNU variant here: it returns the text, which may not be in the buffer.
  char buffer[256];
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace qeb
