// The test vectors of docs/batch-sealing.md against the program's own code: leaves, tree, audit
// paths, tree file and proof file names as the document gives them (check_batch_doc.py recomputes
// the same values with hashlib).
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "batch/merkle.hpp"
#include "batch/proof.hpp"
#include "batch/reference.hpp"
#include "support/temp_dir.hpp"

namespace qeb {
namespace {

using batch_test::digest_from_hex;

// The "key = value" lines of the text blocks of the "Test vectors" section, and its one json
// block (the tree file).
struct DocVectors {
  // Keys keep their index and tree prefix as written, such as "leaf[0]" or "t7.leaf[0]", so the
  // tests build them by joining strings.
  std::map<std::string, std::string> values;
  std::string tree_file;

  bool has(const std::string& key) const { return values.contains(key); }
  // Throws with the key's name when it is absent, so a renamed or deleted line fails the test
  // instead of comparing against an empty string.
  const std::string& at(const std::string& key) const {
    const auto found = values.find(key);
    if (found == values.end()) throw std::out_of_range("no " + key + " in the document");
    return found->second;
  }
  Sha256Digest digest(const std::string& key) const { return digest_from_hex(at(key)); }
  // A value written as a JSON string.
  std::string text(const std::string& key) const { return Json::parse(at(key)).get<std::string>(); }
};

// Digests are compared as hex so that a mismatch prints in the same form as the document.
std::vector<std::string> hex_list(const std::vector<Sha256Digest>& digests) {
  std::vector<std::string> hex;
  for (const Sha256Digest& digest : digests) hex.push_back(hex_encode(digest));
  return hex;
}

DocVectors read_doc_vectors() {
  const std::string document = testing::read_file(QEB_TEST_SOURCE_DIR "/docs/batch-sealing.md");
  // The line feeds on both sides make this match the whole heading line, not a mention of it in
  // running text.
  const std::size_t start = document.find("\n## Test vectors\n");
  if (start == std::string::npos) throw std::runtime_error("no Test vectors section");
  // The search starts one past the heading, which would otherwise match itself. A "### "
  // subheading does not end the section, because a space must follow the two signs.
  const std::size_t end = document.find("\n## ", start + 1);
  const std::string section = document.substr(start, end == std::string::npos ? end : end - start);

  DocVectors vectors;
  // [\s\S] is used because a dot does not match line feeds here, and the lazy repeat stops at the
  // first closing fence. The line feed before that fence stays out of the body.
  const std::regex block(R"(```(\w+)\n([\s\S]*?)\n```)");
  // The key has no spaces and ends at the first "= " that fits, so "a = b = c" gives key a and
  // value "b = c".
  const std::regex line(R"((\S+?)\s*= (.*))");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), block);
       it != std::sregex_iterator(); ++it) {
    const std::string body = (*it)[2];
    if ((*it)[1] == "json") {
      vectors.tree_file = body;
      continue;
    }
    std::size_t from = 0;
    // When no line feed is left, to becomes the body's size and from ends one past it, which stops
    // the loop after the last line.
    while (from <= body.size()) {
      std::size_t to = body.find('\n', from);
      if (to == std::string::npos) to = body.size();
      std::smatch parts;
      const std::string text = body.substr(from, to - from);
      // Lines of another form are skipped, and a key given twice keeps its later value. The match
      // results point into text, so it has to be a named string that outlives them.
      if (std::regex_match(text, parts, line)) vectors.values[parts[1]] = parts[2];
      from = to + 1;
    }
  }
  return vectors;
}

// The document is read once for the suite and shared read-only. doc() may be used only between
// suite setup and teardown, while the pointer is set.
class DocVectorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vectors_ = new DocVectors(read_doc_vectors()); }
  static void TearDownTestSuite() {
    delete vectors_;
    vectors_ = nullptr;
  }
  static const DocVectors& doc() { return *vectors_; }

  // The leaf hashes of the document's tree with this key prefix ("" or "t7.").
  static std::vector<Sha256Digest> leaves(const std::string& prefix) {
    std::vector<Sha256Digest> result;
    // Counting stops at the first missing index, so a gap in the numbering shortens the list.
    for (std::size_t i = 0; doc().has(prefix + "leaf[" + std::to_string(i) + "]"); ++i) {
      result.push_back(doc().digest(prefix + "leaf[" + std::to_string(i) + "]"));
    }
    return result;
  }

  static DocVectors* vectors_;
};

DocVectors* DocVectorsTest::vectors_ = nullptr;

