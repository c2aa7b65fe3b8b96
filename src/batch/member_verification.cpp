/*
 * Checks one file against its proof by recomputing a chain of SHA-256 hashes, then hands the batch
 * pack to the pack verification. Each step returns a MemberStage, either passed or a code with a
 * reason, and the first failure in order is the one reported. verify_member runs all the steps and
 * notes their results in a MemberOutcome; check_proof_without_content reuses the same steps except
 * the reading of the file. The digest of the sealed head joins the two halves: it is compared with
 * the pack's content hash, then passed on as the digest of the pack's content.
 */
#include "batch/member_verification.hpp"

#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "batch/merkle.hpp"

namespace qeb {
namespace {

MemberCode code_of(ProofFault fault) {
  switch (fault) {
    case ProofFault::kNotJson:
      return MemberCode::kProofCorrupt;
    case ProofFault::kUnsupportedFormat:
      return MemberCode::kUnsupportedFormat;
    case ProofFault::kInvalidMember:
      return MemberCode::kProofInvalid;
    case ProofFault::kInvalidTreeHead:
      return MemberCode::kTreeHeadInvalid;
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new fault is left unmapped.
  return MemberCode::kProofInvalid;
}

using MemberStage = Result<Unit, MemberFailure>;

Failure<MemberFailure> member_failure(MemberCode code, std::string reason) {
  return fail(MemberFailure{code, std::move(reason)});
}

// The embedded pack is a batch pack: its "claims", covered by its root, hold the batch claim. A
// pack sealed over one file never does, whatever that file holds; a pack whose root does not
// cover the claim fails the pack's own checks later.
MemberStage check_batch_claim(const Json& batch_pack) {
  const Json* claims = json_member(batch_pack, "claims");
  if (claims != nullptr && claims->is_array()) {
    for (const Json& claim : *claims) {
      // The type is tested first because get_ref throws on a claim that is not a string; such
      // claims are skipped.
      if (claim.is_string() && claim.get_ref<const std::string&>() == kBatchPackClaim) {
        return Unit{};
      }
    }
  }
  return member_failure(MemberCode::kNotBatchPack,
                        "the embedded pack is not a batch pack: its claims do not hold \"" +
                            std::string(kBatchPackClaim) + "\"");
}

// The file is the one the proof names: same SHA-256.
MemberStage check_content(const MemberProof& member, const MemberVerifyOptions& options,
                          const VerifyContext& context) {
  Bytes buffer(kHashReadSize);
  const auto digest = sha256_of_file(options.content_path, buffer, context.on_content_bytes);
  // A file that cannot be read gets its own code, so it is not mistaken for one whose bytes
  // differ.
  if (!digest) return member_failure(MemberCode::kContentReadFailed, digest.error());
  if (*digest != member.file_digest) {
    return member_failure(MemberCode::kContentMismatch,
                          "file bytes do not match the proof's file_digest");
  }
  return Unit{};
}

// The leaf of the file, up the audit path, is the tree head's root.
MemberStage check_audit_path(const MemberProof& member, const TreeHead& tree_head) {
  // The leaf is built from the digest the proof states, not from the file. It speaks for the file
  // itself only where check_content has passed before.
  const Sha256Digest leaf = batch_leaf(member.salt, member.file_digest, member.path);
  const auto root =
      root_from_audit_path(member.leaf_index, tree_head.leaf_count, leaf, member.audit_path);
  // No root means that the path's length does not suit this index and leaf count; a path that fits
  // but leads elsewhere is caught by the comparison below. Both give kRootMismatch, told apart by
  // the reason.
  if (!root) {
    return member_failure(MemberCode::kRootMismatch,
                          "the audit path does not fit leaf " + std::to_string(member.leaf_index) +
                              " of " + std::to_string(tree_head.leaf_count));
  }
  if (*root != tree_head.root) {
    return member_failure(
        MemberCode::kRootMismatch,
        "tree_head root:" + hex_encode(tree_head.root) + " recomputed:" + hex_encode(*root));
  }
  return Unit{};
}

// A proof of version 2: the shard's tree head, as a top-tree leaf, leads up the shard's audit path
// to the top tree's root.
MemberStage check_shard_level(const ReadProof& proof) {
  // Without a shard level there is nothing more to climb: the proof's tree head is itself the
  // sealed one.
  if (!proof.shard) return Unit{};
  const ReadShardLevel& level = *proof.shard;
  // The leaf hashes the whole text of the shard's head, so the root that check_audit_path compared
  // against is bound into the top tree. The text depends on pretty_json's layout: a change of
  // spacing there would change the leaf and fail existing proofs.
  const Sha256Digest leaf = shard_leaf(pretty_json(proof.tree_head_json));
  const auto root = root_from_audit_path(level.place.shard_index, level.top_tree_head.leaf_count,
                                         leaf, level.place.shard_audit_path);
  if (!root) {
    return member_failure(MemberCode::kRootMismatch,
                          "the shard_audit_path does not fit shard " +
                              std::to_string(level.place.shard_index) + " of " +
                              std::to_string(level.top_tree_head.leaf_count));
  }
  if (*root != level.top_tree_head.root) {
    return member_failure(MemberCode::kRootMismatch,
                          "top_tree_head root:" + hex_encode(level.top_tree_head.root) +
                              " recomputed:" + hex_encode(*root));
  }
  return Unit{};
}

// Both levels of the audit path.
MemberStage check_audit_paths(const ReadProof& proof) {
  if (MemberStage stage = check_audit_path(proof.member, proof.tree_head); !stage) return stage;
  return check_shard_level(proof);
}

// The head the batch pack seals: the tree head, or the top tree's head of a sharded batch.
const TreeHead& sealed_head(const ReadProof& proof) {
  return proof.shard ? proof.shard->top_tree_head : proof.tree_head;
}

// Must choose the same head as sealed_head, or check_tree_head would compare the digest of one
// head with the batch_id and profile of the other.
Sha256Digest sealed_head_digest(const ReadProof& proof) {
  const Json& head = proof.shard ? proof.shard->top_tree_head_json : proof.tree_head_json;
  return sha256(as_bytes(pretty_json(head)));
}

// The tree head, as the tree file's text, is the content the batch pack seals, under the same
// identifier and profile. A pack without a readable content hash is left to the pack's checks.
MemberStage check_tree_head(const ReadProof& proof, const Sha256Digest& tree_digest) {
  const Json* content_hash = json_member(proof.batch_pack, "content_hash");
  const std::string* sealed_digest =
      content_hash != nullptr ? json_text_member(*content_hash, "digest") : nullptr;
  // Compared as text, so the pack's digest has to be spelled as hex_encode writes it.
  if (sealed_digest != nullptr && *sealed_digest != hex_encode(tree_digest)) {
    return member_failure(MemberCode::kTreeHeadMismatch,
                          "the tree head is not the content of the batch pack");
  }
  const std::string* content_id = json_text_member(proof.batch_pack, "content_id");
  const std::string* profile = json_text_member(proof.batch_pack, "profile");
  const TreeHead& head = sealed_head(proof);
  // Only a value that is present and different fails here; an absent content_id or profile passes
  // this step.
  if ((content_id != nullptr && *content_id != head.batch_id) ||
      (profile != nullptr && *profile != head.profile)) {
    return member_failure(MemberCode::kTreeHeadMismatch,
                          "the tree head's batch_id and profile are not the batch pack's");
  }
  return Unit{};
}

}  // namespace

std::string_view code_text(MemberCode code) {
  // Indexed by the enumerator's value, so the order must follow MemberCode: kNotBatchPack is 7 and
  // finds the eighth text. The array's size is deduced, so a code added without its text would
  // compile and read past the end.
  static constexpr std::string_view kTexts[] = {
      "MEMBER_STORE_UNREADABLE",  "MEMBER_STORE_INVALID",      "MEMBER_NOT_IN_STORE",
      "MEMBER_PROOF_CORRUPT",     "MEMBER_UNSUPPORTED_FORMAT", "MEMBER_PROOF_INVALID",
      "MEMBER_TREE_HEAD_INVALID", "MEMBER_NOT_BATCH_PACK",     "MEMBER_CONTENT_READ_FAILED",
      "MEMBER_CONTENT_MISMATCH",  "MEMBER_ROOT_MISMATCH",      "MEMBER_TREE_HEAD_MISMATCH"};
  return kTexts[static_cast<std::size_t>(code)];
}

std::ostream& operator<<(std::ostream& out, MemberCode code) { return out << code_text(code); }

std::string_view member_check_text(MemberCheck check) {
  static constexpr std::string_view kTexts[kMemberCheckCount] = {"proof", "content", "audit_path",
                                                                 "tree_head"};
  return kTexts[static_cast<std::size_t>(check)];
}

MemberOutcome verify_member(std::string_view proof_text, const MemberVerifyOptions& options,
                            const VerifyContext& context) {
  MemberOutcome outcome;
  outcome.checks.fill(CheckOutcome::kNotRun);
  // Notes a stage's result and tells the caller whether to go on. After a content mismatch, for
  // example, kProof is passed, kContent failed, the two later checks stay kNotRun and outcome.pack
  // stays empty.
  const auto record = [&outcome](MemberCheck check, const MemberStage& stage) {
    outcome.checks[static_cast<std::size_t>(check)] =
        stage ? CheckOutcome::kPassed : CheckOutcome::kFailed;
    if (!stage) outcome.failure = stage.error();
    return static_cast<bool>(stage);
  };

  auto proof = read_proof(proof_text);
  if (!proof) {
    outcome.proof_is_pack = proof.error().is_pack;
    record(MemberCheck::kProof, member_failure(code_of(proof.error().fault), proof.error().detail));
    return outcome;
  }
  outcome.member = proof->member;
  outcome.tree_head = proof->tree_head;
  // Replaced before any check looks at the pack, so a pack given in the options must hold the
  // batch claim and seal this head just as the embedded copy would.
  if (options.batch_pack) proof->batch_pack = *options.batch_pack;
  // The claim counts towards kProof, which therefore passes only if the proof was read and its
  // pack is a batch pack. On a failure here the outcome already holds the member and tree head,
  // unlike after a failed read.
  if (!record(MemberCheck::kProof, check_batch_claim(proof->batch_pack))) return outcome;
  if (!record(MemberCheck::kContent, check_content(proof->member, options, context))) {
    return outcome;
  }
  if (!record(MemberCheck::kAuditPath, check_audit_paths(*proof))) return outcome;
  const Sha256Digest tree_digest = sealed_head_digest(*proof);
  if (!record(MemberCheck::kTreeHead, check_tree_head(*proof, tree_digest))) return outcome;

  VerifyOptions pack_options;
  pack_options.pack_path = options.proof_path;
  pack_options.content_digest = tree_digest;
  pack_options.strict = options.strict;
  pack_options.trusted_keys = options.trusted_keys;
  pack_options.at_signing_time = options.at_signing_time;
  pack_options.require_ltv = options.require_ltv;
  // A failure among the pack's checks stays in outcome.pack and leaves outcome.failure empty, so a
  // caller has to look at both, as verified() does.
  outcome.pack = verify_owned_pack_text(canonical_json(proof->batch_pack), pack_options, context);
  return outcome;
}

std::optional<MemberFailure> check_proof_without_content(std::string_view proof_text,
                                                         std::string_view trusted_issuer_key) {
  auto proof = read_proof(proof_text);
  if (!proof) return MemberFailure{code_of(proof.error().fault), proof.error().detail};
  // Both stages are computed before the loop starts, so the audit paths are checked even when the
  // claim is missing; the order in the list decides which failure is returned.
  for (const MemberStage& stage :
       {check_batch_claim(proof->batch_pack), check_audit_paths(*proof)}) {
    if (!stage) return stage.error();
  }
  const Sha256Digest tree_digest = sealed_head_digest(*proof);
  if (const MemberStage stage = check_tree_head(*proof, tree_digest); !stage) return stage.error();

  VerifyOptions pack_options;
  pack_options.content_digest = tree_digest;
  const VerifyContext context{
      trusted_issuer_key,
      [](const Json& tsa, std::string_view root_hex) -> TimeStampCheck {
        // A local failure is handed back unchanged; only a token that passed gets the "not checked
        // here" result below.
        const auto local = check_tsa_token_locally(tsa, root_hex);
        if (!local) return local.error();
        // Passed locally; the cryptographic check is left to whoever verifies the proof.
        return tsa_result(TsaCode::kOpensslUnavailable, "not checked here");
      },
  };
  const VerificationOutcome pack =
      verify_owned_pack_text(canonical_json(proof->batch_pack), pack_options, context);
  if (pack.failure) {
    std::string reason =
        "the batch pack does not verify: " + std::string(code_text(pack.failure->code));
    // The reason ends at the pack's code when the pack gave no text of its own, so no dangling
    // colon is left.
    if (!pack.failure->reason.empty()) reason += ": " + pack.failure->reason;
    return MemberFailure{MemberCode::kStoreInvalid, std::move(reason)};
  }
  return std::nullopt;
}

}  // namespace qeb
