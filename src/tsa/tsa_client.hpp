// The RFC 3161 exchange: a root digest in, a time-stamp token that stamps exactly that root out.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/result.hpp"
#include "base/settings.hpp"
#include "tsa/https_transport.hpp"

namespace qeb {

// A fetched token and what was read out of it. Made only once `imprint` equals the root.
struct TsaResponse {
  Bytes token;           // the timeStampToken (CMS ContentInfo) exactly as received
  Bytes query;           // the DER TimeStampReq that was sent
  std::string gen_time;  // "YYYY-MM-DDThh:mm:ssZ" from find_generalized_time
  Sha256Digest imprint{};
};

struct TsaError {
  // The wall clock read earlier than 1970, so no nonce could be made. The run must stop.
  bool clock_before_epoch = false;
  std::string text;  // one line, for example "HTTP: http status: 503" or "imprint mismatch"
};

// What one exchange needs from outside.
struct TsaClientContext {
  const Settings& settings;     // tsa_endpoint
  HttpsTransport& transport;
  const WallClock& clock;       // for the nonce
  std::ostream& progress;       // the three "[tsa] " progress lines
};

// Decodes the root hex text (either case), builds the TimeStampReq, posts it to the endpoint,
// walks the TimeStampResp for the token and checks that the token stamps this root. Every call
// stands alone: no retry, no cache. Prints only the progress lines; failures come back as values.
Result<TsaResponse, TsaError> request_tsa_token(std::string_view root_hex,
                                                const TsaClientContext& context);

// The timeStampToken inside a TimeStampResp body, or "cannot extract token" when the reply's
// structure or its PKIStatus is not acceptable. Never reads past the body.
Result<Bytes> extract_timestamp_token(ByteView body);

// The IANA reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(long status);

}  // namespace qeb
