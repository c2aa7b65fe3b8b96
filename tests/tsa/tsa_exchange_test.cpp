// request_tsa_token through the libcurl transport against the loopback TSA: a real HTTPS server
// that answers with real openssl tokens or with one chosen fault at a time.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "support/loopback_tsa.hpp"
#include "support/temp_dir.hpp"
#include "tsa/token_fields.hpp"
#include "tsa/tsa_client.hpp"
#include "tsa/tsa_request.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

// After the genTime of the loopback TSA's tokens, which may not lie after this machine's clock.
constexpr EpochNanos kExchangeNow = 4'100'000'000'987'654'321;

// The result and the progress text of one call, kept after the stream and the transport are gone.
struct Fetched {
  Result<TsaResponse, TsaError> result;
  std::string progress;
};

// Runs one exchange over a new curl transport made from the same settings that the client gets. It
// passes no trust root, so the client does not check the signature; tests that need this run
// openssl_verify on the token or build their own context.
Fetched fetch(const Settings& settings, const std::string& root_hex,
              std::optional<EpochNanos> now = kExchangeNow) {
  const auto transport = make_curl_transport(settings);
  testing::FixedClock clock(now);
  std::ostringstream progress;
  auto result =
      request_tsa_token(root_hex, TsaClientContext{settings, *transport, clock, progress});
  return Fetched{std::move(result), progress.str()};
}

// Hashes the label and the name of the running test, so tests and modes get different roots and a
// reply or log entry left from another one would not match. The result is the same on each run. It
// must be called inside a test, since current_test_info() is null elsewhere.
std::string fresh_root(const std::string& label) {
  return sha256_hex("tsa-exchange-test:" + label + ":" +
                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
}

// `openssl ts -verify` of a token against the query that obtained it.
testing::ProcessResult openssl_verify(const Bytes& token, const Bytes& query,
                                      const std::filesystem::path& ca_file) {
  // The directory has to live until openssl has finished, which it does because the process runs
  // within the return statement.
  testing::TempDir dir;
  testing::write_file(dir / "token.der", std::string(as_text(token)));
  testing::write_file(dir / "query.tsq", std::string(as_text(query)));
  // -token_in tells openssl that the input is a bare token and not a full reply. With -queryfile
  // it compares the token with the imprint and nonce of the request, and -CAfile names the root
  // for the signer's chain.
  return testing::run_openssl({"ts", "-verify", "-token_in", "-in", (dir / "token.der").string(),
                               "-queryfile", (dir / "query.tsq").string(), "-CAfile",
                               ca_file.string()});
}

std::string sending_line(std::size_t size) {
  return "[tsa] sending request (" + std::to_string(size) + " bytes)\n";
}

// The tests share one server, and its mode is state that lasts from one test to the next. A test
// sets the mode before it fetches.
class LoopbackExchange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tsa_ = new testing::LoopbackTsa(); }
  static void TearDownTestSuite() {
    delete tsa_;
    tsa_ = nullptr;
  }
  // Puts the server back to plain replies, because the test before may have left it in a mode such
  // as hang or http500.
  void SetUp() override { tsa_->set_mode("ok"); }

  static testing::LoopbackTsa* tsa_;
};

testing::LoopbackTsa* LoopbackExchange::tsa_ = nullptr;

