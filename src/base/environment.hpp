// Reading the process's environment variables, behind a function type so that the code which
// interprets them can be given a table in tests.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qeb {

// The value of an environment variable, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// getenv(3) of this process.
std::optional<std::string> process_environment_variable(const char* name);

}  // namespace qeb
