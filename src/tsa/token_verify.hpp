// Checks a stored RFC 3161 token against a root: cheap local checks first, then the cryptographic
// check by the system's `openssl ts -verify` over scratch files.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "tsa/message_imprint.hpp"
#include "tsa/token_details.hpp"
#include "tsa/trust_certificate.hpp"
#include "tsa/tsa_codes.hpp"

namespace qeb {

struct TsaVerifyResult {
  TsaVerifyStatus status = TsaVerifyStatus::kUnavailable;
  TsaCode code = TsaCode::kNotPresent;
  std::string detail;  // empty for most codes
  // What the token says, for reports: set once the token has decoded, whatever the outcome; and
  // the provider label stored beside it.
  std::optional<TokenDetails> token;
  std::optional<std::string> provider;
};

// The result for `code`, with the status that code always has.
TsaVerifyResult tsa_result(TsaCode code, std::string detail = {});

// "STATUS | code: CODE | detail", or "STATUS | code: CODE" when the detail is empty.
std::string render(const TsaVerifyResult& result);

// As render, with the subject of the token's signer (RFC 2253 form, through display_text) after
// the provider label of a verified token: "... | provider: P (signer: S) | time: ...". The label
// is stored unsigned beside the token; the subject is what the signature vouches for. The same as
// render for any other result, and when the token carries no signer's certificate.
std::string render_with_signer(const TsaVerifyResult& result);

// openssl's standard error on one line: invalid UTF-8 replaced by U+FFFD, line feeds and then
// carriage returns turned into spaces, Unicode white space trimmed from both ends.
std::string clean_child_error(std::string_view raw);

// The result for a pack that has no "tsa" member at all.
TsaVerifyResult tsa_not_present();

// What the cryptographic check needs from outside.
struct TokenCheckEnvironment {
  // Normally freetsa_root_path(...), or the --tsa-root files; each must exist.
  TrustRoots trust_roots;
  // The verifier's "now": genTime may not lie after it beyond the token's accuracy and five
  // minutes; it also names the scratch directory.
  const WallClock& clock;
  std::string openssl_program = "openssl";  // looked up on PATH
  // When the check fails now and, checked in process, the signer's chain fails at the clock's
  // reading only because certificates of it have expired and holds as of the token's genTime,
  // openssl checks it once more as of genTime (-attime): a token that passes then, and only then,
  // is TSA_VERIFIED_AT_SIGNING_TIME, and the detail names the earliest notAfter of that chain.
  bool at_signing_time = false;
  // With a value (seconds since the epoch), the token is judged as of that instant instead of the
  // clock's reading: its genTime may not lie after it, openssl checks the chain at it (-attime),
  // and the signing-time check asks whether the chain had expired by then. The clock still names
  // the scratch directory.
  std::optional<long long> as_of_seconds = std::nullopt;
  // DER certificates that may complete the signer's chain without being trusted themselves (the
  // certificates of a pack's validation material, such as an intermediate the token does not
  // carry): openssl gets them as -untrusted, and the signing-time check uses them as well.
  std::vector<Bytes> untrusted_certificates = {};
};

// Everything the local checks establish, handed on to the cryptographic check.
struct LocallyCheckedToken {
  Bytes token;
  Bytes query;
  std::string gen_time;
  std::string provider;
  std::optional<TokenDetails> details;
};

// The checks that need no file and no process, in their order: presence, decoding (base64 and
// DER), the token's signed time and imprint, the root, the binding of token and stored request to
// the root, the stored time. A failure is the final result. `algorithm` is the hash algorithm the
// token's and the request's imprints must have: SHA-256 (the root, and every link of a chain
// that was never re-hashed), or SHA-512 for a re-hashed renewal link and every link after it
// ("messageImprint is not a SHA-512 digest of 64 bytes" otherwise).
Result<LocallyCheckedToken, TsaVerifyResult> check_tsa_token_locally(
    const Json& tsa, std::string_view root_hex,
    ImprintAlgorithm algorithm = ImprintAlgorithm::kSha256);

// A token whose genTime lies after the clock by more than its accuracy plus five minutes is
// TSA_TIME_IN_FUTURE "genTime:<time> clock:<time>" before any file is written. Otherwise
// writes the token and query to a fresh private scratch directory, runs `openssl ts -verify`,
// removes the directory again on every path and turns the outcome into a result. A root
// certificate that is not there is TSA_CRYPTO_INVALID "trust certificate not found: <path>"
// without starting openssl. With several root files, openssl gets one CA file that holds them
// all, written into the scratch directory as "roots.pem" ("roots write: ..." when it cannot be).
TsaVerifyResult check_tsa_token_cryptographically(const LocallyCheckedToken& token,
                                                  std::string_view root_hex,
                                                  const TokenCheckEnvironment& environment);

// `openssl ts -verify` begun over a "tsa" member's stored token and request before any local
// check has read them, so that its start-up runs beside the verifier's own: only the base64 of
// the two is decoded, and the certificates of a "validation" member taken as they are, with no
// DER read. StartedTokenCheck::start takes it over when its files and arguments are the very ones
// it would write and pass itself; otherwise, and when let go of unused, the child is killed with
// its process group and reaped and the scratch directory removed. Nothing is started for a member
// with "renewals", or one whose token or request is missing or not base64, or when a scratch file
// cannot be written or openssl cannot be started: the ordinary check then meets the same case.
class PrestartedTokenCheck {
 public:
  static PrestartedTokenCheck start(const Json& tsa, const TokenCheckEnvironment& environment);
  PrestartedTokenCheck();
  PrestartedTokenCheck(PrestartedTokenCheck&&) noexcept;
  PrestartedTokenCheck& operator=(PrestartedTokenCheck&&) noexcept;
  ~PrestartedTokenCheck();

