// The shard test vectors of docs/batch-sealing.md computed with the program's own code: the top
// tree's leaves from the shards' tree heads, its root and audit paths, its head's tree file, and a
// proof of version 2 written and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "batch/merkle.hpp"
#include "batch/proof.hpp"

namespace qeb {
namespace {

struct VectorFile {
  std::string content;
  std::string path;
};

Salt vector_salt(int number) {
  Salt salt{};
  for (std::size_t i = 0; i < salt.size(); ++i) {
    salt[i] = static_cast<std::uint8_t>(32 * number + static_cast<int>(i));
  }
  return salt;
}

TEST(ShardVectors, TopTreeOfTheDocumentedShards) {
  const std::vector<std::vector<VectorFile>> shards = {
      {{"alpha\n", "a.txt"},
       {"bravo\n", "docs/b.txt"},
       {"charlie\n", "notes/caf\xc3\xa9 \"v2\".txt"}},
      {{"delta\n", "e.txt"}},
      {{"echo\n", "f.txt"}, {"foxtrot\n", "g.txt"}}};
  int salt_number = 0;
  std::vector<Sha256Digest> top_leaves;
  std::vector<TreeHead> heads;
  std::vector<MerkleTree> trees;
  for (std::size_t j = 0; j < shards.size(); ++j) {
    std::vector<Sha256Digest> leaves;
    for (const VectorFile& file : shards[j]) {
      leaves.push_back(
          batch_leaf(vector_salt(salt_number++), sha256(as_bytes(file.content)), file.path));
    }
    trees.emplace_back(std::move(leaves));
    heads.push_back(TreeHead{"demo/shards/" + std::to_string(j), "legal", trees.back().leaf_count(),
                             trees.back().root()});
    top_leaves.push_back(shard_leaf(tree_head_text(heads.back())));
  }
  EXPECT_EQ(hex_encode(heads[0].root),
            "588a813271ef4894b516713f44f5e94a4067c4ed49a6be79d09024dce241b784");
  EXPECT_EQ(hex_encode(top_leaves[0]),
            "9287ab94c359b397eebb7f02b22e2155ee9e014db68db9ad1d9e4fe956aa1764");
  EXPECT_EQ(hex_encode(top_leaves[2]),
            "c041d2c04ab2a2cb1edf8e61f9ce4a1e2a1424d077b85c537f1b8616b5b514c3");
  const MerkleTree top(top_leaves);
  EXPECT_EQ(hex_encode(top.root()),
            "18e805ce7cbb227e9f9cd073f4b5fb0ff7f57a1550e425aa76e0f90804c71527");
  const TreeHead top_head{"demo/shards", "legal", top.leaf_count(), top.root()};
  EXPECT_EQ(hex_encode(sha256(as_bytes(top_tree_head_text(top_head)))),
            "52a2c26771105117196014e6cbc90443ed9976035fb1b2c1d96b08b87acde399");
  ASSERT_EQ(top.audit_path(2).size(), 1u);
  EXPECT_EQ(hex_encode(top.audit_path(2)[0]),
            "31e3c2a8caf8b310aa4825fc275784950ee334b746040e73611d0ffff98c0c2a");

  // The member g.txt through both levels, as a proof of version 2 lays it out and reads it back.
  const MemberProof member{"g.txt", sha256(as_bytes(std::string("foxtrot\n"))), vector_salt(5), 1,
                           trees[2].audit_path(1)};
  const ShardPlace place{2, top.audit_path(2)};
  const std::string text = shard_proof_text(
      member, place, R"({"claims":["qeb-batch-tree-head/1"]})",
      canonical_json(tree_head_json(heads[2])), canonical_json(top_tree_head_json(top_head)));
  const auto read = read_proof(text);
  ASSERT_TRUE(read) << read.error().detail;
  ASSERT_TRUE(read->shard.has_value());
  EXPECT_EQ(read->shard->place.shard_index, 2u);
  EXPECT_EQ(read->shard->top_tree_head.root, top.root());
  EXPECT_EQ(canonical_json(*parse_json(text)), text);  // members in canonical order
  const auto shard_root = root_from_audit_path(
      1, 2, batch_leaf(member.salt, member.file_digest, member.path), member.audit_path);
  ASSERT_TRUE(shard_root);
  EXPECT_EQ(*shard_root, heads[2].root);
  EXPECT_EQ(root_from_audit_path(2, 3, shard_leaf(pretty_json(read->tree_head_json)),
                                 read->shard->place.shard_audit_path),
            top.root());
  // Without its second level, a proof of version 2 is of no version this program reads.
  auto bare = *parse_json(text);
  bare.erase("shard_index");
  bare.erase("shard_audit_path");
  bare.erase("top_tree_head");
  const auto refused = read_proof(canonical_json(bare));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().fault, ProofFault::kUnsupportedFormat);
}

}  // namespace
}  // namespace qeb
