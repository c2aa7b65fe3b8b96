// The JSON value type by name only, for headers that pass values by reference or declare functions
// that return them. Code that builds, reads or copies values includes base/json_text.hpp.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qeb {

using Json = nlohmann::json;

}  // namespace qeb
