// Sealing many files at once: one tree over their salted digests, one pack (one signature, one
// time-stamp) over the tree head, and a proof for each file that it is a leaf of that tree.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "batch/batch_hashing.hpp"
#include "batch/file_list.hpp"
#include "batch/proof.hpp"
#include "keys/ed25519.hpp"
#include "pack/sealing.hpp"

namespace qeb {

struct BatchRequest {
  std::string batch_id;  // the batch pack's content_id
  std::string profile;
  std::string parent;
  bool time_stamp = true;
  std::vector<BatchFile> files;  // in leaf order
  unsigned jobs = 1;             // threads that hash the files and write the proofs
  // Where the tree file and the batch pack go (the working directory for the program).
  std::filesystem::path output_directory = ".";
  // Where the proofs go; relative to the working directory, not to `output_directory`.
  std::filesystem::path proof_directory;
  // When not empty, the proof store (a new SQLite database) that takes the place of the proof
  // directory; relative to the working directory too.
  std::filesystem::path proof_store;
  // The key file the batch pack is signed with; empty for a one-time key. No output lands on it.
  std::filesystem::path key_path;
};

// Refuses a tree file, batch pack or proof directory path that leads, also through symbolic links
// or as another hard link, to the key file `request.key_path` (the same device and inode once
// links are followed): "cannot write tree file <name>: it is the key file <key_path>", the same
// with "pack file <name>", "cannot write proofs to <dir>: it is the key file <key_path>" and
// "cannot write proof store <file>: it is the key file <key_path>".
// Every other fault of these paths is left to seal_batch. A driver calls it before the key is
// loaded; seal_batch checks again.
Status refuse_batch_outputs_over_key_file(const BatchRequest& request);

// "<batch_id with / as _>_proofs": the proof directory when none is given.
std::string default_proof_directory(std::string_view batch_id);

enum class BatchStage : std::uint8_t { kHashing, kSealing, kWritingProofs, kDone };

// How far a batch has come: counts updated as it goes and read from another thread, and a call
// on the sealing thread as each stage begins (so that a progress display can step aside while
// the time-stamp exchange writes its own lines).
struct BatchProgress {
  HashingProgress hashing;
  std::atomic<std::uint64_t> proofs_written{0};
  std::function<void(BatchStage)> on_stage = {};
};

struct SealedBatch {
  TreeHead tree_head;
  std::string tree_file_name;
  std::filesystem::path proof_directory;  // empty when the proofs went to a store
  std::filesystem::path proof_store;      // empty when they went to a directory
  SealedPack pack;
};

// Seals the batch, in an order that never leaves a batch pack for files without their proofs:
// every output is checked first (none may be the key file, the tree file, the batch pack and a
// proof store must not exist yet, the proof directory must be empty or absent); then the files
// are hashed and the tree built; the tree head is signed and time-stamped once (nothing written
// yet); the proofs, or the proof store, are written and flushed to disk; then the tree file; the
// batch pack last. A failure before the batch pack is written removes the proofs or the store this
// run wrote. The error, a stop of the run, is one line.
Result<SealedBatch> seal_batch(const BatchRequest& request, const KeyPair& key_pair,
                               const SealEnvironment& environment, BatchProgress& progress);

// Hashes the files of one shard of a batch and builds its tree and its store
// (`request.proof_store`, a new file) without signing or time-stamping anything: no tree file, no
// pack. The store records that it is a shard that no batch has sealed yet. The outputs are checked
// first, as seal_batch checks them; a failure leaves no store. `request.batch_id` is the shard's
// id and goes into its tree head. The error, a stop of the run, is one line.
Result<SealedBatch> build_shard_store(const BatchRequest& request, BatchProgress& progress);

struct ShardSealRequest {
  std::string batch_id;  // the batch pack's content_id
  std::string profile;   // every shard's profile
  std::string parent;
  bool time_stamp = true;
  std::vector<std::filesystem::path> shard_stores;  // in the order of the top tree's leaves
  std::filesystem::path output_directory = ".";
  std::filesystem::path key_path;  // no output lands on it
};

struct SealedShards {
  TreeHead top_tree_head;
  std::vector<TreeHead> shards;
  std::string tree_file_name;
  SealedPack pack;
};

// Seals the stores of shards built with build_shard_store into one batch: a top tree over the
// shards' tree heads (shard_leaf), its head sealed once (one signature, one time-stamp) as
// "<batch_id>_v5_tree.json" and "<batch_id>_v5_pack.json", and in every store the batch pack, the
// top tree's head and the shard's audit path in it. Refused before anything is signed: a store
// named twice, a store that is not an unsealed shard (a sealed batch's, one that a top tree
// sealed already), a shard of another profile, a shard id given twice, an existing tree file or
// pack. The stores change each in one transaction, all of them before the tree file and the pack;
// a failure takes back those already changed and leaves no tree file and no pack. The error, a
// stop of the run, is one line.
Result<SealedShards> seal_shards(const ShardSealRequest& request, const KeyPair& key_pair,
                                 const SealEnvironment& environment);

}  // namespace qeb
