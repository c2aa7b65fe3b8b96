// The batch tree against an independent reading of RFC 6962 in Python: roots and audit paths of
// trees whose sizes are a power of two, one above, one below and far from one, salted leaves over
// paths that need JSON escapes, and audit paths that do not fit their leaf.
#include "batch/merkle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "batch/reference.hpp"

namespace qeb {
namespace {

using batch_test::digest_from_hex;
using batch_test::python_reference;

std::vector<Sha256Digest> digests(const Json& hex_list) {
  std::vector<Sha256Digest> result;
  for (const Json& hex : hex_list) result.push_back(digest_from_hex(hex.get<std::string>()));
  return result;
}

class BatchTree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    reference_ = new Json(python_reference(Json{{"tree_sizes", {1, 2, 3, 7, 1000}}}));
  }
  static void TearDownTestSuite() {
    delete reference_;
    reference_ = nullptr;
  }
  static const Json& trees() { return (*reference_)["trees"]; }

  static Json* reference_;
};

Json* BatchTree::reference_ = nullptr;

TEST_F(BatchTree, RootAndEveryAuditPathAreThoseOfRfc6962) {
  for (const Json& expected : trees()) {
    const std::size_t n = expected["leaf_count"];
    SCOPED_TRACE("leaf count " + std::to_string(n));
    const std::vector<Sha256Digest> leaves = digests(expected["leaves"]);
    const MerkleTree tree(leaves);
    EXPECT_EQ(tree.leaf_count(), n);
    EXPECT_EQ(hex_encode(tree.root()), expected["root"]);
    for (std::size_t i = 0; i < n; ++i) {
      const std::vector<Sha256Digest> path = tree.audit_path(i);
      ASSERT_EQ(path, digests(expected["paths"][i])) << "leaf " << i;
      const auto root = root_from_audit_path(i, n, leaves[i], path);
      ASSERT_TRUE(root.has_value()) << "leaf " << i;
      EXPECT_EQ(*root, tree.root()) << "leaf " << i;
    }
  }
}

// Every way an audit path can be wrong for its leaf: the check either refuses it or leads to
// another root, never to the tree's. (A wrong leaf count can lead to the same root, as in RFC 9162:
// the count is bound by the tree head's digest, which the batch pack seals.)
TEST_F(BatchTree, AuditPathThatDoesNotFitItsLeafMissesTheRoot) {
  struct Fault {
    const char* name;
    // Changes the index, the leaf count or the path; false when the fault does not apply.
    std::function<bool(std::uint64_t& index, std::uint64_t& count, std::vector<Sha256Digest>&)>
        apply;
    bool refused;  // root_from_audit_path gives nothing at all
  };
  const std::vector<Fault> faults = {
      {"next index", [](auto& i, auto& n, auto&) { return ++i < n; }, false},
      {"previous index", [](auto& i, auto&, auto&) { return i-- > 0; }, false},
      {"index at the leaf count", [](auto& i, auto& n, auto&) { return (i = n), true; }, true},
      {"index far outside", [](auto& i, auto&, auto&) { return (i = ~std::uint64_t{0}), true; },
       true},
      {"lowest sibling changed",
       [](auto&, auto&, auto& p) { return !p.empty() && (p.front()[0] ^= 1, true); }, false},
      {"highest sibling changed",
       [](auto&, auto&, auto& p) { return !p.empty() && (p.back()[31] ^= 0x80, true); }, false},
      {"siblings swapped",
       [](auto&, auto&, auto& p) {
         if (p.size() < 2 || p[0] == p[1]) return false;
         std::swap(p[0], p[1]);
         return true;
       },
       false},
      {"last sibling left out",
       [](auto&, auto&, auto& p) { return !p.empty() && (p.pop_back(), true); }, true},
      {"one sibling too many",
       [](auto&, auto&, auto& p) { return p.push_back(Sha256Digest{}), true; }, true},
  };
  int applied = 0;
  for (const Json& expected : trees()) {
    const std::uint64_t n = expected["leaf_count"];
    const std::vector<Sha256Digest> leaves = digests(expected["leaves"]);
    const Sha256Digest root = digest_from_hex(expected["root"]);
    for (const std::uint64_t leaf : {std::uint64_t{0}, n / 2, n - 1}) {
      for (const Fault& fault : faults) {
        SCOPED_TRACE(std::string(fault.name) + ", leaf " + std::to_string(leaf) + " of " +
                     std::to_string(n));
        std::uint64_t index = leaf;
        std::uint64_t count = n;
        std::vector<Sha256Digest> path = digests(expected["paths"][leaf]);
        if (!fault.apply(index, count, path)) continue;
        ++applied;
        const auto found = root_from_audit_path(index, count, leaves[leaf], path);
        if (fault.refused) {
          EXPECT_FALSE(found.has_value());
        } else {
          EXPECT_NE(found, std::optional<Sha256Digest>(root));
        }
      }
    }
  }
  EXPECT_GT(applied, 0);
}

