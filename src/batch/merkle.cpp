/*
 * Hashes the nodes of the batch tree, builds it level by level and recomputes a root from one leaf
 * and its siblings. audit_path lists the siblings from the leaves upward, and root_from_audit_path
 * folds them in that same order. Both rely on the constructor's rule that an odd last node moves
 * up unhashed.
 */
#include "batch/merkle.hpp"

#include "base/json_text.hpp"

namespace qeb {

Sha256Digest batch_leaf(const Salt& salt, const Sha256Digest& file_digest, std::string_view path) {
  Sha256Stream hasher;
  const std::uint8_t tag = 0x00;
  hasher.update(ByteView(&tag, 1));
  hasher.update(salt);
  hasher.update(file_digest);
  hasher.update(as_bytes(json_quote(path)));
  return hasher.finish();
}

Sha256Digest shard_leaf(std::string_view shard_tree_head_text) {
  Sha256Stream hasher;
  const std::uint8_t tag = 0x02;
  hasher.update(ByteView(&tag, 1));
  hasher.update(as_bytes(shard_tree_head_text));
  return hasher.finish();
}

Sha256Digest batch_node(const Sha256Digest& left, const Sha256Digest& right) {
  Sha256Stream hasher;
  const std::uint8_t tag = 0x01;
  hasher.update(ByteView(&tag, 1));
  hasher.update(left);
  hasher.update(right);
  return hasher.finish();
}

MerkleTree::MerkleTree(std::vector<Sha256Digest> leaves) {
  levels_.push_back(std::move(leaves));
  // Five leaves give levels of 5, 3, 2 and 1 nodes. `below` refers into levels_, so it must not be
  // used after the push_back, which may move the levels.
  while (levels_.back().size() > 1) {
    const std::vector<Sha256Digest>& below = levels_.back();
    std::vector<Sha256Digest> level;
    level.reserve((below.size() + 1) / 2);
    for (std::size_t i = 0; i + 1 < below.size(); i += 2) {
      level.push_back(batch_node(below[i], below[i + 1]));
    }
    if (below.size() % 2 == 1) level.push_back(below.back());  // carried up, not duplicated
    levels_.push_back(std::move(level));
  }
}

std::vector<Sha256Digest> MerkleTree::audit_path(std::size_t index) const {
  std::vector<Sha256Digest> path;
  for (std::size_t level = 0; level + 1 < levels_.size(); ++level) {
    const std::size_t sibling = index ^ 1u;
    // No sibling means the node was carried up, and the path gets no entry: leaf 4 of 5 has just
    // one, from level 2.
    if (sibling < levels_[level].size()) path.push_back(levels_[level][sibling]);
    index >>= 1;
  }
  return path;
}

std::uint64_t level_size(std::uint64_t leaf_count, std::size_t level) {
  std::uint64_t size = leaf_count;
  // Halves rounding up, without the overflow that size + 1 could meet.
  for (std::size_t i = 0; i < level && size > 1; ++i) size = size / 2 + size % 2;
  return size;
}

std::optional<Sha256Digest> root_from_audit_path(std::uint64_t index, std::uint64_t leaf_count,
                                                 const Sha256Digest& leaf,
                                                 const std::vector<Sha256Digest>& path) {
  // RFC 9162 section 2.1.3.2.
  if (index >= leaf_count) return std::nullopt;
  std::uint64_t fn = index;
  std::uint64_t sn = leaf_count - 1;
  Sha256Digest r = leaf;
  for (const Sha256Digest& p : path) {
    if (sn == 0) return std::nullopt;
    if ((fn & 1) != 0 || fn == sn) {
      r = batch_node(p, r);
      // A last node with an even index skips the levels it was carried through: leaf 4 of 5 goes
      // from fn = sn = 4 to 1 here.
      if ((fn & 1) == 0) {
        while ((fn & 1) == 0 && fn != 0) {
          fn >>= 1;
          sn >>= 1;
        }
      }
    } else {
      r = batch_node(r, p);
    }
    fn >>= 1;
    sn >>= 1;
  }
  // Levels left to climb mean the path was too short. A lone leaf with an empty path is its own
  // root.
  if (sn != 0) return std::nullopt;
  return r;
}

}  // namespace qeb
