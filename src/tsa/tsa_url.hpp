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

// The endpoint for a TSA URL, read by libcurl's URL API (libcurl is loaded on the first call).
// The URL must begin "http://" or "https://" in lower case, hold no white space or control
// character, no user name, password or fragment, and name a host that libcurl reads (a port, when
// given, from 0 to 65535). The endpoint holds libcurl's normal form of the URL, which is what the
// exchange posts to and packs record: a URL in ordinary form stays byte for byte as given, while
// for example "https://h" becomes "https://h/" and "https://h:0443/x" becomes "https://h:443/x".
// Its provider label is `settings.tsa_provider` for the build-time endpoint and the URL's host
// name (in lower case, an IPv6 address without brackets) for any other. The error says what the
// URL should be (kWantsTsaUrl or a narrower text); when libcurl cannot be loaded it says so.
Result<TsaEndpoint> tsa_endpoint_for(const std::string& url, const Settings& settings);

// True when libcurl reads user information ("user:password@") in the URL, or when libcurl cannot
// read the URL and it holds an '@' anywhere: such a URL is never echoed back, since a diagnostic
// may end up in a log.
bool has_userinfo(std::string_view url);

}  // namespace qeb