TEST_F(LoopbackExchange, ObtainsATokenThatOpensslVerifies) {
  const std::string root = fresh_root("ok");
  const Fetched fetched = fetch(tsa_->settings(), root);
  ASSERT_TRUE(fetched.result) << fetched.result.error().text;
  const TsaResponse& response = *fetched.result;

  EXPECT_EQ(hex_encode(response.imprint), root);
  // The pattern must match the whole text, so a fraction of a second or an offset in place of Z
  // would fail.
  EXPECT_TRUE(std::regex_match(response.gen_time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << response.gen_time;
  // The client made no signature check in this exchange, so openssl judges the token here, on its
  // own reading of both files.
  const auto verified =
      openssl_verify(response.token, response.query, tsa_->tsa_root_certificate());
  EXPECT_EQ(verified.exit_status, 0) << verified.standard_output << verified.standard_error;
  EXPECT_NE(verified.standard_output.find("Verification: OK"), std::string::npos);

  // The body openssl granted: status info (5 bytes) and the token inside a 4-byte header.
  EXPECT_EQ(fetched.progress, sending_line(response.query.size()) +
                                  "[tsa] response: " + std::to_string(response.token.size() + 9) +
                                  " bytes\n[tsa] timestamp: " + response.gen_time + " OK\n");
}

// genTime as openssl prints it from the token equals the text read by the scan.
// A SHA-512 imprint (a re-hashed renewal link): the loopback TSA, configured for sha256, sha384 and
// sha512, stamps it, and openssl verifies the token against the SHA-512 request.
TEST_F(LoopbackExchange, ObtainsASha512TokenThatOpensslVerifies) {
  const Sha512Digest digest = sha512(as_bytes(fresh_root("sha512")));
  const MessageImprint imprint{ImprintAlgorithm::kSha512, Bytes(digest.begin(), digest.end())};
  const auto transport = make_curl_transport(tsa_->settings());
  testing::FixedClock clock(kExchangeNow);
  std::ostringstream progress;
  const auto fetched =
      request_tsa_imprint(imprint, TsaClientContext{tsa_->settings(), *transport, clock, progress});
  ASSERT_TRUE(fetched) << fetched.error().text;
  EXPECT_EQ(fetched->imprint, imprint.digest);
  const auto verified =
      openssl_verify(fetched->token, fetched->query, tsa_->tsa_root_certificate());
  EXPECT_EQ(verified.exit_status, 0) << verified.standard_output << verified.standard_error;
  EXPECT_NE(verified.standard_output.find("Verification: OK"), std::string::npos);
  // A token over the first 32 bytes as SHA-256 would be another request's: the reply check
  // compares the algorithm as well as the digest.
  const auto fields = read_token_fields(fetched->token);
  ASSERT_TRUE(fields);
  EXPECT_FALSE(fields->imprint);
  ASSERT_TRUE(fields->message_imprint);
  EXPECT_EQ(*fields->message_imprint, imprint);
}

// genTime as openssl prints it from the token equals the text read by the scan.
TEST_F(LoopbackExchange, TimeTextAgreesWithOpensslsReadingOfTheToken) {
  const Fetched fetched = fetch(tsa_->settings(), fresh_root("time"));
  ASSERT_TRUE(fetched.result) << fetched.result.error().text;
  testing::TempDir dir;
  testing::write_file(dir / "token.der", std::string(as_text(fetched.result->token)));
  const auto text = testing::run_openssl(
      {"ts", "-reply", "-token_in", "-in", (dir / "token.der").string(), "-text"});
  ASSERT_EQ(text.exit_status, 0) << text.standard_error;
  // openssl prints month names in English, while gen_time holds numbers.
  const std::map<std::string, std::string> months = {
      {"Jan", "01"}, {"Feb", "02"}, {"Mar", "03"}, {"Apr", "04"}, {"May", "05"}, {"Jun", "06"},
      {"Jul", "07"}, {"Aug", "08"}, {"Sep", "09"}, {"Oct", "10"}, {"Nov", "11"}, {"Dec", "12"}};
  std::smatch match;
  // openssl pads a day below 10 with a blank, hence the pattern with one or more spaces. A
  // fraction of a second is matched as group 4 and then left out, which makes the year group 5.
  ASSERT_TRUE(std::regex_search(
      text.standard_output, match,
      std::regex(R"(Time stamp: (\w{3}) +(\d+) (\d\d:\d\d:\d\d)(\.\d+)? (\d{4}) GMT)")))
      << text.standard_output;
  std::string day = match[2];
  // For example, "Mar  5 09:08:07 2030 GMT" gives day "5", padded to "05", and the text
  // 2030-03-05T09:08:07Z.
  if (day.size() == 1) day = "0" + day;
  EXPECT_EQ(fetched.result->gen_time, std::string(match[5]) + "-" + months.at(match[1]) + "-" +
                                          day + "T" + std::string(match[3]) + "Z");
}

// What reached the server: one POST with the program's header and the client's defaults, and a
// body that openssl reads as our TimeStampReq.
TEST_F(LoopbackExchange, SendsTheRequestWithTheExpectedHeaders) {
  const std::string root = fresh_root("headers");
  const Fetched fetched = fetch(tsa_->settings(), root);
  ASSERT_TRUE(fetched.result) << fetched.result.error().text;

  // The server's own log is read, so the checks below concern what arrived and not what the client
  // meant to send.
  const auto logged = parse_json(tsa_->last_request_json());
  ASSERT_TRUE(logged) << logged.error();
  const Json& request = logged.value();
  EXPECT_EQ(request.at("method"), "POST");
  EXPECT_EQ(request.at("path"), "/tsr");
  const Json& headers = request.at("headers");
  EXPECT_EQ(headers.at("content-type"), "application/timestamp-query");
  EXPECT_EQ(headers.at("accept"), "*/*");
  EXPECT_EQ(headers.at("accept-encoding"), "gzip");
  // The version comes from project() in CMakeLists.txt, as for the package and the manual page.
  EXPECT_EQ(headers.at("user-agent"), "qeb_pack_v5/" QEB_TEST_PROJECT_VERSION);
  // The port is part of the Host header because it is not the default port of HTTPS.
  EXPECT_EQ(headers.at("host"), "localhost:" + std::to_string(tsa_->port()));
  EXPECT_EQ(headers.at("content-length"), std::to_string(fetched.result->query.size()));

  const std::string body = tsa_->last_request_body();
  // Ties the query in the result to the bytes on the wire; a later verification uses the former.
  EXPECT_EQ(testing::text_bytes(body), fetched.result->query);

  testing::TempDir dir;
  testing::write_file(dir / "body.tsq", body);
  const auto text =
      testing::run_openssl({"ts", "-query", "-in", (dir / "body.tsq").string(), "-text"});
  ASSERT_EQ(text.exit_status, 0) << text.standard_error;
  const std::string& out = text.standard_output;
  EXPECT_NE(out.find("Hash Algorithm: sha256\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Certificate required: yes\n"), std::string::npos) << out;
  std::smatch nonce;
  ASSERT_TRUE(std::regex_search(out, nonce, std::regex(R"(Nonce: 0x([0-9A-Fa-f]+))"))) << out;
  // The nonce is read back as base 16 into an unsigned 64-bit number and has to equal the one
  // derived from the fixed clock.
  EXPECT_EQ(std::stoull(nonce[1], nullptr, 16), tsa_nonce(kExchangeNow));
  std::string dumped;
  // Matches one line of openssl's hex dump: an offset, then 16 bytes with a blank or a dash
  // between them. The text column after the bytes stays outside the group. A 32-byte digest fills
  // two such lines, at 0000 and 0010.
  const std::regex dump_line(R"(\n\s+[0-9a-f]{4} - ((?:[0-9a-f]{2}[ -]){15}[0-9a-f]{2}))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), dump_line);
       it != std::sregex_iterator(); ++it) {
    std::string line = (*it)[1];
    for (const char c : line) {
      // Removing the separators joins the two lines into 64 hex digits, the form that root has.
      if (c != ' ' && c != '-') dumped.push_back(c);
    }
  }
  EXPECT_EQ(dumped, root);
}

// A server mode whose reply has to be accepted. path_seen_last is the path of the last logged
// request, which shows whether a redirect was followed.
struct SuccessMode {
  const char* mode;
  std::size_t body_bytes_beyond_token;  // what progress line 2 counts besides the token
  const char* path_seen_last;
};

// Replies that differ from the plain one but hold a granted token.
TEST_F(LoopbackExchange, AcceptsEveryGoodReplyVariant) {
  // The usual 9 bytes are a 4-byte outer header and 5 of status info. With a status INTEGER of
  // five bytes the status info grows to 2 + 2 + 5 = 9, which gives 4 + 9. The 16 trailing bytes
  // are counted in the progress line although they are not part of the token.
  const SuccessMode modes[] = {
      {"ok", 9, "/tsr"},
      {"redirect307", 9, "/tsr-moved"},
      {"gzip", 9, "/tsr"},                   // counted after decoding
      {"trailing_bytes", 9 + 16, "/tsr"},    // ignored after the outer element
      {"status_five_bytes", 4 + 9, "/tsr"},  // 00 00 00 00 01: grantedWithMods
  };
  for (const SuccessMode& m : modes) {
    SCOPED_TRACE(m.mode);
    tsa_->set_mode(m.mode);
    const std::string root = fresh_root(m.mode);
    const Fetched fetched = fetch(tsa_->settings(), root);
    ASSERT_TRUE(fetched.result) << fetched.result.error().text;
    const TsaResponse& response = *fetched.result;
    EXPECT_EQ(hex_encode(response.imprint), root);
    // Verifying the token also shows that it was cut at the right place, for instance with
    // trailing bytes in the body.
    const auto verified =
        openssl_verify(response.token, response.query, tsa_->tsa_root_certificate());
    EXPECT_EQ(verified.exit_status, 0) << verified.standard_error;
    EXPECT_EQ(fetched.progress,
              sending_line(response.query.size()) + "[tsa] response: " +
                  std::to_string(response.token.size() + m.body_bytes_beyond_token) +
                  " bytes\n[tsa] timestamp: " + response.gen_time + " OK\n");
    const auto logged = parse_json(tsa_->last_request_json());
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->at("path"), m.path_seen_last);
    // A 307 redirect must repeat the method and the body. The log holds the last request, so in
    // that mode these two checks concern the one sent to /tsr-moved.
    EXPECT_EQ(logged->at("method"), "POST");
    EXPECT_EQ(testing::text_bytes(tsa_->last_request_body()), response.query);
  }
}

// With the trust root that verification uses, tokens that would later fail `openssl ts -verify`
// are refused at the exchange.
TEST_F(LoopbackExchange, ChecksTheTokenSignatureAgainstTheTrustRoot) {
  // The context is built here and not through fetch, which has no trust root to pass on. Both
  // modes use the same transport, while the progress stream is new for each.
  const Settings settings = tsa_->settings();
  const auto transport = make_curl_transport(settings);
  testing::FixedClock clock(kExchangeNow);
  for (const char* mode : {"untrusted_signer", "bad_signature"}) {
    SCOPED_TRACE(mode);
    tsa_->set_mode(mode);
    std::ostringstream progress;
    const auto result = request_tsa_token(
        fresh_root(mode),
        TsaClientContext{settings, *transport, clock, progress, tsa_->tsa_root_certificate()});
    ASSERT_FALSE(result);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test;
    // openssl's reason follows and is left open.
    EXPECT_EQ(result.error().text.rfind("token does not verify: ", 0), 0u) << result.error().text;
  }
}

// A server mode and the exact error it must lead to. body_read says whether the reply was read in
// full before the failure was found.
struct FailureMode {
  const char* mode;
  const char* error;  // exact text
  bool body_read;     // progress line 2 printed
};

TEST_F(LoopbackExchange, ReportsEachFaultOfTheServerWithItsText) {
  // The four http modes fail on the status, before the body counts. The others answer with a
  // readable body and fail on the granted token, then on the imprint or the nonce.
  const FailureMode modes[] = {
      {"http500", "HTTP: http status: 500", false},
      {"http503", "HTTP: http status: 503", false},
      {"http201", "HTTP 201 Created", false},
      {"http204", "HTTP 204 No Content", false},
      {"rejection", "cannot extract token", true},
      {"empty_status", "cannot extract token", true},  // 30 00: no status, so not granted
      {"garbage", "cannot extract token", true},
      {"cut_in_token", "cannot extract token", true},
      {"token_len_past_end", "cannot extract token", true},
      {"no_token", "cannot extract token", true},
      {"other_digest", "imprint mismatch", true},
      {"other_nonce", "nonce mismatch", true},
  };
  for (const FailureMode& m : modes) {
    SCOPED_TRACE(m.mode);
    tsa_->set_mode(m.mode);
    const Fetched fetched = fetch(tsa_->settings(), fresh_root(m.mode));
    ASSERT_FALSE(fetched.result);
    EXPECT_EQ(fetched.result.error().text, m.error);
    EXPECT_FALSE(fetched.result.error().clock_before_epoch);
    // Takes the first line with its newline. If there were none, npos + 1 wraps to 0 and the line
    // is empty, so the pattern below fails with the progress text shown. The size is matched as
    // digits because a failed exchange returns no query to measure.
    const std::string query_line = fetched.progress.substr(0, fetched.progress.find('\n') + 1);
    EXPECT_TRUE(
        std::regex_match(query_line, std::regex(R"(\[tsa\] sending request \(\d+ bytes\)\n)")))
        << fetched.progress;
    if (m.body_read) {
      // The rest must be exactly the line with the body size, so a timestamp line after a failure
      // would be noticed.
      EXPECT_TRUE(std::regex_match(fetched.progress.substr(query_line.size()),
                                   std::regex(R"(\[tsa\] response: \d+ bytes\n)")))
          << fetched.progress;
    } else {
      EXPECT_EQ(fetched.progress, query_line);
    }
  }
}

TEST_F(LoopbackExchange, GivesUpOnARedirectLoop) {
  tsa_->set_mode("redirect_loop");
  const Fetched fetched = fetch(tsa_->settings(), fresh_root("loop"));
  ASSERT_FALSE(fetched.result);
  const std::string& text = fetched.result.error().text;
  // The reason comes from libcurl, so the test looks for the prefix, the word "redirects" and the
  // limit of 10 and leaves the rest of the wording open.
  EXPECT_EQ(text.rfind("HTTP: ", 0), 0u) << text;
  EXPECT_NE(text.find("redirects"), std::string::npos) << text;
  EXPECT_NE(text.find("10"), std::string::npos) << text;
}

TEST_F(LoopbackExchange, CutsOffAHugeBody) {
  tsa_->set_mode("huge");
  // Kept in a variable so that the expected text names the configured limit and follows it if it
  // changes.
  const Settings settings = tsa_->settings();
  const Fetched fetched = fetch(settings, fresh_root("huge"));
  ASSERT_FALSE(fetched.result);
  EXPECT_EQ(fetched.result.error().text,
            "read: reply body exceeds " + std::to_string(settings.http.max_body_bytes) + " bytes");
}

// A server that never answers costs a bounded wait, reported as a client failure.
TEST_F(LoopbackExchange, TimesOutOnAServerThatNeverAnswers) {
  tsa_->set_mode("hang");
  Settings settings = tsa_->settings();
  // Changes this test's own copy of the settings, so other tests keep their limits. Both limits
  // are short, which keeps the wait to about a second and a half at most.
  settings.http.total_timeout_ms = 1'500;
  settings.http.stall_timeout_ms = 1'000;
  const Fetched fetched = fetch(settings, fresh_root("hang"));
  ASSERT_FALSE(fetched.result);
  EXPECT_EQ(fetched.result.error().text.rfind("HTTP: ", 0), 0u) << fetched.result.error().text;
  EXPECT_EQ(fetched.progress.find("[tsa] response:"), std::string::npos);
}

// A body that arrives a byte a second is abandoned within the configured limits (whichever of the
// stall limit and the overall limit comes first).
TEST_F(LoopbackExchange, AbandonsATricklingBody) {
  tsa_->set_mode("trickle");
  Settings settings = tsa_->settings();
  // The server's pace of one byte a second lies right at the stall limit, so timing decides
  // whether that limit or the 2.5 seconds overall ends the transfer. The check at the end
  // therefore accepts both prefixes.
  settings.http.stall_timeout_ms = 1'000;
  settings.http.total_timeout_ms = 2'500;
  const Fetched fetched = fetch(settings, fresh_root("trickle"));
  ASSERT_FALSE(fetched.result);
  const std::string& text = fetched.result.error().text;
  EXPECT_TRUE(text.rfind("HTTP: ", 0) == 0 || text.rfind("read: ", 0) == 0) << text;
}

TEST_F(LoopbackExchange, ReportsARefusedConnection) {
  // A second server on the same PKI, stopped before the request: its port refuses connections.
  testing::LoopbackTsa stopped(0, tsa_->pki_dir());
  // The settings are taken while the server is still running, and it is stopped before the
  // request, so they name a port that nobody listens on.
  const Settings settings = stopped.settings();
  stopped.stop();
  const Fetched fetched = fetch(settings, fresh_root("refused"));
  ASSERT_FALSE(fetched.result);
  EXPECT_EQ(fetched.result.error().text.rfind("HTTP: ", 0), 0u) << fetched.result.error().text;
  // The prefix "HTTP: " has 6 characters, so a longer text means that a reason follows it.
  EXPECT_GT(fetched.result.error().text.size(), 6u);
  // The sending line is printed before the connection is tried, so it appears even though nothing
  // reached a server.
  EXPECT_TRUE(
      std::regex_match(fetched.progress, std::regex(R"(\[tsa\] sending request \(\d+ bytes\)\n)")))
      << fetched.progress;
}

// The TLS server's certificate must chain to the configured CA.
TEST_F(LoopbackExchange, RefusesAServerItDoesNotTrust) {
  Settings settings = tsa_->settings();
  // The server stays in its ok mode and just the CA file is replaced, so the failure can come from
  // the certificate check alone.
  settings.tsa_ca_file = tsa_->tsa_root_certificate().string();  // a CA that did not sign it
  const Fetched fetched = fetch(settings, fresh_root("untrusted"));
  ASSERT_FALSE(fetched.result);
  EXPECT_EQ(fetched.result.error().text.rfind("HTTP: ", 0), 0u) << fetched.result.error().text;
}

}  // namespace
}  // namespace qeb
