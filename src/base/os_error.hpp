// Operating-system error texts in the one form the program prints: "text (os error N)".
#pragma once

#include <string>

namespace qeb {

// For example "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace qeb
