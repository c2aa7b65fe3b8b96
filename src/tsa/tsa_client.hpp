// The RFC 3161 exchange: a root digest in, a time-stamp token that stamps exactly that root out.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/result.hpp"
#include "base/settings.hpp"
#include "tsa/exchange_outcome.hpp"
#include "tsa/https_transport.hpp"
#include "tsa/message_imprint.hpp"
#include "tsa/trust_certificate.hpp"
#include "tsa/tsa_plan.hpp"

namespace qeb {

// A fetched token and what its signed TSTInfo says. Made only once `imprint` equals the root and
// the nonce equals the request's.
struct TsaResponse {
  Bytes token;           // the timeStampToken (CMS ContentInfo) exactly as received
  Bytes query;           // the DER TimeStampReq that was sent
  std::string gen_time;  // the TSTInfo's genTime, "YYYY-MM-DDThh:mm:ssZ"
  Bytes imprint;         // the hashedMessage, of the algorithm the request asked for
  // The TSA that issued the token: its endpoint's URL and provider label.
  std::string url;
  std::string provider;
};

struct TsaError {
  // The wall clock read earlier than 1970, so no nonce could be made. The run must stop.
  bool clock_before_epoch = false;
  // One line, for example "HTTP: http status: 503" or "imprint mismatch"; with a labelled plan
  // every TSA's reason after its URL: "<url1>: <reason1>; <url2>: <reason2>".
  std::string text;
  // Each TSA's failure has been printed already as "[tsa] WARNING: <url>: <reason>".
  bool reported = false;
};

// What one exchange needs from outside.
struct TsaClientContext {
  const Settings& settings;  // tsa_endpoint, tsa_provider, the time bound of the whole exchange
  HttpsTransport& transport;
  const WallClock& clock;  // for the nonces, and Retry-After dates
  std::ostream& progress;  // the "[tsa] " progress lines, retries and warnings
  // The certificates that token signatures must chain to. When set, a token whose signature or
  // chain does not verify against them is a failure of the exchange; when set to a single file
  // that does not exist, the token is accepted unchecked after a warning. When not set,
  // signatures are left to the caller.
  std::optional<TrustRoots> token_trust_root = std::nullopt;
  // The TSAs to ask; nullptr: build_time_plan(settings).
  const TsaPlan* plan = nullptr;
  // Deadlines, hedging and back-off; nullptr: the system's monotonic clock.
  const MonotonicClock* steady = nullptr;
  // Jitter of the back-off: uniform in [0, 1); empty: a random source of the process.
  std::function<double()> jitter = {};
  // DER certificates that the signature check may use as intermediates besides the token's own
  // (--tsa-chain), so that a token that does not carry its intermediate can pass.
  std::vector<Bytes> untrusted_certificates = {};
  // When set, asked once for more intermediates (DER) when a token's signature check fails: with
  // what it returns beside untrusted_certificates the check runs again (--ltv fetches the
  // caIssuers of the token's certificates).
  std::function<std::vector<Bytes>(ByteView token)> fetch_intermediates = {};
  // When set, heard for each token that passed every check, before it is taken: a failure is
  // this TSA's failure, with its text as the reason, so that the next TSA is asked as after any
  // other failure (gathering its validation material with --ltv-required).
  std::function<Status(const TsaResponse&)> accept_token = {};
};

// Decodes the root hex text (either case) and asks the plan's TSAs for a token over it: for
// each request a TimeStampReq with a fresh nonce, posted to the TSA, its TimeStampResp walked for
// the token and checked (granted, a TSTInfo whose imprint is this root and whose nonce is the
// request's, whose genTime is not after the clock by more than its accuracy plus five minutes,
// and with `token_trust_root` a valid signature). The first token that passes comes
// back with the URL and provider of its TSA. A TSA that fails is retried after a transient
// failure as the plan allows, else given up for the next; with hedging the next is asked as well
// when the current one is slow, and the exchanges still under way when a token passes are
// abandoned. Each attempt ends within the plan's attempt limits and the whole exchange within
// exchange_bound_ms (tsa/tsa_plan.hpp), both settings.http's without a timeout. With the build-time
// plan this is one request to the build-time endpoint, as it always was. Prints only progress
// lines (and with a labelled plan one warning per TSA given up); failures come back as values.
Result<TsaResponse, TsaError> request_tsa_token(std::string_view root_hex,
                                                const TsaClientContext& context);

// The same exchange over `imprint`, SHA-256 or SHA-512 (a re-hashed renewal): each request
// carries that imprint, and a token passes only when its signed imprint has the same algorithm and
// the same digest.
Result<TsaResponse, TsaError> request_tsa_imprint(const MessageImprint& imprint,
                                                  const TsaClientContext& context);

// What a reply must match: the request that was sent.
struct SentRequest {
  MessageImprint imprint;
  std::uint64_t nonce = 0;
  Bytes query;
};

// Checks one outcome of the exchange for `sent`: the HTTP status, the reply walk, the token's
// fields, its binding to the imprint ("imprint algorithm mismatch: sha256 for a sha512 request"
// when the algorithm differs, "imprint mismatch" when the digest does) and the nonce, its genTime
// against `context.clock` ("token time <genTime> is after this machine's clock <now>" when it lies
// after it by more than the token's accuracy plus five minutes), and with
// `context.token_trust_root` its signature. Prints
// "[tsa] response: <n> bytes<response_suffix>" once a status-200 body has been read, and the
// unchecked warning. The error is the reason, one line, and the trust it lacked, if that is why.
Result<TsaResponse, ReplyFailure> check_tsa_reply(HttpsOutcome outcome, SentRequest sent,
                                                  const TsaClientContext& context,
                                                  std::string_view response_suffix);

// The timeStampToken inside a TimeStampResp body, or "cannot extract token" when the reply's
// structure is not acceptable or its PKIStatus is not granted (0) or grantedWithMods (1). Never
// reads past the body.
Result<Bytes> extract_timestamp_token(ByteView body);

}  // namespace qeb