// Salted leaves over paths whose JSON text needs escapes or holds non-ASCII bytes, against
// hashlib over json.dumps.
TEST(BatchLeaf, IsTheDigestOfTagSaltFileDigestAndJsonPath) {
  const std::vector<std::string> paths = {"a",
                                          "dir/sub/file.txt",
                                          "quote\"and\\backslash",
                                          "tab\there\nnewline",
                                          "\x01\x1f\x7f",
                                          "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac",
                                          "/absolute/path",
                                          "slash/"};
  Json request{{"leaves", Json::array()}};
  std::vector<std::pair<Salt, Sha256Digest>> inputs;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Salt salt{};
    Sha256Digest file_digest{};
    for (std::size_t j = 0; j < salt.size(); ++j) {
      salt[j] = static_cast<std::uint8_t>(i * 31 + j);
      file_digest[j] = static_cast<std::uint8_t>(255 - i - j);
    }
    inputs.emplace_back(salt, file_digest);
    request["leaves"].push_back(
        {{"salt", hex_encode(salt)}, {"file_digest", hex_encode(file_digest)}, {"path", paths[i]}});
  }
  const Json expected = python_reference(request)["leaves"];
  ASSERT_EQ(expected.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(hex_encode(batch_leaf(inputs[i].first, inputs[i].second, paths[i])), expected[i])
        << json_quote(paths[i]);
  }
  // The salt is what keeps two batches of the same file apart.
  Salt other = inputs[0].first;
  other[0] ^= 1;
  EXPECT_NE(batch_leaf(other, inputs[0].second, paths[0]),
            batch_leaf(inputs[0].first, inputs[0].second, paths[0]));
}

// The proof store keeps the tree level by level; level_size names how many nodes each level has,
// and a tree's levels are exactly those: the leaves, then each level half the one below, rounded
// up, down to the root alone.
TEST(BatchTreeLevels, AreThoseOfTheTree) {
  for (std::size_t n = 1; n <= 70; ++n) {
    std::vector<Sha256Digest> leaves(n);
    for (std::size_t i = 0; i < n; ++i) leaves[i][0] = static_cast<std::uint8_t>(i);
    const MerkleTree tree(leaves);
    for (std::size_t level = 0; level < tree.level_count(); ++level) {
      EXPECT_EQ(level_size(n, level), tree.level(level).size()) << n << " leaves, level " << level;
    }
    EXPECT_EQ(tree.level(tree.level_count() - 1), std::vector<Sha256Digest>{tree.root()});
    EXPECT_EQ(level_size(n, tree.level_count()), 1u);
  }
  EXPECT_EQ(level_size(1'000'000, 1), 500'000u);
  EXPECT_EQ(level_size(1'000'001, 1), 500'001u);
  EXPECT_EQ(level_size(std::uint64_t{1} << 63, 63), 1u);
  EXPECT_EQ(level_size(std::uint64_t{1} << 63, 62), 2u);
}

}  // namespace
}  // namespace qeb
