/*
 * Turns the raw record of an ended transfer into one outcome, then answers questions about it.
 * classify_transfer picks the kind and, for failures, consults the two predicates on libcurl and
 * X.509 codes. Its result feeds exchange_is_transient, which decides on a resend, and
 * exchange_failure, which words the error or finds none. The functions share no state, so each can
 * be called on its own.
 */
#include "tsa/exchange_outcome.hpp"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <utility>

namespace qeb {

// The order of the branches matters, because one record can satisfy several of them. A deliberate
// stop or an oversized body can leave a libcurl error behind, so both flags are tested before that
// error is interpreted. Takes the record by value so that its body and strings can be moved out.
HttpsOutcome classify_transfer(TransferRecord record, std::size_t max_body_bytes) {
  const auto result = static_cast<CURLcode>(record.library_result);
  HttpsOutcome outcome;
  if (result == CURLE_OK || record.stopped_for_status) {
    outcome.kind = HttpsOutcome::Kind::kReply;
    outcome.status = record.status;
    // Other statuses leave the body empty, even if some bytes were read.
    if (record.status == 200) outcome.body = std::move(record.body);
  } else if (record.body_too_large) {
    // transient stays false here: the same request would probably meet the same limit. status
    // stays 0 for both kinds of read failure.
    outcome.kind = HttpsOutcome::Kind::kReadFailure;
    outcome.description = "reply body exceeds " + std::to_string(max_body_bytes) + " bytes";
  } else if (record.headers_complete && record.status == 200) {
    // The headers promised a good reply, so the failure belongs to reading the body, not to
    // connecting.
    outcome.kind = HttpsOutcome::Kind::kReadFailure;
    outcome.description = std::move(record.error_text);
    outcome.transient = transfer_failure_is_transient(record.library_result);
  } else if (record.headers_complete && record.status >= 400 && record.status <= 599) {
    // The status is known; what the server sent after it is of no use.
    outcome.kind = HttpsOutcome::Kind::kReply;
    outcome.status = record.status;
  } else {
    // kind keeps its default, kClientFailure. This also takes failed transfers whose last status
    // was a redirect, such as a 302 followed by a refused connection.
    outcome.description = std::move(record.error_text);
    outcome.transient = transfer_failure_is_transient(record.library_result);
    // Both tests are needed: the verification result counts only when peer verification is what
    // ended the transfer.
    outcome.tls_issuer_untrusted = result == CURLE_PEER_FAILED_VERIFICATION &&
                                   tls_issuer_is_untrusted(record.tls_verify_result);
  }
  // Failures carry no Retry-After, even when the record holds one.
  if (outcome.kind == HttpsOutcome::Kind::kReply)
    outcome.retry_after = std::move(record.retry_after);
  return outcome;
}

// Codes not listed count as lasting, among them a host name that does not resolve and a failed
// certificate check. CURLE_OK also gives false.
bool transfer_failure_is_transient(int library_result) {
  switch (static_cast<CURLcode>(library_result)) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// An expired certificate gives false: its issuer may be known, and another CA bundle would not
// cure it.
bool tls_issuer_is_untrusted(long tls_verify_result) {
  switch (tls_verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

// For a reply the status decides, because classify_transfer leaves transient false there. So 503
// gives true, while 404 and 408 give false.
bool exchange_is_transient(const HttpsOutcome& outcome) {
  if (outcome.kind != HttpsOutcome::Kind::kReply) return outcome.transient;
  // RFC 9110 section 15.6: a server error may pass; 429 (RFC 6585 section 4) asks for patience.
  return outcome.status == 429 || (outcome.status >= 500 && outcome.status <= 599);
}

// The two failure kinds return from the switch, so the status tests below see replies only. Their
// order gives 4xx and 5xx the bare number, as in "HTTP: http status: 503", and leaves the reason
// phrase to the rest, as in "HTTP 302 Found".
std::optional<ReplyFailure> exchange_failure(const HttpsOutcome& outcome) {
  switch (outcome.kind) {
    case HttpsOutcome::Kind::kClientFailure:
      // Only this kind can name a missing CA; read failures and bad statuses keep kNone.
      return ReplyFailure("HTTP: " + outcome.description, outcome.tls_issuer_untrusted
                                                              ? MissingTrust::kTlsCa
                                                              : MissingTrust::kNone);
    case HttpsOutcome::Kind::kReadFailure:
      return ReplyFailure("read: " + outcome.description);
    case HttpsOutcome::Kind::kReply:
      break;
  }
  if (outcome.status >= 400 && outcome.status <= 599) {
    return ReplyFailure("HTTP: http status: " + std::to_string(outcome.status));
  }
  if (outcome.status != 200) {
    return ReplyFailure("HTTP " + std::to_string(outcome.status) + " " +
                        std::string(http_reason_phrase(outcome.status)));
  }
  // Status 200 means only that the exchange worked; the body has not been examined.
  return std::nullopt;
}

// The view points at string literals, so it stays valid for the whole run.
std::string_view http_reason_phrase(long status) {
  // The IANA registry's reason phrases, by status.
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // A linear scan, so the order of the table does not affect the result. A status without an
  // entry, such as 299, falls through to the placeholder.
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "<unknown status code>";
}

}  // namespace qeb
