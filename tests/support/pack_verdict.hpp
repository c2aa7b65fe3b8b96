// The outcome of pack verification as a verdict or the first failure, as the tests read it (the
// program itself reports the whole VerificationOutcome).
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tsa/token_verify.hpp"
#include "verify/pack_verification.hpp"

namespace qeb::testing {

struct VerificationReport {
  std::string content_id;
  std::string root;
  std::string fingerprint;
  bool content_hash_valid = false;
  bool issuer_trusted = false;
  TsaVerifyResult tsa;
  bool strict = false;
};

// verify_pack as a verdict or the first failure. Reads the content file when one is named; writes
// nothing. Only bad input gives a failure: a fault of libcrypto itself is an InternalError, never a
// verdict.
Result<VerificationReport, VerificationFailure> verify_pack_text(std::string_view pack_text,
                                                                 const VerifyOptions& options,
                                                                 const VerifyContext& context);

}  // namespace qeb::testing
