// Checks a stored RFC 3161 token against a root: cheap local checks first, then the cryptographic
// check by the system's `openssl ts -verify` over scratch files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/json_text.hpp"
#include "base/settings.hpp"

namespace qeb {

enum class TsaVerifyStatus : std::uint8_t { kVerified, kInvalid, kUnavailable };

struct TsaVerifyResult {
  TsaVerifyStatus status = TsaVerifyStatus::kUnavailable;
  std::string_view code;  // one of the fixed upper-case codes, never empty
  std::string detail;     // empty for most codes
};

// "VERIFIED", "INVALID" or "UNAVAILABLE".
std::string_view status_text(TsaVerifyStatus status);

// "STATUS | code: CODE | detail", or "STATUS | code: CODE" when the detail is empty.
std::string render(const TsaVerifyResult& result);

// openssl's standard error on one line: invalid UTF-8 replaced by U+FFFD, line feeds and then
// carriage returns turned into spaces, Unicode white space trimmed from both ends.
std::string clean_child_error(std::string_view raw);

// The result for a pack that has no "tsa" member at all.
TsaVerifyResult tsa_not_present();

// Where the TSA's root certificate is: `settings.trust_certificate` when set; else
// trust/freetsa-root.pem beside the running executable (its real directory, symbolic links
// resolved) when that file exists; else, for the program running from its build directory only,
// the same file under `settings.project_dir` when neither it nor any directory above it can be
// changed by anyone but its owner and root. When none of these holds, the path beside the
// executable, which then does not exist. Never fails.
std::filesystem::path freetsa_root_path(const Settings& settings);

// What the cryptographic check needs from outside.
struct TokenCheckEnvironment {
  std::filesystem::path root_certificate;   // normally freetsa_root_path(...); must exist
  const WallClock& clock;                   // names the scratch directory
  std::string openssl_program = "openssl";  // looked up on PATH
};

// Everything the local checks establish, handed on to the cryptographic check.
struct LocallyCheckedToken {
  Bytes token;
  Bytes query;
  std::string gen_time;
  std::string provider;
};

// The checks that need no file and no process: presence, base64, the token's time and imprint,
// the imprint against the root, the stored time. A failure is returned as the final result.
struct LocalTokenCheck {
  std::optional<TsaVerifyResult> failure;
  LocallyCheckedToken token;
};
LocalTokenCheck check_tsa_token_locally(const Json& tsa, std::string_view root_hex);

// Writes the token and query to a fresh private scratch directory, runs `openssl ts -verify`,
// removes the directory again on every path and turns the outcome into a result. A root
// certificate that is not there is TSA_CRYPTO_INVALID "trust certificate not found: <path>"
// without starting openssl.
TsaVerifyResult check_tsa_token_cryptographically(const LocallyCheckedToken& token,
                                                  std::string_view root_hex,
                                                  const TokenCheckEnvironment& environment);

// Both of the above. Never prints and never ends the process.
TsaVerifyResult verify_tsa_token(const Json& tsa, std::string_view root_hex,
                                 const TokenCheckEnvironment& environment);

}  // namespace qeb
