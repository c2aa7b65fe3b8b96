/*
 * Gives verification codes their fixed texts, as string views and on output streams. A pack code
 * is looked up by its enumeration value in a constant table, and a VerificationCode goes to the
 * overload for the alternative it holds. The stream operators use the same lookups, so printed and
 * returned texts agree.
 */
#include "verify/verification_codes.hpp"

#include <array>

namespace qeb {
namespace {

struct CodeEntry {
  PackCheckCode code;
  std::string_view text;
};

constexpr std::array<CodeEntry, 16> kCodes = {{
    {PackCheckCode::kPackCorrupt, "PACK_CORRUPT"},
    {PackCheckCode::kUnsupportedVersion, "UNSUPPORTED_VERSION"},
    {PackCheckCode::kContentHashInvalid, "CONTENT_HASH_INVALID"},
    {PackCheckCode::kContentReadFailed, "CONTENT_READ_FAILED"},
    {PackCheckCode::kContentHashMismatch, "CONTENT_HASH_MISMATCH"},
    {PackCheckCode::kContentRequired, "CONTENT_REQUIRED"},
    {PackCheckCode::kSignaturesInvalid, "SIGNATURES_INVALID"},
    {PackCheckCode::kSignatureCountInvalid, "SIGNATURE_COUNT_INVALID"},
    {PackCheckCode::kSignatureAlgorithmInvalid, "SIGNATURE_ALGORITHM_INVALID"},
    {PackCheckCode::kRootInvalid, "ROOT_INVALID"},
    {PackCheckCode::kRootMismatch, "ROOT_MISMATCH"},
    {PackCheckCode::kTrustedKeyInvalid, "TRUSTED_KEY_INVALID"},
    {PackCheckCode::kPublicKeyInvalid, "PUBLIC_KEY_INVALID"},
    {PackCheckCode::kFingerprintMismatch, "FINGERPRINT_MISMATCH"},
    {PackCheckCode::kUntrustedIssuer, "UNTRUSTED_ISSUER"},
    {PackCheckCode::kSignatureInvalid, "SIGNATURE_INVALID"},
}};

// code_text indexes by value, so a misplaced row would give the wrong text. A dropped row is
// caught too: the last of the 16 entries would be zero-initialised, and its code 0 is not 15.
constexpr bool listed_in_order() {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (static_cast<std::size_t>(kCodes[i].code) != i) return false;
  }
  return true;
}
static_assert(listed_in_order(), "the table lists the codes in enumeration order");

}  // namespace

std::string_view code_text(PackCheckCode code) {
  return kCodes[static_cast<std::size_t>(code)].text;
}

std::string_view code_text(const VerificationCode& code) {
  // Each alternative needs its own overload; without one, the value would convert back to a
  // VerificationCode and this function would call itself endlessly.
  return std::visit([](auto which) { return code_text(which); }, code);
}

std::ostream& operator<<(std::ostream& out, PackCheckCode code) { return out << code_text(code); }

std::ostream& operator<<(std::ostream& out, const VerificationCode& code) {
  return out << code_text(code);
}

}  // namespace qeb
