// TSA URLs as libcurl's URL API reads them: which are taken, with which provider label and which
// normal form (what the exchange posts to and packs record), and which are refused with which
// diagnostic, never echoing a URL that may hold a password.
#include "tsa/tsa_url.hpp"

#include <gtest/gtest.h>

namespace qeb {
namespace {

Settings build_time_settings() {
  Settings settings;
  settings.tsa_endpoint = "https://tsa.build.example/tsr";
  settings.tsa_provider = "build-label";
  return settings;
}

TEST(TsaUrl, AcceptedWithTheirProviderAndNormalForm) {
  struct Row {
    std::string url;
    std::string provider;
    std::string normal_form;  // empty: the URL itself, byte for byte
  };
  const std::vector<Row> rows = {
      // Ordinary forms come out as given.
      {"https://localhost:43123/tsr", "localhost", ""},
      {"http://127.0.0.1:1/tsr", "127.0.0.1", ""},
      {"https://[::1]:8443/tsr", "::1", ""},
      {"https://tsa.example.org/tsr?x=1", "tsa.example.org", ""},
      {"https://TSA.Example.ORG:8443/tsr?a=b", "tsa.example.org", ""},
      {"https://[2001:DB8::7]/tsr", "2001:db8::7", ""},
      {"https://h:65535/tsr", "h", ""},
      {"https://h/a@b", "h", ""},  // an '@' in the path is no user information
      {"https://h/%7e%41", "h", ""},
      {"https://tsa.build.example/tsr", "build-label", ""},
      // libcurl's normal form: the path "/" added, an empty port, query or fragment dropped, the
      // port in decimal, dot segments removed, an IPv6 address in its shortest form, a numeric
      // host in dotted quads. The exchange posts to exactly this.
      {"https://h", "h", "https://h/"},
      {"https://h:8443", "h", "https://h:8443/"},
      {"https://h?x", "h", "https://h/?x"},
      {"https://a:/tsr", "a", "https://a/tsr"},
      {"https://h/tsr?", "h", "https://h/tsr"},
      {"https://h/tsr#", "h", "https://h/tsr"},
      {"https://h:0443/x", "h", "https://h:443/x"},
      {"https://h/a/../tsr", "h", "https://h/tsr"},
      {"https://[0:0::1]/x", "::1", "https://[::1]/x"},
      {"https://0x7f.1/x", "127.0.0.1", "https://127.0.0.1/x"},
  };
  for (const Row& row : rows) {
    const auto endpoint = tsa_endpoint_for(row.url, build_time_settings());
    ASSERT_TRUE(endpoint) << row.url << ": " << endpoint.error();
    EXPECT_EQ(endpoint->provider, row.provider) << row.url;
    EXPECT_EQ(endpoint->url, row.normal_form.empty() ? row.url : row.normal_form) << row.url;
    EXPECT_FALSE(has_userinfo(row.url)) << row.url;
  }
}

TEST(TsaUrl, RefusedWithWhatTheUrlShouldBe) {
  const std::string host = "an http:// or https:// URL with a host name";
  const std::string blanks = "an http:// or https:// URL without spaces or control characters";
  const std::string userinfo =
      "an http:// or https:// URL without a user name or password, as packs record it";
  const std::string fragment =
      "an http:// or https:// URL without a fragment ('#...'), which is never sent to the server";
  struct Row {
    std::string url;
    std::string diagnostic;
    bool userinfo;  // has_userinfo: the URL is never echoed
  };
  const std::vector<Row> rows = {
      // Ports libcurl does not read; each of these once passed and ended as a pack without a
      // time-stamp.
      {"https://h:443:80/", host, false},
      {"https://h:99999/", host, false},
      {"https://h:65536/", host, false},
      {"https://[::1]:99999/", host, false},
      {"https://h:80x/", host, false},
      // Hosts libcurl does not read.
      {"https://h<>/", host, false},
      {"https://h!x/", host, false},
      {"https://h%00/", host, false},
      {"https://[zz]/", host, false},
      {"https://[::1/tsr", host, false},
      {"https://[::1]x/", host, false},
      // No host: libcurl would read "tsr" as the host of the first, and the others have none.
      {"https:///tsr", host, false},
      {"https://", host, false},
      {"https://?x", host, false},
      {"https://#x", host, false},
      // The scheme exactly "http://" or "https://".
      {"HTTPS://a/tsr", host, false},
      {"https:/h/", host, false},
      {"https:h/", host, false},
      {"ftp://a/tsr", host, false},
      {"h/tsr", host, false},
      {"", host, false},
      {"https://a/t s", blanks, false},
      {"https://a/t\x7f", blanks, false},
      {"https://a/t\n", blanks, false},
      // User information in any form, and a URL libcurl refuses that might hold some.
      {"https://user:secret@a/tsr", userinfo, true},
      {"https://secret@a/tsr", userinfo, true},
      {"https://:secret@a/tsr", userinfo, true},
      {"https://@a/tsr", userinfo, true},
      {"https://h\\@a/", userinfo, true},
      {"https://user:secret@a:99999/tsr", userinfo, true},
      {"https://user:secret@[zz]/tsr", userinfo, true},
      {"https:///user:secret@a/tsr", userinfo, true},
      {"ftp://user:secret@a/tsr", host, true},
      {"https://a/tsr#part", fragment, false},
  };
  for (const Row& row : rows) {
    const auto endpoint = tsa_endpoint_for(row.url, build_time_settings());
    ASSERT_FALSE(endpoint) << row.url << " taken as " << endpoint->url;
    EXPECT_EQ(endpoint.error(), row.diagnostic) << row.url;
    EXPECT_EQ(has_userinfo(row.url), row.userinfo) << row.url;
  }
}

}  // namespace
}  // namespace qeb