  // The pid of the running openssl child, 0 when none runs (none was started, or it was taken
  // over or let go of).
  int child_pid() const;
  // Kills and reaps the child and removes the scratch directory; nothing when none runs.
  void abandon();

  struct State;

 private:
  friend class StartedTokenCheck;
  explicit PrestartedTokenCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// check_tsa_token_cryptographically in two halves: start() does everything up to starting
// `openssl ts -verify` and returns at once, with the child running; finish() waits for it and
// gives exactly the result check_tsa_token_cryptographically gives (a failure before the child,
// such as TSA_TIME_IN_FUTURE, is simply kept until then). A check that is let go of unfinished
// kills the child's process group, reaps it and removes the scratch directory. With
// `prestarted`, the check takes over its child when it is the same check (see above), or else
// stops it before anything of its own is written.
class StartedTokenCheck {
 public:
  static StartedTokenCheck start(const LocallyCheckedToken& token, std::string_view root_hex,
                                 const TokenCheckEnvironment& environment,
                                 PrestartedTokenCheck* prestarted = nullptr);
  StartedTokenCheck(StartedTokenCheck&&) noexcept;
  StartedTokenCheck& operator=(StartedTokenCheck&&) noexcept;
  ~StartedTokenCheck();

  TsaVerifyResult finish();
  // What finish() gives when openssl accepts the token at the first check: TSA_CRYPTO_VERIFIED
  // with its detail; nothing when the result was known before any child.
  std::optional<TsaVerifyResult> result_if_accepted() const;
  // The pid of the running openssl child, 0 when none runs.
  int child_pid() const;

  struct State;

 private:
  explicit StartedTokenCheck(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Both of the above. Never prints and never ends the process.
TsaVerifyResult verify_tsa_token(const Json& tsa, std::string_view root_hex,
                                 const TokenCheckEnvironment& environment,
                                 ImprintAlgorithm algorithm = ImprintAlgorithm::kSha256);

}  // namespace qeb
