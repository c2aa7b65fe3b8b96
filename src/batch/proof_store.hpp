// The proof store of a batch: one SQLite database in place of a directory of proof files. It holds
// the batch pack once, the tree head, one row per member (path, leaf index, salt, file digest) and
// every level of the tree below the root, so that the self-contained proof of any member can be
// made from it later, byte for byte the proof file the directory would have held, without the
// files. Its schema is written down in docs/batch-sealing.md.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.hpp"
#include "base/result.hpp"
#include "base/sqlite.hpp"
#include "batch/file_list.hpp"
#include "batch/member_verification.hpp"
#include "batch/merkle.hpp"
#include "batch/proof.hpp"

namespace qeb {

// PRAGMA application_id of a proof store: "QEBS" in ASCII.
inline constexpr std::int32_t kProofStoreApplicationId = 0x51454253;
// PRAGMA user_version: the layout of this version.
inline constexpr std::int32_t kProofStoreVersion = 1;
// PRAGMA user_version of the store of one shard, hashed and built with --tree-only but not sealed:
// the tables of version 1 with the batch_pack table empty, and a "shard" table.
inline constexpr std::int32_t kShardStoreVersion = 2;
// PRAGMA user_version of a shard's store once --seal-shards sealed it into a top tree: version 2
// with its batch pack, its shard row "sealed" and a "top_tree" row (the top tree's head, the
// shard's index and its audit path in the top tree).
inline constexpr std::int32_t kSealedShardStoreVersion = 3;
// Nodes of one level per row of the "node" table.
inline constexpr std::uint64_t kProofStoreNodesPerChunk = 1024;

// What a sealed batch puts in its store. Everything is borrowed from the caller.
struct ProofStoreContents {
  const TreeHead& tree_head;
  std::string_view batch_pack_canonical;  // canonical JSON, as proofs embed it
  const std::vector<BatchFile>& files;    // in leaf order
  const std::vector<Sha256Digest>& digests;
  const std::vector<Salt>& salts;
  const MerkleTree& tree;
};

// Writes the whole store, in one transaction and without a journal, to a new file under a
// temporary name beside `path` and returns it unpublished: the caller gives it its name
// (StagedFile::publish, which flushes it to disk) when the batch is ready for it. `on_member`,
// when set, is told of each member row written. The error is one line (SQLite's message, or the
// file's).
Result<StagedFile> write_proof_store(const std::filesystem::path& path,
                                     const ProofStoreContents& contents,
                                     const std::function<void()>& on_member = {});

// The same for the store of one shard of a batch (kShardStoreVersion): its tree head, members and
// nodes, no batch pack (`contents.batch_pack_canonical` is not read), and a "shard" row in the
// state "unsealed". Proofs are made from it only once a top tree over the shards is sealed.
Result<StagedFile> write_shard_store(const std::filesystem::path& path,
                                     const ProofStoreContents& contents,
                                     const std::function<void()>& on_member = {});

// The tree head of an unsealed shard's store (kShardStoreVersion), read as hostile input like a
// store that gives proofs. Any other store is refused: a sealed batch's, a shard that a top tree
// sealed already, no proof store at all. The error is one line.
Result<TreeHead> read_unsealed_shard_head(const std::filesystem::path& store);

// What sealing a top tree records in the store of one of its shards.
struct TopTreeRecord {
  const TreeHead& top_tree_head;
  std::uint64_t shard_index = 0;
  const std::vector<Sha256Digest>& shard_audit_path;
  std::string_view batch_pack_canonical;
};

// A shard's store with the top tree written in an open transaction (a rollback journal, SQLite's
// full flush on commit), so that the store changes whole or not at all. Dropped without
// commit(), the store stays as it was.
class PendingShardSeal {
 public:
  // Opens the store for writing, takes its write lock and writes the record, after checking again
  // that it is still an unsealed shard. The error is one line.
  static Result<PendingShardSeal> begin(const std::filesystem::path& store,
                                        const TopTreeRecord& record);
  Status commit();

 private:
  explicit PendingShardSeal(SqliteDatabase database) : database_(std::move(database)) {}
  SqliteDatabase database_;
};

// Takes a committed top tree back out of a shard's store: it is an unsealed shard again.
Status undo_shard_seal(const std::filesystem::path& store);

// From a sealed shard's store (kSealedShardStoreVersion) the proof is of version 2, through
// both levels.
// The proof of the member recorded under `member_path` (tidied as the batch records paths), read
// from the store at `store` opened read-only, exactly as proof_text lays it out, the store's
// current batch pack embedded. The store is read as hostile input: every value read is checked
// for its type and form, the member's leaf is recomputed from its row and led up the audit path
// that the stored nodes give to the tree head's root, and the tree head must be the content of
// the stored batch pack, whose root and signature must hold (its time-stamp token is checked only
// locally: the cryptographic check is --verify-member's). Errors, as member failures:
// MEMBER_STORE_UNREADABLE (no file, not an SQLite database, truncated, damaged),
// MEMBER_STORE_INVALID (not a proof store of this version, or a row missing, duplicated or of the
// wrong form, or a batch pack that does not verify), MEMBER_NOT_IN_STORE (no member has that path)
// and the codes of the member checks (MEMBER_ROOT_MISMATCH, MEMBER_TREE_HEAD_MISMATCH, ...).
Result<std::string, MemberFailure> member_proof_from_store(const std::filesystem::path& store,
                                                           std::string_view member_path,
                                                           std::string_view trusted_issuer_key);

}  // namespace qeb
