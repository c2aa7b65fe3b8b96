// The "tsa" member of a pack in its three forms.
#pragma once

#include <string>

#include "base/json_fwd.hpp"
#include "base/settings.hpp"
#include "tsa/tsa_client.hpp"

namespace qeb {

// Time-stamping switched off: {"present": false}.
Json tsa_member_disabled();

// The request failed: {"error": text, "present": false}.
Json tsa_member_failed(const std::string& error_text);

// A token was obtained for `root_hex`: the eight members with the token and query in base64, and
// the URL and provider of the TSA that issued it (the build-time ones of `settings` for a
// response that names none).
Json tsa_member_obtained(const TsaResponse& response, const std::string& root_hex,
                         const Settings& settings);

}  // namespace qeb
