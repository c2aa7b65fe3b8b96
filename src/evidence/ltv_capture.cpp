/*
 * Builds two callbacks over the gathering functions: one gathers a token's validation material and
 * decides whether what is missing fails the token or only warns, the other fetches issuer
 * certificates. Both hold their own copy of the chain certificates, and the first hands its result
 * out through a reference.
 */
#include "evidence/ltv_capture.hpp"

#include "evidence/gathering.hpp"

namespace qeb {
namespace {

constexpr const char* kIncomplete = "validation material incomplete: ";

std::string counts_text(const ValidationMaterial& material) {
  return std::to_string(material.certificates.size()) + " certificates, " +
         std::to_string(material.ocsp.size()) + " OCSP responses, " +
         std::to_string(material.crls.size()) + " CRLs";
}

}  // namespace

std::function<Status(const TsaResponse&)> ltv_token_check(
    const LtvCapture& capture, std::optional<ValidationMaterial>& captured) {
  // The copy of `capture` still refers to the caller's clock and stream, so both must outlive this
  // function, as `captured` must.
  return [capture, &captured](const TsaResponse& response) -> Status {
    const auto now = capture.clock.now();
    // An unreadable clock fails the token even when `required` is false.
    if (!now) return fail(std::string(kIncomplete) + std::string(kClockBeforeEpoch));
    GatheringSources sources;
    sources.extra_certificates = capture.chain_certificates;
    // The clock counts nanoseconds; division drops the fraction, so 1,999,999,999 becomes second
    // 1.
    const auto seconds = static_cast<long long>(*now / 1'000'000'000U);
    auto gathered =
        gather_validation_material(response.token, capture.trust_roots, sources, seconds);
    if (!gathered) {
      if (capture.required) return fail(kIncomplete + gathered.error());
      capture.progress << "[tsa] WARNING: " << kIncomplete << gathered.error() << "\n"
                       << std::flush;
      return ok_status();
    }
    capture.progress << "[tsa] validation material: " << counts_text(gathered->material) << "\n"
                     << std::flush;
    // Tested before `captured` is written, so a failing token cannot replace material kept
    // earlier.
    if (capture.required && !gathered->missing.empty()) {
      std::string text = kIncomplete;
      for (std::size_t i = 0; i < gathered->missing.size(); ++i) {
        text += (i == 0 ? "" : "; ") + gathered->missing[i];
      }
      return fail(std::move(text));
    }
    for (const std::string& missing : gathered->missing) {
      capture.progress << "[tsa] WARNING: " << kIncomplete << missing << "\n";
    }
    capture.progress << std::flush;
    const ValidationMaterial& material = gathered->material;
    if (material.certificates.empty() && material.ocsp.empty() && material.crls.empty()) {
      // Clears what an earlier token may have left.
      captured.reset();
    } else {
      captured = std::move(gathered->material);
    }
    return ok_status();
  };
}

std::function<std::vector<Bytes>(ByteView token)> ltv_intermediate_fetch(
    const LtvCapture& capture) {
  // Copies only the certificates, so this function does not depend on the clock or stream.
  return [known = capture.chain_certificates](ByteView token) {
    return fetch_token_issuers(token, known, GatheringSources{}.timeout_seconds);
  };
}

}  // namespace qeb