// Recomputes each leaf from its content and compares every intermediate value, so a failure shows
// which step departs from the document.
TEST_F(DocVectorsTest, LeavesAreTheProgramsLeaves) {
  std::size_t i = 0;
  for (; doc().has("content[" + std::to_string(i) + "]"); ++i) {
    const std::string n = "[" + std::to_string(i) + "]";
    const Bytes content = hex_decode(doc().at("content" + n)).value();
    const Sha256Digest file_digest = sha256(content);
    EXPECT_EQ(hex_encode(file_digest), doc().at("file_digest" + n));
    Salt salt{};
    const Bytes salt_bytes = hex_decode(doc().at("salt" + n)).value();
    // The salt has a fixed size, so the length is asserted before the copy could write past its
    // end.
    ASSERT_EQ(salt_bytes.size(), salt.size());
    std::copy(salt_bytes.begin(), salt_bytes.end(), salt.begin());
    const std::string path = doc().text("path" + n);
    // path_utf8 holds the bytes of the quoted JSON text, not those of the bare path.
    EXPECT_EQ(hex_encode(as_bytes(json_quote(path))), doc().at("path_utf8" + n));
    EXPECT_EQ(hex_encode(batch_leaf(salt, file_digest, path)), doc().at("leaf" + n)) << path;
  }
  // The loop ends at the first absent content key, so this comparison is what notices a missing
  // entry.
  EXPECT_EQ(std::to_string(i), doc().at("leaf_count"));
}

// Both trees of the document: root, every listed inner node, every listed audit path, and each
// path leading back to the root.
TEST_F(DocVectorsTest, TreesAndAuditPathsAreTheProgramsTrees) {
  for (const std::string prefix : {"", "t7."}) {
    SCOPED_TRACE(prefix.empty() ? "batch tree" : prefix);
    const std::vector<Sha256Digest> all = leaves(prefix);
    ASSERT_FALSE(all.empty());
    const MerkleTree tree(all);
    EXPECT_EQ(hex_encode(tree.root()), doc().at(prefix + "root"));
    // The dot in "t7." is escaped to match only itself. The whole key must match, so the empty
    // prefix does not pick up keys of the t7 tree.
    const std::regex inner(std::regex_replace(prefix, std::regex(R"(\.)"), R"(\.)") +
                           R"(mth\[(\d+):(\d+)\])");
    int listed_nodes = 0;
    for (const auto& [key, value] : doc().values) {
      std::smatch range;
      if (!std::regex_match(key, range, inner)) continue;
      ++listed_nodes;
      const auto first = all.begin() + std::stoi(range[1]);
      const auto last = all.begin() + std::stoi(range[2]);
      // Ranges are half-open: mth[0:4] covers leaves 0 to 3. In RFC 6962 an inner node equals the
      // root of a tree made of just its leaves, so the node is checked without access to the
      // tree's inside.
      EXPECT_EQ(hex_encode(MerkleTree(std::vector<Sha256Digest>(first, last)).root()), value)
          << key;
    }
    // Guards against passing with no node compared, as would happen if the key format changed.
    EXPECT_GT(listed_nodes, 0);
    int listed_paths = 0;
    for (std::size_t m = 0; m < all.size(); ++m) {
      const std::string key = prefix + "audit_path[" + std::to_string(m) + "]";
      // The document need not list a path for every leaf; leaves without a first sibling are
      // passed over.
      if (!doc().has(key + "[0]")) continue;
      ++listed_paths;
      std::vector<Sha256Digest> written;
      // The number of siblings read so far is also the index of the next one.
      while (doc().has(key + "[" + std::to_string(written.size()) + "]")) {
        written.push_back(doc().digest(key + "[" + std::to_string(written.size()) + "]"));
      }
      EXPECT_EQ(hex_list(tree.audit_path(m)), hex_list(written)) << key;
      const auto root = root_from_audit_path(m, all.size(), all[m], written);
      ASSERT_TRUE(root.has_value()) << key;
      EXPECT_EQ(hex_encode(*root), doc().at(prefix + "root")) << key;
    }
    EXPECT_GT(listed_paths, 0);
  }
}

TEST_F(DocVectorsTest, TreeFileIsTheProgramsTreeFile) {
  const TreeHead head{doc().text("batch_id"), doc().text("profile"),
                      std::stoull(doc().at("leaf_count")), doc().digest("root")};
  EXPECT_EQ(tree_head_text(head), doc().tree_file);
  EXPECT_EQ(tree_file_name(head.batch_id), doc().at("tree_file_name"));
  // Hashes the program's text, so together with the first comparison it ties the printed block to
  // the printed digest.
  EXPECT_EQ(sha256_hex(tree_head_text(head)), doc().at("tree_file_sha256"));
}

TEST_F(DocVectorsTest, ProofFileNamesAreTheProgramsNames) {
  // Without this, a document lacking these keys would run the loop zero times and pass.
  ASSERT_TRUE(doc().has("name_of[0]"));
  for (std::size_t k = 0; doc().has("name_of[" + std::to_string(k) + "]"); ++k) {
    const std::string path = doc().text("name_of[" + std::to_string(k) + "]");
    EXPECT_EQ(proof_file_name(path), doc().at("name[" + std::to_string(k) + "]")) << path;
  }
}

}  // namespace
}  // namespace qeb
