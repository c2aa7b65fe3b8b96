// The classification of ended transfers, one table: what a transfer's end makes of the exchange
// (reply, read failure, client failure), whether sending the request again may help, whether a TLS
// failure lacked the server's CA, and the text of the failure.
#include "tsa/exchange_outcome.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <string>
#include <vector>

namespace qeb {
namespace {

using Kind = HttpsOutcome::Kind;

// The limit handed to classify_transfer, which the expected text "reply body exceeds 1024 bytes"
// must repeat. The table's records hold only ten bytes, so the row for an oversized body rests on
// the body_too_large flag and not on the size of the stored body.
constexpr std::size_t kMaxBody = 1024;

// One row: the record of an ended transfer, then what the outcome made from it must hold. The rows
// are written as positional aggregates, so a field added or moved here must be added or moved in
// each of them.
struct Case {
  const char* name;
  TransferRecord record;
  Kind kind;
  long status;
  bool transient;
  MissingTrust missing;
  std::string failure;      // empty: none
  std::size_t body_bytes;   // kept in the outcome
  std::string retry_after;  // kept in the outcome
};

// Each record carries a ten-byte body, even for a failed transfer. A row that expects 0 body bytes
// therefore shows that the classification dropped the body, not that there was none to keep.
TransferRecord record(CURLcode result, long status, std::string error_text = {}) {
  TransferRecord made;
  made.library_result = result;
  made.status = status;
  made.error_text = std::move(error_text);
  made.body = Bytes(10, 0x30);
  return made;
}

// Sets all three flags at once, so a flag left out of the call becomes false whatever the record
// held before.
TransferRecord with(TransferRecord made, bool headers_complete, bool stopped_for_status = false,
                    bool body_too_large = false) {
  made.headers_complete = headers_complete;
  made.stopped_for_status = stopped_for_status;
  made.body_too_large = body_too_large;
  return made;
}

TransferRecord retry_after(TransferRecord made, std::string value) {
  made.retry_after = std::move(value);
  return made;
}

// Rows made here expect kTlsCa only when two things hold: curl reports
// CURLE_PEER_FAILED_VERIFICATION, and the verify result says that an issuer was not found or a
// self-signed certificate was not trusted. An expired certificate is not a lack of trust in a CA.
// X509_V_OK is the case of a chain that verified while curl still refused the peer, as for a wrong
// host name. The last row pairs an issuer error with CURLE_SSL_CONNECT_ERROR and expects kNone.
TransferRecord tls(long verify_result, CURLcode result = CURLE_PEER_FAILED_VERIFICATION) {
  TransferRecord made = record(result, 0, "SSL certificate problem");
  made.tls_verify_result = verify_result;
  return made;
}

// Where the reply's status decides, the rows expect this: 200 is the success, and only it keeps
// the body; 429, 500, 502, 503 and 599 are worth sending again, while 408, 404 and 302 are not;
// 204 and 299 are failures although they are 2xx. Retry-After is kept for a reply of either sort,
// but the refused connection loses its "3". An error status also outranks a broken body: 502 with
// the body cut off is still a reply, and so is 500 when the transfer was stopped on purpose and
// curl reports a write error.
const std::vector<Case>& cases() {
  // For a 200 whose transfer broke, headers_complete draws the line. With the headers in, it is a
  // read failure ("read: ..."); without them, a client failure ("HTTP: ..."), and in both cases
  // the outcome's status is 0 although the record says 200. A connection lost midway or a short
  // body may be tried again. An oversized or undecodable body may not, and neither may an unknown
  // host or too many redirects. The static table is built on the first call and lives on, so the
  // returned reference stays valid.
  static const std::vector<Case> table = {
      {"granted", record(CURLE_OK, 200), Kind::kReply, 200, false, MissingTrust::kNone, "", 10, ""},
      {"granted_retry_after_kept", retry_after(record(CURLE_OK, 200), "5"), Kind::kReply, 200,
       false, MissingTrust::kNone, "", 10, "5"},
      {"unavailable", retry_after(record(CURLE_OK, 503), "2"), Kind::kReply, 503, true,
       MissingTrust::kNone, "HTTP: http status: 503", 0, "2"},
      {"too_many_requests", record(CURLE_OK, 429), Kind::kReply, 429, true, MissingTrust::kNone,
       "HTTP: http status: 429", 0, ""},
      {"server_error_599", record(CURLE_OK, 599), Kind::kReply, 599, true, MissingTrust::kNone,
       "HTTP: http status: 599", 0, ""},
      {"not_found", record(CURLE_OK, 404), Kind::kReply, 404, false, MissingTrust::kNone,
       "HTTP: http status: 404", 0, ""},
      {"request_timeout_408", record(CURLE_OK, 408), Kind::kReply, 408, false, MissingTrust::kNone,
       "HTTP: http status: 408", 0, ""},
      {"redirect_not_followed", record(CURLE_OK, 302), Kind::kReply, 302, false,
       MissingTrust::kNone, "HTTP 302 Found", 0, ""},
      {"no_content", record(CURLE_OK, 204), Kind::kReply, 204, false, MissingTrust::kNone,
       "HTTP 204 No Content", 0, ""},
      {"unregistered_status", record(CURLE_OK, 299), Kind::kReply, 299, false, MissingTrust::kNone,
       "HTTP 299 <unknown status code>", 0, ""},
      {"body_not_read_for_status", with(record(CURLE_WRITE_ERROR, 500), true, true), Kind::kReply,
       500, true, MissingTrust::kNone, "HTTP: http status: 500", 0, ""},
      {"body_too_large", with(record(CURLE_WRITE_ERROR, 200, "Failure writing"), true, false, true),
       Kind::kReadFailure, 0, false, MissingTrust::kNone, "read: reply body exceeds 1024 bytes", 0,
       ""},
      {"body_cut_off", with(record(CURLE_RECV_ERROR, 200, "Connection reset by peer"), true),
       Kind::kReadFailure, 0, true, MissingTrust::kNone, "read: Connection reset by peer", 0, ""},
      {"body_short",
       with(record(CURLE_PARTIAL_FILE, 200, "end of response with 9 bytes missing"), true),
       Kind::kReadFailure, 0, true, MissingTrust::kNone,
       "read: end of response with 9 bytes missing", 0, ""},
      {"body_undecodable",
       with(record(CURLE_BAD_CONTENT_ENCODING, 200, "Error while processing content unencoding"),
            true),
       Kind::kReadFailure, 0, false, MissingTrust::kNone,
       "read: Error while processing content unencoding", 0, ""},
      {"error_reply_cut_off", with(retry_after(record(CURLE_RECV_ERROR, 502, "reset"), "1"), true),
       Kind::kReply, 502, true, MissingTrust::kNone, "HTTP: http status: 502", 0, "1"},
      {"headers_cut_off", with(record(CURLE_RECV_ERROR, 200, "Recv failure"), false),
       Kind::kClientFailure, 0, true, MissingTrust::kNone, "HTTP: Recv failure", 0, ""},
      {"refused", retry_after(record(CURLE_COULDNT_CONNECT, 0, "Failed to connect"), "3"),
       Kind::kClientFailure, 0, true, MissingTrust::kNone, "HTTP: Failed to connect", 0, ""},
      {"timed_out", record(CURLE_OPERATION_TIMEDOUT, 0, "Operation timed out"),
       Kind::kClientFailure, 0, true, MissingTrust::kNone, "HTTP: Operation timed out", 0, ""},
      {"send_failed", record(CURLE_SEND_ERROR, 0, "Send failure"), Kind::kClientFailure, 0, true,
       MissingTrust::kNone, "HTTP: Send failure", 0, ""},
      {"nothing_received", record(CURLE_GOT_NOTHING, 0, "Empty reply from server"),
       Kind::kClientFailure, 0, true, MissingTrust::kNone, "HTTP: Empty reply from server", 0, ""},
      {"unknown_host", record(CURLE_COULDNT_RESOLVE_HOST, 0, "Could not resolve host"),
       Kind::kClientFailure, 0, false, MissingTrust::kNone, "HTTP: Could not resolve host", 0, ""},
      {"too_many_redirects", record(CURLE_TOO_MANY_REDIRECTS, 301, "Maximum (10) redirects"),
       Kind::kClientFailure, 0, false, MissingTrust::kNone, "HTTP: Maximum (10) redirects", 0, ""},
      {"tls_no_local_issuer", tls(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
       Kind::kClientFailure, 0, false, MissingTrust::kTlsCa, "HTTP: SSL certificate problem", 0,
       ""},
      {"tls_no_issuer", tls(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT), Kind::kClientFailure, 0, false,
       MissingTrust::kTlsCa, "HTTP: SSL certificate problem", 0, ""},
      {"tls_leaf_unverifiable", tls(X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE),
       Kind::kClientFailure, 0, false, MissingTrust::kTlsCa, "HTTP: SSL certificate problem", 0,
       ""},
      {"tls_self_signed", tls(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT), Kind::kClientFailure, 0,
       false, MissingTrust::kTlsCa, "HTTP: SSL certificate problem", 0, ""},
      {"tls_self_signed_in_chain", tls(X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN), Kind::kClientFailure,
       0, false, MissingTrust::kTlsCa, "HTTP: SSL certificate problem", 0, ""},
      {"tls_expired", tls(X509_V_ERR_CERT_HAS_EXPIRED), Kind::kClientFailure, 0, false,
       MissingTrust::kNone, "HTTP: SSL certificate problem", 0, ""},
      {"tls_wrong_name", tls(X509_V_OK), Kind::kClientFailure, 0, false, MissingTrust::kNone,
       "HTTP: SSL certificate problem", 0, ""},
      {"tls_handshake_not_verification",
       tls(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, CURLE_SSL_CONNECT_ERROR),
       Kind::kClientFailure, 0, false, MissingTrust::kNone, "HTTP: SSL certificate problem", 0, ""},
  };
  return table;
}

class ExchangeOutcomeTable : public ::testing::TestWithParam<Case> {};

// Only classify_transfer sees the record. The later questions, whether to send again and what
// failed, are put to the outcome alone, so it must carry all that they need.
TEST_P(ExchangeOutcomeTable, ClassifiesTheTransfer) {
  const Case& row = GetParam();
  const HttpsOutcome outcome = classify_transfer(row.record, kMaxBody);
  EXPECT_EQ(outcome.kind, row.kind);
  EXPECT_EQ(outcome.status, row.status);
  EXPECT_EQ(exchange_is_transient(outcome), row.transient);
  // Checked for each row, also those without a failure, so a reply that wrongly claimed a missing
  // CA would be caught here.
  EXPECT_EQ(outcome.tls_issuer_untrusted, row.missing == MissingTrust::kTlsCa);
  EXPECT_EQ(outcome.body.size(), row.body_bytes);
  EXPECT_EQ(outcome.retry_after, row.retry_after);
  const std::optional<ReplyFailure> failure = exchange_failure(outcome);
  if (row.failure.empty()) {
    EXPECT_FALSE(failure.has_value());
  } else {
    // ASSERT and not EXPECT: the lines below dereference the optional.
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->reason, row.failure);
    EXPECT_EQ(failure->missing, row.missing);
  }
}

INSTANTIATE_TEST_SUITE_P(Transfers, ExchangeOutcomeTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // The row's name becomes part of the test's name. GoogleTest takes only
                           // letters, digits and underscores there and refuses duplicates, so new
                           // rows need unique names of that form.
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace qeb
