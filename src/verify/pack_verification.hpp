// The ordered checks of a pack: format, content hash, root, signature, key binding, issuer trust
// and the time-stamp token. The first failing check decides.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/arguments.hpp"
#include "base/json_text.hpp"
#include "base/result.hpp"
#include "tsa/token_verify.hpp"
#include "verify/verification_codes.hpp"

namespace qeb {

struct VerifyOptions {
  std::string pack_path;
  std::optional<std::string> content_path;
  bool strict = false;
  std::vector<std::string> trusted_keys;  // hex texts, in command-line order
};

// Reads the options from "--verify <pack> [--content <file>] [--strict] [--trusted-key <hex>]...".
VerifyOptions parse_verify_options(const Arguments& arguments);

struct VerificationFailure {
  VerificationCode code;  // PackCheckCode::kRootMismatch, TsaCode::kNotPresent, ...
  std::string reason;     // may be empty
};

struct VerificationReport {
  std::string content_id;
  std::string root;
  std::string fingerprint;
  bool content_hash_valid = false;
  bool issuer_trusted = false;
  TsaVerifyResult tsa;
  bool strict = false;
};

// Checks the "tsa" member against the stored root. Pack verification calls it only after the
// signature has been verified. The fuzz target passes one that stops before any process runs.
using TokenVerifier = std::function<TsaVerifyResult(const Json& tsa, std::string_view root_hex)>;

struct VerifyContext {
  std::string_view trusted_issuer_key;  // the built-in trusted issuer
  TokenVerifier verify_token;
};

// Runs every check after the pack text has been read, in order, and returns the verdict or the
// first failure. Reads the content file when one is named; writes nothing. Only bad input gives a
// failure: a fault of libcrypto itself is an InternalError, never a verdict.
Result<VerificationReport, VerificationFailure> verify_pack_text(std::string_view pack_text,
                                                                 const VerifyOptions& options,
                                                                 const VerifyContext& context);

}  // namespace qeb
