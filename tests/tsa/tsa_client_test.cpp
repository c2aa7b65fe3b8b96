// request_tsa_token over a scripted transport and over real tokens made offline by
// `openssl ts -reply`: the order of its checks, its error texts and its progress lines, without a
// network.
#include "tsa/tsa_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <sstream>
#include <string>

#include "base/digest.hpp"
#include "support/loopback_tsa.hpp"
#include "support/temp_dir.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/der.hpp"
#include "tsa/tsa_request.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

using testing::concat;
using testing::hex_bytes;

// 2100-01-01T00:00:15.123456789Z: after the genTime of every token that `openssl ts -reply` makes
// at the real time, which may not lie after this machine's clock.
constexpr EpochNanos kNow = 4'102'444'815'123'456'789;
// The SHA-256 imprint that real freetsa token 5 stamps.
const std::string kToken5Root = "e49a897aac4c981921270a3f79e46885c9952fc5ba1ab4c0cdef380be7737481";

// The .invalid top-level domain is reserved and never resolves, so these settings cannot lead to a
// server even if a real transport were handed them by mistake.
Settings test_settings() {
  Settings settings;
  settings.tsa_endpoint = "https://tsa.invalid/tsr";
  settings.tsa_provider = "test-provider";
  return settings;
}

// Builds the outer SEQUENCE of a TimeStampResp. The bytes 30 03 02 01 00 are the status info, a
// SEQUENCE holding INTEGER 0 (granted), and the token follows as it is. The token is not
// inspected, so a test can put a malformed one behind a good status.
Bytes granted_reply(const Bytes& token) {
  return der_wrap(0x30, concat({hex_bytes("30 03 02 01 00"), token}));
}

Bytes real_token5() {
  return testing::file_bytes(testing::vector_dir() / "freetsa" / "freetsa_5.token.der");
}

// A small token-like element: an optional time element and an optional imprint.
Bytes fake_token(const std::string& time_content, const Bytes& imprint) {
  // An empty argument leaves its element out, so fake_token("", root) is an outer SEQUENCE that
  // holds just the imprint.
  Bytes content;
  if (!time_content.empty()) {
    const Bytes time = der_wrap(0x18, as_bytes(time_content));
    content.insert(content.end(), time.begin(), time.end());
  }
  if (!imprint.empty()) {
    // A MessageImprint is 15 bytes of AlgorithmIdentifier (the SHA-256 OID and a NULL) followed by
    // the digest as an OCTET STRING; 32 digest bytes give 15 + 34 = 49 content bytes. The
    // algorithm stays SHA-256 whatever length of imprint is passed in.
    const Bytes message_imprint =
        der_wrap(0x30, concat({hex_bytes("30 0D 06 09 60 86 48 01 65 03 04 02 01 05 00"),
                               der_wrap(0x04, imprint)}));
    content.insert(content.end(), message_imprint.begin(), message_imprint.end());
  }
  return der_wrap(0x30, content);
}

// What one call left behind, kept after its transport and stream are gone. posts counts calls of
// the transport, so 0 means the request was refused before sending. run_exchange fills
// posted_body; run_signed_exchange leaves it empty.
struct Exchange {
  Result<TsaResponse, TsaError> result;
  std::string progress;
  int posts;
  Bytes posted_body;
};

// No trust root is passed, so a scripted token gets no signature check and the earlier checks
// decide the result. A now of std::nullopt plays a clock that reads before 1970.
Exchange run_exchange(std::string_view root, HttpsOutcome outcome,
                      std::optional<EpochNanos> now = kNow) {
  const Settings settings = test_settings();
  testing::ScriptedTransport transport(std::move(outcome));
  testing::FixedClock clock(now);
  std::ostringstream progress;
  auto result = request_tsa_token(root, TsaClientContext{settings, transport, clock, progress});
  return Exchange{std::move(result), progress.str(), transport.calls, transport.last_body};
}

// One exchange with a TSA that signs with `pki_dir`, its reply altered by `alter`.
Exchange run_signed_exchange(std::string_view root, const std::filesystem::path& pki_dir,
                             std::optional<std::filesystem::path> trust_root,
                             std::function<Bytes(const Bytes&, ByteView)> alter = {}) {
  // The reply is made for the query that was really sent, so its imprint and nonce match unless
  // alter replaces them. That is what lets an exchange succeed here, unlike one with a canned
  // token.
  const Settings settings = test_settings();
  testing::OpensslTsaTransport transport(pki_dir, std::move(alter));
  testing::FixedClock clock(kNow);
  std::ostringstream progress;
  auto result = request_tsa_token(
      root, TsaClientContext{settings, transport, clock, progress, std::move(trust_root)});
  return Exchange{std::move(result), progress.str(), transport.calls, {}};
}

