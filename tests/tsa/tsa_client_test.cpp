// request_tsa_token over a scripted transport: the order of its checks, its error texts and its
// progress lines, without a network.
#include "tsa/tsa_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>

#include "base/digest.hpp"
#include "tsa/der.hpp"
#include "tsa/tsa_request.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

using testing::concat;
using testing::hex_bytes;

constexpr EpochNanos kNow = 1'741'944'615'123'456'789;  // 2025-03-14T09:30:15.123456789Z
// The SHA-256 imprint that real freetsa token 5 stamps.
const std::string kToken5Root = "e49a897aac4c981921270a3f79e46885c9952fc5ba1ab4c0cdef380be7737481";

Settings test_settings() {
  Settings settings;
  settings.tsa_endpoint = "https://tsa.invalid/tsr";
  settings.tsa_provider = "test-provider";
  return settings;
}

Bytes granted_reply(const Bytes& token) {
  return der_wrap(0x30, concat({hex_bytes("30 03 02 01 00"), token}));
}

Bytes real_token5() {
  return testing::file_bytes(testing::vector_dir() / "freetsa" / "freetsa_5.token.der");
}

// A small token-like element: an optional time element and an optional imprint.
Bytes fake_token(const std::string& time_content, const Bytes& imprint) {
  Bytes content;
  if (!time_content.empty()) {
    const Bytes time = der_wrap(0x18, as_bytes(time_content));
    content.insert(content.end(), time.begin(), time.end());
  }
  if (!imprint.empty()) {
    const Bytes message_imprint =
        der_wrap(0x30, concat({hex_bytes("30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00"),
                               der_wrap(0x04, imprint)}));
    content.insert(content.end(), message_imprint.begin(), message_imprint.end());
  }
  return der_wrap(0x30, content);
}

struct Exchange {
  Result<TsaResponse, TsaError> result;
  std::string progress;
  int posts;
  Bytes posted_body;
};

Exchange run_exchange(std::string_view root, HttpsOutcome outcome,
                      std::optional<EpochNanos> now = kNow) {
  const Settings settings = test_settings();
  testing::ScriptedTransport transport(std::move(outcome));
  testing::FixedClock clock(now);
  std::ostringstream progress;
  auto result = request_tsa_token(root, TsaClientContext{settings, transport, clock, progress});
  return Exchange{std::move(result), progress.str(), transport.calls, transport.last_body};
}

std::string sending_line() {
  return "[tsa] sending request (" +
         std::to_string(build_timestamp_request(Sha256Digest{}, tsa_nonce(kNow)).size()) +
         " bytes)\n";
}

TEST(RequestTsaToken, ReturnsTheTokenItsFieldsAndTheQuery) {
  const Bytes token = real_token5();
  const Bytes body = granted_reply(token);
  const Settings settings = test_settings();
  testing::ScriptedTransport transport(testing::reply(200, body));
  testing::FixedClock clock(kNow);
  std::ostringstream progress;
  const auto result =
      request_tsa_token(kToken5Root, TsaClientContext{settings, transport, clock, progress});
  ASSERT_TRUE(result) << result.error().text;

  EXPECT_EQ(result->token, token);
  EXPECT_EQ(result->gen_time, "2025-05-02T13:21:07Z");
  EXPECT_EQ(hex_encode(result->imprint), kToken5Root);
  Sha256Digest root{};
  const Bytes root_bytes = hex_decode(kToken5Root).value();
  std::copy(root_bytes.begin(), root_bytes.end(), root.begin());
  EXPECT_EQ(result->query, build_timestamp_request(root, tsa_nonce(kNow)));

  EXPECT_EQ(transport.calls, 1);
  EXPECT_EQ(transport.last_url, "https://tsa.invalid/tsr");
  EXPECT_EQ(transport.last_content_type, "application/timestamp-query");
  EXPECT_EQ(transport.last_body, result->query);

  EXPECT_EQ(progress.str(), "[tsa] sending request (" + std::to_string(result->query.size()) +
                                " bytes)\n[tsa] response: " + std::to_string(body.size()) +
                                " bytes\n[tsa] timestamp: 2025-05-02T13:21:07Z OK\n");
}

TEST(RequestTsaToken, AcceptsAnUpperCaseRoot) {
  std::string upper = kToken5Root;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const Exchange lower =
      run_exchange(kToken5Root, testing::reply(200, granted_reply(real_token5())));
  const Exchange upper_case =
      run_exchange(upper, testing::reply(200, granted_reply(real_token5())));
  ASSERT_TRUE(upper_case.result) << upper_case.result.error().text;
  EXPECT_EQ(upper_case.posted_body, lower.posted_body);
  EXPECT_EQ(hex_encode(upper_case.result->imprint), kToken5Root);
}

// The nonce follows the clock, so two readings give two different requests for the same root.
TEST(RequestTsaToken, TheNonceComesFromTheClock) {
  const Exchange first = run_exchange(kToken5Root, testing::client_failure("down"), kNow);
  const Exchange second = run_exchange(kToken5Root, testing::client_failure("down"), kNow + 1);
  Sha256Digest root{};
  const Bytes root_bytes = hex_decode(kToken5Root).value();
  std::copy(root_bytes.begin(), root_bytes.end(), root.begin());
  EXPECT_EQ(first.posted_body, build_timestamp_request(root, tsa_nonce(kNow)));
  EXPECT_EQ(second.posted_body, build_timestamp_request(root, tsa_nonce(kNow + 1)));
  EXPECT_NE(first.posted_body, second.posted_body);
}

struct RootCase {
  const char* name;
  std::string root;
  std::string error;
};

