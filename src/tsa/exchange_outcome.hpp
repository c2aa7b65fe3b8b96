// What came of one HTTPS exchange with a TSA, decided in one place: the outcome of an ended
// transfer, whether a failure may pass when the same request is sent again, whether a TLS failure
// lacked a trusted CA, and the one-line text of each failure that the "[tsa]" lines and packs show.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "tsa/https_transport.hpp"

namespace qeb {

// What a transport saw of one transfer when it ended, before it is classified.
struct TransferRecord {
  int library_result = 0;           // libcurl's CURLcode of the transfer (CURLE_OK: 0)
  long status = 0;                  // the latest response's HTTP status; 0 when none came
  bool headers_complete = false;    // the header block of the latest response had ended
  bool stopped_for_status = false;  // the body was not read because the status was not 200
  bool body_too_large = false;      // the body outgrew the limit and was not read to its end
  long tls_verify_result = 0;       // X509_V_OK, or the X509_V_ERR_* of the TLS peer verification
  std::string error_text;           // libcurl's one-line description of the failure
  Bytes body;                       // as read; kept only for a status-200 reply
  std::string retry_after;          // the latest response's Retry-After header, as sent
};

// The outcome of a transfer: a reply with its status (its body only for 200; a 4xx or 5xx whose
// headers had ended counts as a reply even when its body was cut off), a status-200 reply whose
// body could not be read ("reply body exceeds <max_body_bytes> bytes" when it was too large), or a
// failure of the client. `transient` is set for the failures that transfer_failure_is_transient
// names, `tls_issuer_untrusted` for a client failure whose TLS peer verification reached no trust
// anchor.
HttpsOutcome classify_transfer(TransferRecord record, std::size_t max_body_bytes);

// The transfer failures after which the same request may succeed a moment later: the connection
// was refused, reset or closed without a reply, or a time limit ran out.
bool transfer_failure_is_transient(int library_result);

// The TLS verification results (RFC 5280 section 6) that mean the server's chain reached no
// certificate of the CA bundle: an unknown issuer or a self-signed certificate.
bool tls_issuer_is_untrusted(long tls_verify_result);

// Whether the same request may succeed when sent again: a transient failure of the client or of
// the read, or a reply of status 429 or 5xx.
bool exchange_is_transient(const HttpsOutcome& outcome);

// The trust whose absence made a check fail, which the user can supply with an option.
enum class MissingTrust {
  kNone,
  kTokenRoot,  // the token's signature does not verify against the trust anchors (--tsa-root)
  kTlsCa,      // no CA of the bundle issued the TLS server's certificate chain (--tsa-ca-file)
};

struct ReplyFailure {
  explicit ReplyFailure(std::string text, MissingTrust missing_trust = MissingTrust::kNone)
      : reason(std::move(text)), missing(missing_trust) {}
  std::string reason;  // one line
  MissingTrust missing;
};

// The failure an outcome is before its body is looked at: "HTTP: <description>" for a client
// failure (lacking the TLS CA when its issuer was untrusted), "read: <description>" for a read
// failure, "HTTP: http status: <n>" for a 4xx or 5xx reply, "HTTP <n> <reason phrase>" for any
// other status but 200. Nothing for a status-200 reply.
std::optional<ReplyFailure> exchange_failure(const HttpsOutcome& outcome);

// The IANA reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(long status);

}  // namespace qeb
