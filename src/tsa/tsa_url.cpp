#include "tsa/tsa_url.hpp"

#include <algorithm>
#include <optional>

#include "tsa/libcurl_api.hpp"

namespace qeb {
namespace {

constexpr const char* kWantsNoBlanks =
    "an http:// or https:// URL without spaces or control characters";
constexpr const char* kWantsNoUserinfo =
    "an http:// or https:// URL without a user name or password, as packs record it";
constexpr const char* kWantsNoFragment =
    "an http:// or https:// URL without a fragment ('#...'), which is never sent to the server";

// What libcurl's URL API reads in a URL. libcurl decides, since it is libcurl that connects and
// posts: a URL is checked by the same parser that later uses it.
struct UrlParts {
  std::string normal_form;  // CURLUPART_URL, what the exchange posts to and packs record
  std::string scheme;       // in lower case
  std::string host;         // an IPv6 address in brackets, without its zone
  bool has_userinfo = false;
  bool has_fragment = false;
};

struct UrlRefusal {
  // Empty: libcurl refuses the URL. Else libcurl could not be loaded, and this says why.
  std::string load_error;
};

std::optional<std::string> url_part(const LibCurl& api, CURLU* handle, CURLUPart part) {
  char* text = nullptr;
  const CURLUcode code = api.url_get(handle, part, &text, 0);
  if (code == CURLUE_OUT_OF_MEMORY) throw InternalError("libcurl: out of memory");
  if (code != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  api.free_string(text);
  return copy;
}

Result<UrlParts, UrlRefusal> read_url(const std::string& text) {
  const LibCurl& api = LibCurl::get();
  if (!api.load_error.empty()) return fail(UrlRefusal{api.load_error});
  const UrlHandle handle(api.url(), UrlHandleDeleter{api.url_cleanup});
  if (!handle) throw InternalError("libcurl: out of memory");
  // No flags: a scheme must be given (none is guessed), no spaces, dot segments removed as the
  // exchange removes them when it posts.
  const CURLUcode code = api.url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
  if (code == CURLUE_OUT_OF_MEMORY) throw InternalError("libcurl: out of memory");
  if (code != CURLUE_OK) return fail(UrlRefusal{});
  UrlParts parts;
  auto normal_form = url_part(api, handle.get(), CURLUPART_URL);
  auto scheme = url_part(api, handle.get(), CURLUPART_SCHEME);
  auto host = url_part(api, handle.get(), CURLUPART_HOST);
  if (!normal_form || !scheme || !host) return fail(UrlRefusal{});
  parts.normal_form = std::move(*normal_form);
  parts.scheme = std::move(*scheme);
  parts.host = std::move(*host);
  parts.has_userinfo = url_part(api, handle.get(), CURLUPART_USER).has_value() ||
                       url_part(api, handle.get(), CURLUPART_PASSWORD).has_value() ||
                       url_part(api, handle.get(), CURLUPART_OPTIONS).has_value();
  parts.has_fragment = url_part(api, handle.get(), CURLUPART_FRAGMENT).has_value();
  return parts;
}

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

// The provider label of a host as CURLUPART_HOST gives it: lower case, an IPv6 address without
// its brackets.
std::string provider_of(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return lower_case(host.substr(1, host.size() - 2));
  }
  return lower_case(host);
}

bool has_blank_or_control(const std::string& url) {
  return std::any_of(url.begin(), url.end(),
                     [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

}  // namespace

bool has_userinfo(std::string_view url) {
  const auto parts = read_url(std::string(url));
  if (parts) return parts->has_userinfo;
  // A URL libcurl does not read (or cannot, without the library) may still hold a password
  // somewhere: it is not echoed when it holds an '@' anywhere.
  return url.find('@') != std::string_view::npos;
}

Result<TsaEndpoint> tsa_endpoint_for(const std::string& url, const Settings& settings) {
  // The scheme in lower case, as packs have always recorded it, and both slashes: libcurl would
  // also read "HTTPS://h" and "https:/h".
  const std::size_t authority =
      url.rfind("https://", 0) == 0 ? 8 : (url.rfind("http://", 0) == 0 ? 7 : 0);
  if (authority == 0) return fail(kWantsTsaUrl);
  if (has_blank_or_control(url)) return fail(kWantsNoBlanks);
  const auto parts = read_url(url);
  if (!parts) {
    if (!parts.error().load_error.empty()) {
      return fail(std::string("an http:// or https:// URL, read by libcurl (") +
                  parts.error().load_error + ")");
    }
    return fail(url.find('@') != std::string::npos ? kWantsNoUserinfo : kWantsTsaUrl);
  }
  if (parts->has_userinfo) return fail(kWantsNoUserinfo);
  // RFC 3986 section 3.2: the authority runs from "//" to the next "/". libcurl passes over a
  // third slash and would take "https:///tsr" as the host "tsr".
  if (url.size() == authority || url[authority] == '/') return fail(kWantsTsaUrl);
  if ((parts->scheme != "https" && parts->scheme != "http") || parts->host.empty()) {
    return fail(kWantsTsaUrl);
  }
  // RFC 3986 section 3.5: a fragment stays with the client; a pack would record a part of the
  // URL that the TSA never saw.
  if (parts->has_fragment) return fail(kWantsNoFragment);
  if (url == settings.tsa_endpoint || parts->normal_form == settings.tsa_endpoint) {
    return TsaEndpoint{parts->normal_form, settings.tsa_provider};
  }
  return TsaEndpoint{parts->normal_form, provider_of(parts->host)};
}

}  // namespace qeb
