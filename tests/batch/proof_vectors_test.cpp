// The frozen member proofs of tests/vectors/batch_proof (written by the program; README.md there),
// of single batches (version 1) and of sharded ones (version 2):
// every proof must keep reading as it did, stay in the layout the program writes, and keep its
// verdict for its file: verified, or the code of the check that refuses it.
#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "batch/member_verification.hpp"
#include "batch/proof.hpp"
#include "support/temp_dir.hpp"
#include "support/vector_file.hpp"
#include "tsa/token_verify.hpp"
#include "verify/pack_verification.hpp"

namespace qeb {
namespace {

// Not the batch pack's signer: the packs verify with issuer_trusted false.
constexpr std::string_view kUnrelatedIssuer =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// "verified", or the code of the first failed check: a member check's, else the batch pack's.
std::string verdict(const MemberOutcome& outcome) {
  if (outcome.failure) return std::string(code_text(outcome.failure->code));
  if (!outcome.pack) return "no pack checks";
  if (outcome.pack->failure) return std::string(code_text(outcome.pack->failure->code));
  return "verified";
}

struct Tally {
  int verified = 0;
  int refused = 0;
  int version_2 = 0;  // proofs of a sharded batch that read
};

void check_vector(testing::VectorFile& vector, Tally& tally) {
  const Bytes content = vector.take_hex("content");
  const std::string expect = vector.take("expect");
  const std::string& body = vector.take_body();

  auto read = read_proof(body);
  if (read) {
    // What the proof says, and the layout the program writes it in: a member renamed or moved
    // breaks the second.
    EXPECT_EQ(read->member.path, vector.take("path"));
    EXPECT_EQ(std::to_string(read->member.leaf_index), vector.take("leaf_index"));
    EXPECT_EQ(std::to_string(read->tree_head.leaf_count), vector.take("leaf_count"));
    EXPECT_EQ(hex_encode(read->tree_head.root), vector.take("root"));
    if (read->shard) {  // version 2: the shard's place in the top tree, and the top tree head
      ++tally.version_2;
      EXPECT_EQ(std::to_string(read->shard->place.shard_index), vector.take("shard_index"));
      EXPECT_EQ(std::to_string(read->shard->top_tree_head.leaf_count),
                vector.take("top_leaf_count"));
      EXPECT_EQ(hex_encode(read->shard->top_tree_head.root), vector.take("top_root"));
      EXPECT_EQ(shard_proof_text(read->member, read->shard->place, canonical_json(read->batch_pack),
                                 canonical_json(read->tree_head_json),
                                 canonical_json(read->shard->top_tree_head_json)),
                body)
          << "not in the layout the program writes";
    } else {
      EXPECT_EQ(proof_text(read->member, canonical_json(read->batch_pack),
                           canonical_json(read->tree_head_json)),
                body)
          << "not in the layout the program writes";
    }
  }

  testing::TempDir dir;
  const std::filesystem::path content_file = dir / "member";
  testing::write_file(content_file, std::string(content.begin(), content.end()));
  MemberVerifyOptions options;
  options.proof_path = "vector.proof.json";
  options.content_path = content_file.string();
  const VerifyContext context{
      kUnrelatedIssuer,
      // The local checks decide a pack without a token (TSA_NOT_PRESENT); a token would need
      // openssl and its trust anchors, which these vectors do not use.
      [](const Json& tsa, std::string_view root_hex) {
        const auto local = check_tsa_token_locally(tsa, root_hex);
        if (!local) return local.error();
        ADD_FAILURE() << "the vectors' batch packs hold no time-stamp token";
        return tsa_result(TsaCode::kCryptoInvalid);
      },
  };
  const MemberOutcome outcome = verify_member(body, options, context);
  EXPECT_EQ(verdict(outcome), expect);
  ++(expect == "verified" ? tally.verified : tally.refused);
}

TEST(BatchProofVectors, EachKeepsItsVerdict) {
  const auto files =
      testing::vector_files(std::filesystem::path(QEB_TEST_VECTOR_DIR) / "batch_proof");
  Tally tally;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    try {
      testing::VectorFile vector = testing::VectorFile::read(path);
      check_vector(vector, tally);
      EXPECT_EQ(vector.untaken(), std::vector<std::string>{}) << "parts of the vector not used";
    } catch (const testing::VectorError& fault) {
      ADD_FAILURE() << fault.what();
    }
  }
  EXPECT_GT(tally.verified, 0);
  EXPECT_GT(tally.refused, 0);
  EXPECT_GT(tally.version_2, 0);
}

}  // namespace
}  // namespace qeb
