// The argument list and the option grammar shared by the modes: options are searched for over the
// whole list (the program name at position 0 excluded), compared byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qeb {

using Arguments = std::vector<std::string>;

// True when any argument equals `flag`; for a valued option, whether or not a value follows it.
bool has_flag(const Arguments& arguments, std::string_view flag);

// The argument right after the first argument equal to `option`, taken literally; nothing when
// the option is absent or is the last argument.
std::optional<std::string> option_value(const Arguments& arguments, std::string_view option);

// For a repeatable option: the argument after every occurrence that has one, in order.
std::vector<std::string> option_values(const Arguments& arguments, std::string_view option);

}  // namespace qeb
