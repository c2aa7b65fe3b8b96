// The member proof of a batch: what shows that one file is a leaf of a batch sealed in one pack.
// Self-contained: it embeds the batch pack and the tree head. Its layout and the mapping from a
// file's path to its proof's name are written down in docs/batch-sealing.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.hpp"
#include "base/json_text.hpp"
#include "base/result.hpp"
#include "batch/merkle.hpp"

namespace qeb {

inline constexpr std::string_view kProofFormat = "qeb-batch-proof";
inline constexpr int kProofVersion = 1;
// A proof through two levels: a file's leaf up to its shard's root, the shard up to the top tree.
inline constexpr int kShardProofVersion = 2;

// The claim that makes a pack a batch pack. Batch and single-file packs share one signing path,
// and a single-file pack seals bytes its requester chooses (the text of a tree head, say), so no
// digest can tell the two apart: the batch pack says what it is in its "claims", which the root
// covers and which sealing one file leaves empty. A member proof is read only against a pack that
// holds this claim.
inline constexpr std::string_view kBatchPackClaim = "qeb-batch-tree-head/1";

// The tree head: what the batch pack seals, as the file "<batch_id>_v5_tree.json".
struct TreeHead {
  std::string batch_id;
  std::string profile;
  std::uint64_t leaf_count = 0;
  Sha256Digest root{};
};

Json tree_head_json(const TreeHead& head);
// The head of the top tree of a sharded batch: the same five members, its algorithm
// kShardedTreeAlgorithm and its leaf_count the number of shards.
Json top_tree_head_json(const TreeHead& head);
std::string top_tree_head_text(const TreeHead& head);

// The tree file's text: the tree head in the pretty layout of pack files. Its SHA-256 is the batch
// pack's content hash.
std::string tree_head_text(const TreeHead& head);

// "<batch_id with / as _>_v5_tree.json".
std::string tree_file_name(std::string_view batch_id);

// The name of a file's proof in the proof directory: the path's UTF-8 bytes with every byte but
// A-Z a-z 0-9 "-" "_" "." (and a "." at the start) written as "%XX", then ".proof.json"; when that
// is longer than 240 bytes, "=" and the path's SHA-256 in hex, then ".proof.json". No two paths
// share a name: the first form is a one-to-one code that never starts with "=", and the second
// differs only where SHA-256 would collide.
std::string proof_file_name(std::string_view path);

// One file's place in the batch.
struct MemberProof {
  std::string path;
  Sha256Digest file_digest{};
  Salt salt{};
  std::uint64_t leaf_index = 0;
  std::vector<Sha256Digest> audit_path;
};

// The proof's text (compact canonical JSON): the member, with the batch pack and the tree head
// given as their canonical JSON texts, rendered once for all the proofs of a batch.
std::string proof_text(const MemberProof& member, std::string_view batch_pack_canonical,
                       std::string_view tree_head_canonical);

// Where a shard sits in the top tree of a sharded batch.
struct ShardPlace {
  std::uint64_t shard_index = 0;
  std::vector<Sha256Digest> shard_audit_path;
};

// The proof of version 2: the member in its shard (`tree_head` the shard's), the shard's place in
// the top tree, and the top tree's head, which the batch pack seals.
std::string shard_proof_text(const MemberProof& member, const ShardPlace& place,
                             std::string_view batch_pack_canonical,
                             std::string_view shard_head_canonical,
                             std::string_view top_head_canonical);

// The second level of a proof of version 2.
struct ReadShardLevel {
  ShardPlace place;
  TreeHead top_tree_head;
  Json top_tree_head_json;  // its pretty text is the batch's tree file
};

// A proof read back: the member, the embedded batch pack and tree head.
struct ReadProof {
  MemberProof member;
  Json batch_pack;
  TreeHead tree_head;
  Json tree_head_json;  // as the proof has it: its pretty text is the tree file's (the shard's)
  std::optional<ReadShardLevel> shard;  // version 2 only
};

enum class ProofFault {
  kNotJson,            // the text is not one JSON value
  kUnsupportedFormat,  // "format" or "version" is not this program's
  kInvalidMember,      // a member of the proof is missing or of the wrong form
  kInvalidTreeHead,    // the tree head is missing or of the wrong form
};

struct ProofReadError {
  ProofFault fault = ProofFault::kNotJson;
  std::string detail;
  // kUnsupportedFormat of a document that has a "pack_version" member: a pack, not a proof.
  bool is_pack = false;
};

// Reads a proof's text with the strict JSON reader. A member that this version does not know, in
// the proof or in its tree head, is refused: nothing in a proof goes unchecked.
Result<ReadProof, ProofReadError> read_proof(std::string_view text);

}  // namespace qeb
