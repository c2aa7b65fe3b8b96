/*
 * Copies the value out of getenv's storage; a variable set to nothing gives an empty string, not
 * nullopt.
 */
#include "base/environment.hpp"

#include <cstdlib>

namespace qeb {

std::optional<std::string> process_environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace qeb
