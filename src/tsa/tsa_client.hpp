// The RFC 3161 exchange: a root digest in, a time-stamp token that stamps exactly that root out.
#pragma once

#include <filesystem>
#include <optional>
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

// A fetched token and what its signed TSTInfo says. Made only once `imprint` equals the root and
// the nonce equals the request's.
struct TsaResponse {
  Bytes token;           // the timeStampToken (CMS ContentInfo) exactly as received
  Bytes query;           // the DER TimeStampReq that was sent
  std::string gen_time;  // the TSTInfo's genTime, "YYYY-MM-DDThh:mm:ssZ"
  Sha256Digest imprint{};
};

struct TsaError {
  // The wall clock read earlier than 1970, so no nonce could be made. The run must stop.
  bool clock_before_epoch = false;
  std::string text;  // one line, for example "HTTP: http status: 503" or "imprint mismatch"
};

// What one exchange needs from outside.
struct TsaClientContext {
  const Settings& settings;  // tsa_endpoint
  HttpsTransport& transport;
  const WallClock& clock;  // for the nonce
  std::ostream& progress;  // the three "[tsa] " progress lines, and the unchecked warning
  // The certificate that token signatures must chain to. When set, a token whose signature or
  // chain does not verify against it is a failure of the exchange; when set but no such file
  // exists, the token is accepted unchecked after a warning. When not set, signatures are left
  // to the caller.
  std::optional<std::filesystem::path> token_trust_root = std::nullopt;
};

// Decodes the root hex text (either case), builds the TimeStampReq, posts it to the endpoint,
// walks the TimeStampResp for the token and checks it: granted, a TSTInfo whose imprint is this
// root and whose nonce is the request's, and (with `token_trust_root`) a valid signature. Every
// call stands alone: no retry, no cache. Prints only the progress lines; failures come back as
// values.
Result<TsaResponse, TsaError> request_tsa_token(std::string_view root_hex,
                                                const TsaClientContext& context);

// The timeStampToken inside a TimeStampResp body, or "cannot extract token" when the reply's
// structure is not acceptable or its PKIStatus is not granted (0) or grantedWithMods (1). Never
// reads past the body.
Result<Bytes> extract_timestamp_token(ByteView body);

// The IANA reason phrase of an HTTP status, or "<unknown status code>".
std::string_view http_reason_phrase(long status);

}  // namespace qeb