// The expected first progress line for an exchange at kNow. A blank digest serves for the size
// because a SHA-256 digest takes 32 bytes whatever its value. The nonce is a DER INTEGER whose
// length can vary with its value, so it has to be the one for kNow.
std::string sending_line() {
  return "[tsa] sending request (" +
         std::to_string(build_timestamp_request(Sha256Digest{}, tsa_nonce(kNow)).size()) +
         " bytes)\n";
}

// Two test PKIs made once: the TSA whose root the client trusts, and another one.
class SignedExchange : public ::testing::Test {
 protected:
  // The temporary directory comes first because pki() and other_pki() read pkis_. Creating the
  // trust directory also creates its parent, pki().
  static void SetUpTestSuite() {
    pkis_ = new testing::TempDir();
    std::filesystem::create_directories(pki() / "trust");
    std::filesystem::create_directories(other_pki());
    testing::make_test_pki(pki());
    testing::make_test_pki(other_pki());
  }
  // Deletes the directory object once the last test of the suite is done. The reset to null puts
  // the pointer back to its starting state, as a repeated run in the same process sets the suite
  // up again.
  static void TearDownTestSuite() {
    delete pkis_;
    pkis_ = nullptr;
  }
  // The paths are worked out from pkis_ on each call, so they may be used only between
  // SetUpTestSuite and TearDownTestSuite.
  static std::filesystem::path pki() { return pkis_->path() / "pki"; }
  static std::filesystem::path other_pki() { return pkis_->path() / "other"; }
  static std::filesystem::path trust_root() { return pki() / "tsa-root.pem"; }

  // Static because GoogleTest makes a new fixture object for each test, while the two PKIs have to
  // last for the whole suite.
  static testing::TempDir* pkis_;
};
testing::TempDir* SignedExchange::pkis_ = nullptr;

TEST_F(SignedExchange, ReturnsTheTokenItsFieldsAndTheQuery) {
  const Settings settings = test_settings();
  Bytes body;
  testing::FixedClock clock(kNow);
  std::ostringstream progress;
  // Keep the exact reply to compare the token and the progress line with.
  testing::OpensslTsaTransport keeping(pki(), [&body](const Bytes& reply, ByteView) {
    // The lambda writes to body by reference and returns the reply unaltered, so body holds the
    // very bytes the client receives. It is declared before the transport and so outlives it.
    body = reply;
    return reply;
  });
  const auto result = request_tsa_token(
      kToken5Root, TsaClientContext{settings, keeping, clock, progress, trust_root()});
  ASSERT_TRUE(result) << result.error().text;

  // The token is compared with a separate extraction from the kept reply, and its time with
  // openssl's own reading, so a mistake in the client's handling of either would show.
  EXPECT_EQ(result->token, extract_timestamp_token(body).value());
  EXPECT_EQ(result->gen_time, testing::openssl_gen_time(result->token));
  EXPECT_EQ(hex_encode(result->imprint), kToken5Root);
  Sha256Digest root{};
  const Bytes root_bytes = hex_decode(kToken5Root).value();
  std::copy(root_bytes.begin(), root_bytes.end(), root.begin());
  // Rebuilding the request from the root and the nonce for kNow gives the same bytes, which shows
  // that the returned query is the one a later verification needs.
  EXPECT_EQ(result->query, build_timestamp_request(root, tsa_nonce(kNow)));
  EXPECT_EQ(keeping.calls, 1);

  // The whole text is compared, so an additional line, such as the warning about a missing trust
  // certificate, would fail here too.
  EXPECT_EQ(progress.str(), "[tsa] sending request (" + std::to_string(result->query.size()) +
                                " bytes)\n[tsa] response: " + std::to_string(body.size()) +
                                " bytes\n[tsa] timestamp: " + result->gen_time + " OK\n");
}

