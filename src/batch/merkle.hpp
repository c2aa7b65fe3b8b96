// The batch tree: salted leaves over the files' digests, inner nodes in the shape of RFC 6962's
// Merkle Tree Hash (section 2.1: no duplicated last node), audit paths and their verification
// (RFC 9162 section 2.1.3). Written down with test vectors in docs/batch-sealing.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/digest.hpp"

namespace qeb {

// The name the tree head gives this construction.
inline constexpr std::string_view kBatchTreeAlgorithm = "sha256-salted-rfc6962";

// The name the head of a sharded batch's top tree gives its construction.
inline constexpr std::string_view kShardedTreeAlgorithm = "sha256-shards-rfc6962";

using Salt = std::array<std::uint8_t, 32>;

// SHA-256(0x00 || salt || file digest || canonical JSON of the path): the salt keeps a proof from
// telling anything about the other files of the batch.
Sha256Digest batch_leaf(const Salt& salt, const Sha256Digest& file_digest, std::string_view path);

// SHA-256(0x02 || the shard's tree head laid out as a tree file): a leaf of a sharded batch's
// top tree. Its first byte keeps it apart from file leaves (0x00) and inner nodes (0x01).
Sha256Digest shard_leaf(std::string_view shard_tree_head_text);

// SHA-256(0x01 || left || right).
Sha256Digest batch_node(const Sha256Digest& left, const Sha256Digest& right);

// The tree over leaves in order, kept level by level: pairing the nodes of each level and carrying
// an odd last node up unchanged builds exactly RFC 6962's tree (its left subtree always holds the
// largest power of two below the leaf count), in linear time and memory.
class MerkleTree {
 public:
  // The leaves must not be empty.
  explicit MerkleTree(std::vector<Sha256Digest> leaves);

  const Sha256Digest& root() const { return levels_.back().front(); }
  std::size_t leaf_count() const { return levels_.front().size(); }

  // The levels of the tree: level 0 the leaves, each next one the nodes above it, the last the
  // root alone.
  std::size_t level_count() const { return levels_.size(); }
  const std::vector<Sha256Digest>& level(std::size_t number) const { return levels_.at(number); }

  // The audit path of leaf `index` (RFC 6962 section 2.1.1 PATH), lowest sibling first.
  std::vector<Sha256Digest> audit_path(std::size_t index) const;

 private:
  std::vector<std::vector<Sha256Digest>> levels_;  // leaves first, the root alone last
};

// The root that leaf `index` of a tree of `leaf_count` leaves and its audit path lead to, or
// nothing when the path does not fit that position (too short, too long, index out of range).
// The number of nodes on `level` of a tree of `leaf_count` leaves (level 0 the leaves): each level
// pairs the nodes of the one below and carries an odd last one up.
std::uint64_t level_size(std::uint64_t leaf_count, std::size_t level);

std::optional<Sha256Digest> root_from_audit_path(std::uint64_t index, std::uint64_t leaf_count,
                                                 const Sha256Digest& leaf,
                                                 const std::vector<Sha256Digest>& path);

}  // namespace qeb
