// A time-stamping authority's URL as the user gives it (--tsa, QEB_PACK_TSA): checked, and the
// provider label that packs record derived from it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/settings.hpp"
#include "tsa/tsa_plan.hpp"

namespace qeb {

// What a TSA URL must be, as diagnostics say it: "<option> wants <this>, got '<url>'".
inline constexpr const char* kWantsTsaUrl = "an http:// or https:// URL with a host name";

// The endpoint for a TSA URL: its provider label is `settings.tsa_provider` for the build-time
// endpoint and the URL's host name (in lower case, an IPv6 address without brackets) for any
// other. The error says what the URL should be (kWantsTsaUrl or a narrower text).
Result<TsaEndpoint> tsa_endpoint_for(const std::string& url, const Settings& settings);

// True when the URL's authority holds user information ("user:password@"): such a URL is never
// echoed back, since a diagnostic may end up in a log.
bool has_userinfo(std::string_view url);

}  // namespace qeb