// A reply whose token is dated after this machine's clock by more than its accuracy plus five
// minutes (these tokens carry no accuracy) is a failure of the exchange; one at the limit is kept.
TEST_F(SignedExchange, RefusesATokenDatedAfterTheClock) {
  // The division drops the fraction .123456789 of kNow and leaves 4102444815. The TSA's clock is
  // then set to that whole second plus the offset of the row.
  const auto now_seconds = static_cast<long>(kNow / 1'000'000'000u);  // 2100-01-01T00:00:15Z
  // The rows enclose the limit of 300 seconds. From 00:00:15, 300 seconds ahead is 00:05:15 and is
  // kept; 301 is 00:05:16 and is refused with both times in the text. A token from the day before
  // passes, so age alone is no reason to refuse.
  const struct {
    long ahead_seconds;
    const char* error;  // empty: the token is kept
  } rows[] = {
      {-86'400, ""},
      {300, ""},
      {301, "token time 2100-01-01T00:05:16Z is after this machine's clock 2100-01-01T00:00:15Z"},
      {86'400,
       "token time 2100-01-02T00:00:15Z is after this machine's clock 2100-01-01T00:00:15Z"},
  };
  const Settings settings = test_settings();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ahead_seconds);
    testing::StillClockTsaTransport transport(testing::pki_signer(pki()),
                                              now_seconds + row.ahead_seconds);
    testing::FixedClock clock(kNow);
    std::ostringstream progress;
    const auto result = request_tsa_token(
        kToken5Root, TsaClientContext{settings, transport, clock, progress, trust_root()});
    if (*row.error == '\0') {
      ASSERT_TRUE(result) << result.error().text;
      // The transport keeps the tokens it issued, so the time is checked against the token of this
      // very exchange.
      EXPECT_EQ(result->gen_time, testing::openssl_gen_time(transport.tokens.back()));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().text, row.error);
    }
    // One call in both branches: a refused time is found after the reply has come, and it does not
    // lead to a second request.
    EXPECT_EQ(transport.calls, 1);
  }
}

// Two runs with the same root and clock give the same nonce and so the same body. The first
// supplies the expected body; the second keeps its transport within reach, because Exchange
// carries neither the URL nor the content type.
TEST(RequestTsaToken, PostsTheQueryToTheEndpoint) {
  const Exchange e = run_exchange(kToken5Root, testing::client_failure("down"));
  const Settings settings = test_settings();
  // A failing outcome is enough, since the transport records what it was given before the client
  // can judge the answer.
  testing::ScriptedTransport transport(testing::client_failure("down"));
  testing::FixedClock clock(kNow);
  std::ostringstream progress;
  (void)request_tsa_token(kToken5Root, TsaClientContext{settings, transport, clock, progress});
  EXPECT_EQ(transport.calls, 1);
  EXPECT_EQ(transport.last_url, "https://tsa.invalid/tsr");
  EXPECT_EQ(transport.last_content_type, "application/timestamp-query");
  EXPECT_EQ(transport.last_body, e.posted_body);
}

TEST_F(SignedExchange, AcceptsAnUpperCaseRoot) {
  std::string upper = kToken5Root;
  // std::toupper needs a value in the range of unsigned char, hence the parameter type. The digits
  // 0 to 9 pass through unchanged, so e49a becomes E49A.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  const Exchange upper_case = run_signed_exchange(upper, pki(), trust_root());
  ASSERT_TRUE(upper_case.result) << upper_case.result.error().text;
  // hex_encode writes lower case, so this compares the bytes of the imprint and not the spelling
  // of the root that was passed in.
  EXPECT_EQ(hex_encode(upper_case.result->imprint), kToken5Root);
}

// The nonce follows the clock, so two readings give two different requests for the same root.
TEST(RequestTsaToken, TheNonceComesFromTheClock) {
  // The two readings are one nanosecond apart, so a nonce made from a coarser time would give
  // equal bodies and fail the last check.
  const Exchange first = run_exchange(kToken5Root, testing::client_failure("down"), kNow);
  const Exchange second = run_exchange(kToken5Root, testing::client_failure("down"), kNow + 1);
  Sha256Digest root{};
  const Bytes root_bytes = hex_decode(kToken5Root).value();
  std::copy(root_bytes.begin(), root_bytes.end(), root.begin());
  EXPECT_EQ(first.posted_body, build_timestamp_request(root, tsa_nonce(kNow)));
  EXPECT_EQ(second.posted_body, build_timestamp_request(root, tsa_nonce(kNow + 1)));
  // Needed beside the two checks above, which would also hold if tsa_nonce returned the same
  // number for both readings.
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
  // The rows fix the order of the checks. "0g0" is both odd and not hex, and the odd count is
  // reported. Positions count from 0, so a z after 63 zeros is at 63. Empty text decodes to no
  // bytes and fails on length, as do 62 digits (31 bytes) and 66 digits (33 bytes).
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
    // The transport has a granted reply ready, so zero posts shows that the client did not ask,
    // and not that there was nothing to get.
    const Exchange e = run_exchange(c.root, testing::reply(200, granted_reply(real_token5())));
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().text, c.error);
    EXPECT_FALSE(e.result.error().clock_before_epoch);
    EXPECT_EQ(e.posts, 0);
    EXPECT_EQ(e.progress, "");
  }
}

