#include "tsa/tsa_url.hpp"

#include <algorithm>
#include <optional>

namespace qeb {
namespace {

// The part of an http(s) URL between "//" and the path.
std::string_view authority_of(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return {};
  const std::string_view rest = url.substr(start + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

// The host of an authority "host[:port]" or "[v6]:port"; nothing when it is malformed.
std::optional<std::string> authority_host(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  }
  if (host.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  return lower_case(std::string(host));
}

}  // namespace

bool has_userinfo(std::string_view url) {
  return authority_of(url).find('@') != std::string_view::npos;
}

Result<TsaEndpoint> tsa_endpoint_for(const std::string& url, const Settings& settings) {
  const bool http_scheme = url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
  if (!http_scheme) return fail(kWantsTsaUrl);
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) {
    return fail("an http:// or https:// URL without spaces or control characters");
  }
  if (has_userinfo(url)) {
    return fail("an http:// or https:// URL without a user name or password, as packs record it");
  }
  const auto host = authority_host(authority_of(url));
  if (!host) return fail(kWantsTsaUrl);
  if (url == settings.tsa_endpoint) return TsaEndpoint{url, settings.tsa_provider};
  return TsaEndpoint{url, *host};
}

}  // namespace qeb