// Root texts are refused before anything is sent or printed.
TEST(RequestTsaToken, RefusesBadRootTexts) {
  const std::string digits62(62, 'a');
  const RootCase cases[] = {
      {"63 digits", std::string(63, 'a'), "hex: Odd number of digits"},
      {"odd and not hex", "0g0", "hex: Odd number of digits"},
      {"g at position 1", "0g" + digits62, "hex: Invalid character 'g' at position 1"},
      {"space at position 0", " a" + digits62, "hex: Invalid character ' ' at position 0"},
      {"z at position 63", std::string(63, '0') + "z", "hex: Invalid character 'z' at position 63"},
      {"empty", "", "root must be 32 bytes"},
      {"62 digits", digits62, "root must be 32 bytes"},
      {"66 digits", std::string(66, 'a'), "root must be 32 bytes"},
  };
  for (const RootCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = run_exchange(c.root, testing::reply(200, granted_reply(real_token5())));
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().text, c.error);
    EXPECT_FALSE(e.result.error().clock_before_epoch);
    EXPECT_EQ(e.posts, 0);
    EXPECT_EQ(e.progress, "");
  }
}

struct OutcomeCase {
  const char* name;
  HttpsOutcome outcome;
  std::string error;
  bool body_read;  // progress line 2 printed
};

TEST(RequestTsaToken, ReportsEachFailureOfTheExchange) {
  const Bytes root = hex_decode(kToken5Root).value();
  Bytes other_root = root;
  other_root[31] ^= 0x01;
  const OutcomeCase cases[] = {
      {"client failure", testing::client_failure("Could not resolve host: tsa.invalid"),
       "HTTP: Could not resolve host: tsa.invalid", false},
      {"status 400", testing::reply(400), "HTTP: http status: 400", false},
      {"status 500", testing::reply(500), "HTTP: http status: 500", false},
      {"status 503", testing::reply(503), "HTTP: http status: 503", false},
      {"status 599", testing::reply(599), "HTTP: http status: 599", false},
      {"status 201", testing::reply(201, granted_reply(real_token5())), "HTTP 201 Created", false},
      {"status 204", testing::reply(204), "HTTP 204 No Content", false},
      {"status 299", testing::reply(299), "HTTP 299 <unknown status code>", false},
      {"status 302", testing::reply(302), "HTTP 302 Found", false},
      {"status 100", testing::reply(100), "HTTP 100 Continue", false},
      {"status 600", testing::reply(600), "HTTP 600 <unknown status code>", false},
      {"read failure", testing::read_failure("Connection reset by peer"),
       "read: Connection reset by peer", false},
      {"not a reply", testing::reply(200, hex_bytes("5A 01 02 03")), "cannot extract token", true},
      {"empty body", testing::reply(200), "cannot extract token", true},
      {"rejected",
       testing::reply(200, der_wrap(0x30, concat({hex_bytes("30 03 02 01 02"), real_token5()}))),
       "cannot extract token", true},
      {"token without a time", testing::reply(200, granted_reply(fake_token("", root))),
       "cannot find GeneralizedTime", true},
      {"token without an imprint",
       testing::reply(200, granted_reply(fake_token("20250314093015Z", {}))), "cannot find imprint",
       true},
      {"token without time or imprint", testing::reply(200, granted_reply(fake_token("", {}))),
       "cannot find GeneralizedTime", true},
      {"token for another root",
       testing::reply(200, granted_reply(fake_token("20250314093015Z", other_root))),
       "imprint mismatch", true},
      {"token with a SHA-512 imprint",
       testing::reply(200, granted_reply(testing::file_bytes(testing::vector_dir() / "freetsa" /
                                                             "freetsa_1.token.der"))),
       "cannot find imprint", true},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = run_exchange(kToken5Root, c.outcome);
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().text, c.error);
    EXPECT_FALSE(e.result.error().clock_before_epoch);
    EXPECT_EQ(e.posts, 1);
    std::string progress = sending_line();
    if (c.body_read) {
      progress += "[tsa] response: " + std::to_string(c.outcome.body.size()) + " bytes\n";
    }
    EXPECT_EQ(e.progress, progress);
  }
}

// A token of our own making that carries the root and a time passes: the client reads fields, it
// does not check signatures.
TEST(RequestTsaToken, ReadsTheFieldsOfAnyTokenThatCarriesTheRoot) {
  const Bytes root = hex_decode(kToken5Root).value();
  const Bytes token = fake_token("20250314093015.5Z", root);
  const Exchange e = run_exchange(kToken5Root, testing::reply(200, granted_reply(token)));
  ASSERT_TRUE(e.result) << e.result.error().text;
  EXPECT_EQ(e.result->gen_time, "2025-03-14T09:30:15Z");
  EXPECT_EQ(e.result->token, token);
  EXPECT_NE(e.progress.find("[tsa] timestamp: 2025-03-14T09:30:15Z OK\n"), std::string::npos);
}

TEST(RequestTsaToken, StopsWhenTheClockReadsBefore1970) {
  const Exchange e =
      run_exchange(kToken5Root, testing::reply(200, granted_reply(real_token5())), std::nullopt);
  ASSERT_FALSE(e.result);
  EXPECT_TRUE(e.result.error().clock_before_epoch);
  EXPECT_EQ(e.posts, 0);
  EXPECT_EQ(e.progress, "");
}

// The root is looked at before the clock.
TEST(RequestTsaToken, ABadRootIsReportedEvenWithAClockBefore1970) {
  const Exchange e = run_exchange("abc", testing::reply(200), std::nullopt);
  ASSERT_FALSE(e.result);
  EXPECT_FALSE(e.result.error().clock_before_epoch);
  EXPECT_EQ(e.result.error().text, "hex: Odd number of digits");
}

}  // namespace
}  // namespace qeb