// One scripted answer and what the client has to make of it. body_read separates failures found
// from the status or the transfer, which end after the first progress line, from those found in
// the body.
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
  // The rows follow the path of a reply. Status 400 to 599 gives one form of text and other codes
  // besides 200 give another; even a 201 with a granted token is refused. Then come the failures
  // within a 200 body: the status and token, the ContentInfo, the imprint and last the nonce. In
  // the rejected row the status INTEGER is 2, so the token beside it is not used.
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
      {"token that is no ContentInfo", testing::reply(200, granted_reply(fake_token("", root))),
       "cannot decode token: token is not a DER CMS ContentInfo", true},
      {"token with a SHA-512 imprint",
       testing::reply(200, granted_reply(testing::file_bytes(testing::vector_dir() / "freetsa" /
                                                             "freetsa_1.token.der"))),
       "cannot find imprint", true},
      // A genuine token for this very root, but from another request: its nonce is not ours.
      {"real token for this root, other request", testing::reply(200, granted_reply(real_token5())),
       "nonce mismatch", true},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = run_exchange(kToken5Root, c.outcome);
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().text, c.error);
    EXPECT_FALSE(e.result.error().clock_before_epoch);
    // One post even after a 5xx status or a broken read: the client reports the failure and does
    // not try again.
    EXPECT_EQ(e.posts, 1);
    std::string progress = sending_line();
    if (c.body_read) {
      progress += "[tsa] response: " + std::to_string(c.outcome.body.size()) + " bytes\n";
    }
    EXPECT_EQ(e.progress, progress);
  }
}

// alter receives the genuine reply and the query, and returns the reply the client will see. error
// is compared as a prefix, since openssl's reason follows "token does not verify: ".
struct SignedCase {
  const char* name;
  std::function<Bytes(const Bytes& reply, ByteView query)> alter;
  std::string error;
};

// Replies that a real TSA could send, each failing one check of the token before it may go into
// a pack.
TEST_F(SignedExchange, RefusesTokensThatFailACheck) {
  // Drops the genuine reply and has the trusted TSA answer a different query. The signature is
  // then good, and just the changed field can fail. The inner lambda copies other_query because
  // the reference ends with this call.
  const auto reply_for = [](const std::function<Bytes(ByteView)>& other_query) {
    return [other_query](const Bytes&, ByteView query) {
      return testing::openssl_ts_reply(pki(), other_query(query));
    };
  };
  // Changes the token and wraps it again behind a granted status, so the outer length fits the new
  // token and the fault lies inside the token alone.
  const auto replace_token = [](const std::function<Bytes(const Bytes&)>& change) {
    return [change](const Bytes& reply, ByteView) {
      const Bytes token = extract_timestamp_token(reply).value();
      return der_wrap(0x30, concat({hex_bytes("30 03 02 01 00"), change(token)}));
    };
  };
  Sha256Digest other_root{};
  other_root.fill(0x5A);
  const SignedCase cases[] = {
      {"imprint of another digest",
       reply_for([&](ByteView) { return build_timestamp_request(other_root, tsa_nonce(kNow)); }),
       "imprint mismatch"},
      {"other nonce", reply_for([](ByteView query) {
         Sha256Digest root{};
         // The digest starts at byte 24 of the query: 2 bytes of outer header, 3 of version, 2 of
         // imprint header, 15 of algorithm and 2 of OCTET STRING header. Keeping the root and
         // raising the nonce by one leaves the nonce as the sole difference.
         std::copy_n(query.begin() + 24, 32, root.begin());
         return build_timestamp_request(root, tsa_nonce(kNow) + 1);
       }),
       "nonce mismatch"},
      {"signed under another root",
       [](const Bytes&, ByteView query) { return testing::openssl_ts_reply(other_pki(), query); },
       "token does not verify: "},
      {"signature changed", replace_token([](const Bytes& token) {
         // Flipping one bit keeps the lengths intact, so the token still decodes and the signature
         // check is what refuses it.
         Bytes changed = token;
         changed[changed.size() - 5] ^= 0x01;  // inside the signature value, the last field
         return changed;
       }),
       "token does not verify: "},
      {"a time element added inside the ContentInfo", replace_token([](const Bytes& token) {
         const auto header = parse_der_tag_len(token, 0).value();
         // The old outer header is cut off and a new one made, so its length covers the 17 added
         // bytes: tag 18, length 0F and 15 characters of time. The DER is well formed, but a
         // ContentInfo has no room for a third element.
         return der_wrap(0x30, concat({ByteView(token).subspan(header.header_len),
                                       hex_bytes("18 0F"), as_bytes("19990101000000Z")}));
       }),
       "cannot decode token: token is not a DER CMS ContentInfo"},
      {"genTime not a valid time", replace_token([](const Bytes& token) {
         // openssl_gen_time gives the readable form, while the token holds plain digits:
         // 2100-01-01T00:05:16Z is stored as 21000101000516Z. Dropping the punctuation gives the
         // text to search for.
         const std::string gen_time = testing::openssl_gen_time(token);
         std::string digits;
         for (const char c : gen_time) {
           if (c >= '0' && c <= '9') digits.push_back(c);
         }
         const std::string text(as_text(token));
         const std::size_t at = text.find(digits + "Z");
         EXPECT_NE(at, std::string::npos);
         Bytes changed = token;
         // Replacing the Z with a plus sign keeps the element's length. It also breaks what was
         // signed, yet the expected error is about the time, so the time is read before the
         // signature is checked.
         changed[at + digits.size()] = '+';
         return changed;
       }),
       "cannot find GeneralizedTime"},
  };
  for (const SignedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Exchange e = run_signed_exchange(kToken5Root, pki(), trust_root(), c.alter);
    ASSERT_FALSE(e.result);
    EXPECT_EQ(e.result.error().text.substr(0, c.error.size()), c.error) << e.result.error().text;
    // The line ending in OK belongs to success, so a refused token must not have printed it.
    EXPECT_EQ(e.progress.find("OK"), std::string::npos);
  }
}

