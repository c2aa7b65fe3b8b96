/*
 * Checks a time-stamp token in three stages, each reached only when the one before passed: the
 * local checks, the cryptographic check, then a judgement of the revocation material stored beside
 * the token. The material is used twice: its certificates help to build the chain in the second
 * stage, and its revocation data decides the third. The last stage can turn a verified result into
 * a revoked or unknown one, but never a failed result into a verified one.
 */
#include "verify/time_stamp_revocation.hpp"

#include <string>
#include <utility>

#include "base/json_text.hpp"
#include "evidence/validation_material.hpp"

namespace qeb {
namespace {

// The gate's failure, carrying what the token says like every other result of the token step.
TsaVerifyResult gate_result(TsaCode code, std::string detail, const TsaVerifyResult& verified) {
  TsaVerifyResult result = tsa_result(code, std::move(detail));
  // tsa_result knows only the code and the detail, so the token and provider are copied over for a
  // report to show whose token failed.
  result.token = verified.token;
  result.provider = verified.provider;
  return result;
}

// "<subject> revoked at <time>, reason <reason> (<source>)".
std::string revoked_detail(const CertificateRevocation& certificate) {
  std::string detail = certificate.subject + " revoked";
  if (certificate.revoked_at) detail += " at " + *certificate.revoked_at;
  // Absent parts are left out, except the reason: with no time, no reason and "ocsp" as decider
  // the text is "<subject> revoked, reason not given (ocsp)".
  detail += ", reason " + certificate.reason.value_or("not given");
  if (certificate.decided_by) detail += " (" + *certificate.decided_by + ")";
  return detail;
}

// "no usable revocation data for <subject>", and the first reason the material gave none: data
// about it that did not count, else material that concerns no certificate of the chain.
std::string unknown_detail(const CertificateRevocation& certificate,
                           const RevocationJudgement& judgement) {
  std::string detail = "no usable revocation data for " + certificate.subject;
  if (!certificate.refused.empty()) return detail + ": " + certificate.refused.front();
  if (!judgement.ignored.empty()) return detail + ": " + judgement.ignored.front();
  return detail;
}

}  // namespace

TimeStampCheck judge_time_stamp_material(const Json& tsa, ByteView token,
                                         const TsaVerifyResult& verified,
                                         const TrustRoots& trust_roots,
                                         const RevocationTimes& times) {
  const Json* validation = json_member(tsa, "validation");
  if (validation == nullptr) return verified;
  const auto material = read_validation_material(*validation);
  if (!material) {
    // This return and the next carry no judgement, since none was reached.
    return gate_result(TsaCode::kRevocationUnknown, material.error(), verified);
  }
  auto judged = judge_revocation(token, *material, trust_roots, times);
  if (!judged) return gate_result(TsaCode::kRevocationUnknown, judged.error().detail, verified);
  RevocationJudgement& judgement = judged.value();
  // The pointer refers into judgement.certificates, so the detail text must be built before
  // judgement is moved into the result.
  const auto first_with = [&judgement](RevocationStatus status) -> const CertificateRevocation* {
    for (const CertificateRevocation& certificate : judgement.certificates) {
      if (certificate.status == status) return &certificate;
    }
    return nullptr;
  };
  switch (judgement.verdict) {
    case RevocationStatus::kGood:
      return TimeStampCheck(verified, std::move(judgement));
    case RevocationStatus::kRevoked: {
      const CertificateRevocation* revoked = first_with(RevocationStatus::kRevoked);
      std::string detail = revoked != nullptr ? revoked_detail(*revoked) : "revoked";
      return TimeStampCheck(gate_result(TsaCode::kRevoked, std::move(detail), verified),
                            std::move(judgement));
    }
    case RevocationStatus::kUnknown:
      // Leaves the switch for the code below, so a verdict matching no case would also end as
      // kRevocationUnknown.
      break;
  }
  const CertificateRevocation* unknown = first_with(RevocationStatus::kUnknown);
  std::string detail =
      unknown != nullptr ? unknown_detail(*unknown, judgement) : "no usable revocation data";
  return TimeStampCheck(gate_result(TsaCode::kRevocationUnknown, std::move(detail), verified),
                        std::move(judgement));
}

RevocationTimes revocation_times(const TokenCheckEnvironment& environment) {
  RevocationTimes times;
  if (environment.as_of_seconds) {
    times.evaluation_seconds = *environment.as_of_seconds;
  } else if (const std::optional<EpochNanos> now = environment.clock.now()) {
    // Whole seconds, the fraction dropped: 1'999'999'999 ns gives 1. Without a reading the field
    // keeps its initial value.
    times.evaluation_seconds = static_cast<long long>(*now / 1'000'000'000u);
  }
  times.chain_check_time =
      environment.at_signing_time ? ChainCheckTime::kGenTime : ChainCheckTime::kEvaluationTime;
  return times;
}

TimeStampCheck verify_time_stamp(const Json& tsa, std::string_view root_hex,
                                 const TokenCheckEnvironment& environment,
                                 ImprintAlgorithm algorithm) {
  const auto local = check_tsa_token_locally(tsa, root_hex, algorithm);
  if (!local) return local.error();
  // The material's certificates may complete the chain (an intermediate the token does not
  // carry); they are never trusted by themselves.
  TokenCheckEnvironment with_material = environment;
  if (const auto* validation = json_member(tsa, "validation")) {
    // Unreadable material is passed over here, because judge_time_stamp_material reads the member
    // again and reports the error once the token has verified. That second read also means the
    // certificates can be moved out of this copy.
    if (auto material = read_validation_material(*validation)) {
      with_material.untrusted_certificates = std::move(material->certificates);
    }
  }
  TsaVerifyResult checked = check_tsa_token_cryptographically(*local, root_hex, with_material);
  // A failed token keeps its own code; its material is not judged.
  if (checked.status != TsaVerifyStatus::kVerified) return checked;
  return judge_time_stamp_material(tsa, local->token, checked, environment.trust_roots,
                                   revocation_times(environment));
}

}  // namespace qeb
