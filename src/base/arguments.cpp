/*
 * Linear scans over the argument vector from index 1, with no state kept between calls, so options
 * may come in any order.
 */
#include "base/arguments.hpp"

namespace qeb {

bool has_flag(const Arguments& arguments, std::string_view flag) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == flag) return true;
  }
  return false;
}

std::optional<std::string> option_value(const Arguments& arguments, std::string_view option) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == option) {
      if (i + 1 < arguments.size()) return arguments[i + 1];
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::vector<std::string> option_values(const Arguments& arguments, std::string_view option) {
  std::vector<std::string> values;
  // Matches are not skipped over: for "-k" in {p, -k, -k, x} the values are "-k" and "x".
  for (std::size_t i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == option) values.push_back(arguments[i + 1]);
  }
  return values;
}

}  // namespace qeb
