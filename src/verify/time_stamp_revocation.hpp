// The revocation gate of a time-stamp token: after `openssl ts -verify` has accepted the token, the
// validation material its "tsa" member carries (evidence/validation_material.hpp) is judged in
// process (evidence/revocation.hpp) against the same trust roots.
#pragma once

#include <string_view>

#include "base/bytes.hpp"
#include "base/json_fwd.hpp"
#include "evidence/revocation.hpp"
#include "tsa/token_verify.hpp"
#include "verify/pack_verification.hpp"

namespace qeb {

// Judges the "validation" member of `tsa` for `token` (the DER token the local checks decoded),
// which `verified` (a VERIFIED result) says passed its cryptographic check. `tsa` without a
// "validation" member gives `verified` back unchanged and no judgement. Otherwise:
//  - revoked by the rule of RFC 3161 section 4: TSA_REVOKED, "<subject> revoked at <time>,
//    reason <reason> (<ocsp|crl>)", the subject in RFC 2253 form;
//  - material that cannot be read, a chain that does not reach a trust root from the token and the
//    material, or a certificate without usable data: TSA_REVOCATION_UNKNOWN naming the first
//    such problem;
//  - good: `verified` unchanged, with the judgement beside it.
// The token's details and provider label stay on every result. An allocation or library failure
// throws InternalError.
TimeStampCheck judge_time_stamp_material(const Json& tsa, ByteView token,
                                         const TsaVerifyResult& verified,
                                         const TrustRoots& trust_roots,
                                         const RevocationTimes& times);

// The times the gate judges at under `environment`: its --at instant, else the clock's reading
// (seconds, 0 when the clock reads before 1970); the chain as of genTime with the signing-time
// check, else at that instant.
RevocationTimes revocation_times(const TokenCheckEnvironment& environment);

// verify_tsa_token, then the gate above for a token that verified. Never prints.
TimeStampCheck verify_time_stamp(const Json& tsa, std::string_view root_hex,
                                 const TokenCheckEnvironment& environment,
                                 ImprintAlgorithm algorithm = ImprintAlgorithm::kSha256);

}  // namespace qeb
