// Checking one file against its member proof: the file's digest, its leaf, the path up to the
// tree head's root, the tree head against the batch pack, then every check of the batch pack.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.hpp"
#include "batch/proof.hpp"
#include "verify/pack_verification.hpp"

namespace qeb {

// The codes of the member checks, in the order in which the checks run.
enum class MemberCode : std::uint8_t {
  kStoreUnreadable,    // a proof store that cannot be opened or read (not SQLite, truncated)
  kStoreInvalid,       // not a proof store of this version, or a row of the wrong form
  kNotInStore,         // the proof store has no member of that path
  kProofCorrupt,       // the proof is not one JSON value
  kUnsupportedFormat,  // not a proof of this format and version
  kProofInvalid,       // a member of the proof is missing, of the wrong form, or unknown
  kTreeHeadInvalid,    // the embedded tree head is missing, of the wrong form, or unknown
  kNotBatchPack,       // the embedded pack does not claim to be a batch pack
  kContentReadFailed,  // the file could not be read
  kContentMismatch,    // the file's digest is not the proof's
  kRootMismatch,       // the audit path does not lead to the tree head's root
  kTreeHeadMismatch,   // the tree head is not the content the batch pack seals
};

// "MEMBER_PROOF_CORRUPT", ...
std::string_view code_text(MemberCode code);
std::ostream& operator<<(std::ostream& out, MemberCode code);

// The member checks a report names, in their order.
enum class MemberCheck : std::uint8_t {
  kProof,      // the proof reads as one
  kContent,    // the file is the proof's
  kAuditPath,  // its leaf leads to the tree head's root
  kTreeHead,   // the tree head is what the batch pack seals
};
inline constexpr std::size_t kMemberCheckCount = 4;

// "proof", "content", "audit_path", "tree_head".
std::string_view member_check_text(MemberCheck check);

struct MemberFailure {
  MemberCode code;
  std::string reason;
};

struct MemberVerifyOptions {
  std::string proof_path;
  std::string content_path;
  bool strict = false;
  std::vector<std::string> trusted_keys;
  bool at_signing_time = false;
  bool json = false;
  bool details = false;
  bool require_ltv = false;  // as VerifyOptions::require_ltv
  // --pack: the batch pack to check in place of the copy the proof carries (the same pack with
  // later renewals of its time-stamp); the tree head must be what it seals, as for the copy.
  std::optional<Json> batch_pack = std::nullopt;
};

struct MemberOutcome {
  std::array<CheckOutcome, kMemberCheckCount> checks{};  // all kNotRun until they run
  std::optional<MemberFailure> failure;                  // a member check failed
  std::optional<MemberProof> member;                     // once the proof was read
  std::optional<TreeHead> tree_head;
  std::optional<VerificationOutcome> pack;  // the batch pack's checks, once the member's passed
  bool proof_is_pack = false;  // the proof file holds a pack instead, for a hint at --verify
  // The run's verdict: no member failure, and the pack's checks ran without one.
  bool verified() const { return !failure && pack && !pack->failure; }
};

// Runs the member checks on the proof's text and the content file, then, when they pass, every
// check of the batch pack with the tree head as its content.
MemberOutcome verify_member(std::string_view proof_text, const MemberVerifyOptions& options,
                            const VerifyContext& context);

// The checks of a proof that need neither the member's file nor a time-stamp authority's trust: the
// proof's form, the batch claim, the audit path up to the tree head's root, the tree head against
// the batch pack, then the batch pack's own checks without --strict (its root over its canonical
// JSON and its signature), its token checked only locally (decoding, imprint, time; no child
// process). Nothing when they hold; otherwise the failure, a failure of the batch pack's checks
// as MEMBER_STORE_INVALID with the pack's code in the reason. For proofs made from a store before
// they are handed out.
std::optional<MemberFailure> check_proof_without_content(std::string_view proof_text,
                                                         std::string_view trusted_issuer_key);

}  // namespace qeb
