// The result codes of pack verification and their one table of texts.
#pragma once

#include <cstdint>
#include <ostream>
#include <string_view>
#include <variant>

#include "tsa/tsa_codes.hpp"

namespace qeb {

// The codes of the checks before the time-stamp token, in the order in which the checks run.
enum class PackCheckCode : std::uint8_t {
  kPackCorrupt,
  kUnsupportedVersion,
  kContentHashInvalid,
  kContentReadFailed,
  kContentHashMismatch,
  kContentRequired,
  kSignaturesInvalid,
  kSignatureCountInvalid,
  kSignatureAlgorithmInvalid,
  kRootInvalid,
  kRootMismatch,
  kTrustedKeyInvalid,
  kPublicKeyInvalid,
  kFingerprintMismatch,
  kUntrustedIssuer,
  kSignatureInvalid,
};

// The code of a failed verification: one of the pack checks, or the token check's own code.
using VerificationCode = std::variant<PackCheckCode, TsaCode>;

// "PACK_CORRUPT", "ROOT_MISMATCH", ...
std::string_view code_text(PackCheckCode code);
std::string_view code_text(const VerificationCode& code);

std::ostream& operator<<(std::ostream& out, PackCheckCode code);
std::ostream& operator<<(std::ostream& out, const VerificationCode& code);

}  // namespace qeb
