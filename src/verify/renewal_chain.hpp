// The time-stamp of a pack checked through its renewal chain (docs/renewal.md): link 0 is the
// "tsa" member's token over the root, each later link a token over the renewal digest of the link
// before it, each link judged as of the next link's genTime, the newest now or at --at.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/digest.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "tsa/token_verify.hpp"
#include "verify/pack_verification.hpp"

namespace qeb {

// The SHA-512 of the pack's content, asked for only when the chain has a re-hashed link; empty
// when no content was given.
using ContentSha512 = std::function<Result<Sha512Digest>()>;

// What the links of a re-hashed chain are checked against besides the chain itself.
struct RehashInputs {
  ContentSha512 content_sha512 = {};
  // SHA-512 of the pack's unsigned view (pack/pack_document.hpp canonical_sha512), which every
  // re-hashed link covers; without it a re-hashed link cannot be checked and breaks the chain.
  std::optional<Sha512Digest> view_sha512 = std::nullopt;
};

// Checks the "tsa" member `tsa` against the stored root `root_hex`.
//
// Without a "renewals" member: verify_time_stamp (verify/time_stamp_revocation.hpp), with
// renew_before set when the token verified.
//
// With one: the renewals are read (evidence/renewal_links.hpp); then, for every link in order,
// the local token checks against the root (link 0) or the renewal digest of the link before, and
// genTimes that strictly increase; then, in order, each link's cryptographic check and the
// judgement of its own validation material as of the next link's genTime (the newest link under
// `environment` as it is). The first failure decides: TSA_RENEWAL_BROKEN "link <i>: <what
// failed>" for a link that is INVALID, broken or out of order, or the link's UNAVAILABLE result
// with "link <i>: " before its detail. When every link holds: link 0's result (its provider, time
// and token) with the newest link's code, the newest link's judgement, every link's record and
// the newest link's renew_before. Never prints.
//
// A re-hashed link (docs/renewal.md, "Re-hashing") and every link after it carry SHA-512 imprints
// (renewal_imprint, over the content digest it records and `rehash.view_sha512`); a later
// re-hashed link must cover the same content digest. After the local
// checks, with `rehash.content_sha512`, the content's SHA-512 must be the one the re-hashed links
// cover (TSA_RENEWAL_BROKEN "link <r>: the content's SHA-512 is not rehash.content_sha512: another
// content" otherwise); the result's `rehash` names the first re-hashed link and whether the content
// was checked.
TimeStampCheck verify_time_stamp_chain(const Json& tsa, std::string_view root_hex,
                                       const TokenCheckEnvironment& environment,
                                       const RehashInputs& rehash = {});

// The check of a "tsa" member without "renewals", begun before the pack's other checks: the
// token's local checks are made at once and, when they pass, its `openssl ts -verify` is started;
// finish() gives what verify_time_stamp_chain gives for the same member. Let go of unfinished, it
// stops the child and removes its scratch directory. Nothing for a member with "renewals":
// verify_time_stamp_chain checks its links in turn. A `prestarted` check of the same member is
// taken over when it is the same check (StartedTokenCheck::start).
std::unique_ptr<PendingTimeStamp> start_time_stamp_check(
    const Json& tsa, std::string_view root_hex, const TokenCheckEnvironment& environment,
    PrestartedTokenCheck* prestarted = nullptr);

// Whether a "tsa" member's chain has a re-hashed link (a "renewals" entry with "rehash").
bool has_rehashed_link(const Json& tsa);

// The date by which the newest link of a verified token must be renewed: the valid_until of its
// good judgement, else the earliest notAfter of the token signer's chain (as of `at_seconds`, or
// as of genTime when the chain has expired since). Nothing when the chain cannot be built.
std::optional<std::string> renew_before_of(ByteView token, const TimeStampCheck& check,
                                           const TokenCheckEnvironment& environment,
                                           long long at_seconds);

}  // namespace qeb