// The bytes appended to a token in the reply lie outside its element: the walk cuts the token at
// its own length, and they are not read.
TEST_F(SignedExchange, IgnoresBytesAfterTheTokenElementInTheReply) {
  const Exchange e =
      run_signed_exchange(kToken5Root, pki(), trust_root(), [](const Bytes& reply, ByteView) {
        // The four bytes go after the whole reply and the outer length is not adjusted, so they
        // are outside the outer SEQUENCE as well.
        return concat({reply, hex_bytes("DE AD BE EF")});
      });
  ASSERT_TRUE(e.result) << e.result.error().text;
}

// Without a trust root to check against (the benchmark checks tokens itself), a token of another
// TSA passes once its fields are right; with a trust root that is not there, it goes in after a
// warning that says so.
TEST_F(SignedExchange, SignatureCheckOnlyAgainstATrustRootThatExists) {
  const Exchange unchecked = run_signed_exchange(kToken5Root, other_pki(), std::nullopt);
  ASSERT_TRUE(unchecked.result) << unchecked.result.error().text;
  EXPECT_EQ(unchecked.progress.find("WARNING"), std::string::npos);

  // This directory is not created by the suite, so the path is sure to be missing while still
  // lying under the temporary directory.
  const std::filesystem::path missing = pkis_->path() / "nowhere" / "root.pem";
  const Exchange warned = run_signed_exchange(kToken5Root, other_pki(), missing);
  ASSERT_TRUE(warned.result) << warned.result.error().text;
  EXPECT_NE(warned.progress.find("[tsa] WARNING: trust certificate not found: " + missing.string() +
                                 "; the token is stored without a signature check\n"),
            std::string::npos)
      << warned.progress;

  // The counterpart of the two runs above: the same signer is refused once the trust root exists,
  // so those runs passed for want of a check and not because the signer was accepted.
  const Exchange checked = run_signed_exchange(kToken5Root, other_pki(), trust_root());
  ASSERT_FALSE(checked.result);
}

// The nonce is made from the clock, so without a reading there is no request to send. The flag
// clock_before_epoch lets a caller tell this from a failure of the exchange.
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
  // Both inputs are bad: three digits and no clock reading. The hex text and the unset flag show
  // which one was reported.
  const Exchange e = run_exchange("abc", testing::reply(200), std::nullopt);
  ASSERT_FALSE(e.result);
  EXPECT_FALSE(e.result.error().clock_before_epoch);
  EXPECT_EQ(e.result.error().text, "hex: Odd number of digits");
}

}  // namespace
}  // namespace qeb
