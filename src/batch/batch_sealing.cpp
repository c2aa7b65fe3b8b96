/*
 * Seals a list of files as one unit: hashes them, builds a Merkle tree over their salted digests,
 * signs the text of the tree head once and stores a proof per file. seal_batch runs that whole
 * path. build_shard_store stops once a tree and its store exist, and seal_shards later puts a
 * second tree over the heads of such stores and signs that one instead. Output names are checked
 * before the costly work, and a signed pack is the last file to appear. Digests, salts, leaves and
 * paths share one index order, that of the request, and the proofs rely on it.
 */
#include "batch/batch_sealing.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <tuple>
#include <utility>

#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/openssl_handles.hpp"
#include "batch/merkle.hpp"
#include "batch/parallel_work.hpp"
#include "batch/proof_store.hpp"
#include "pack/pack_document.hpp"

namespace qeb {
namespace {

// The tree file and the batch pack are new files: a batch never replaces another's.
Status check_new_output(const std::filesystem::path& path, const std::string& name) {
  const auto target = check_output_path(path);
  if (!target) return fail("cannot write " + name + ": " + target.error());
  // An early refusal only, which reserves nothing. The name can still be taken while files are
  // hashed and signed, so create_new_file and write_store look for kNameTaken again at the moment
  // of creation.
  if (target->file) return fail("cannot write " + name + ": it exists already");
  return ok_status();
}

// A fresh salt per file, drawn from the random source in large pieces rather than one call per
// file (each call costs a lock and a fork check in libcrypto).
Result<std::vector<Salt>> random_salts(std::size_t count) {
  // RAND_bytes below fills many salts as one run of bytes. That needs one-byte elements and no
  // padding, and the size equals the element count only then.
  static_assert(sizeof(Salt) == std::tuple_size_v<Salt>);
  std::vector<Salt> salts(count);
  constexpr std::size_t kSaltsPerCall = 1 << 16;
  // With 150000 files the pieces are 65536, 65536 and 18928 salts; with no files the loop does not
  // run. The cap also keeps the byte count within the int that RAND_bytes takes, for any salt
  // smaller than 32 KiB.
  for (std::size_t first = 0; first < count; first += kSaltsPerCall) {
    const std::size_t n = std::min(kSaltsPerCall, count - first);
    // Any result but 1 means the bytes must not be used, so the whole vector is dropped rather
    // than returned partly filled.
    if (RAND_bytes(salts[first].data(), static_cast<int>(n * sizeof(Salt))) != 1) {
      return fail("random source failed: " + drain_openssl_errors());
    }
  }
  return salts;
}

// Creates a new file, never replacing one; the error names it.
Status create_new_file(const std::filesystem::path& path, const std::string& name,
                       std::string_view contents) {
  const auto created = create_file_atomically(path, as_bytes(contents), FileAccess::kDefault);
  if (!created) return fail("cannot write " + name + ": " + created.error());
  // A taken name is an outcome, not an error, of create_file_atomically, so it needs a test of its
  // own after the one for failure.
  if (*created == CreateOutcome::kNameTaken) {
    return fail("cannot write " + name + ": it exists already");
  }
  return ok_status();
}

// The tree file, then the batch pack; when the pack cannot be written, the tree file goes again.
// The tree file and the pack a batch named `batch_id` writes into `directory`, each refused when
// something already has its name.
struct BatchOutputs {
  std::string tree_file_name;
  std::filesystem::path tree_path;
  std::filesystem::path pack_path;
};

// Creates nothing. Both names are tested before the caller goes on, so a leftover pack stops the
// run before a new tree file is written beside it.
Result<BatchOutputs> new_batch_outputs(const std::filesystem::path& directory,
                                       const std::string& batch_id) {
  BatchOutputs outputs;
  outputs.tree_file_name = tree_file_name(batch_id);
  const std::string pack_name = pack_file_name(batch_id);
  outputs.tree_path = directory / outputs.tree_file_name;
  outputs.pack_path = directory / pack_name;
  if (auto checked = check_new_output(outputs.tree_path, "tree file " + outputs.tree_file_name);
      !checked) {
    return fail(checked.error());
  }
  if (auto checked = check_new_output(outputs.pack_path, "pack file " + pack_name); !checked) {
    return fail(checked.error());
  }
  return outputs;
}

// A pack on disk thus implies that its tree file was created before it.
Status create_tree_then_pack(const std::filesystem::path& tree_path, std::string_view tree_text,
                             const std::filesystem::path& pack_path, const SealedPack& pack) {
  const std::string tree_name = "tree file " + tree_path.filename().string();
  if (auto written = create_new_file(tree_path, tree_name, tree_text); !written) {
    return fail(written.error());
  }
  const std::string pack_name = "pack file " + pack_path.filename().string();
  if (auto written = create_new_file(pack_path, pack_name, sealed_pack_text(pack)); !written) {
    // This point is reached only after this run created the tree file, so no earlier batch's file
    // is removed. A failed removal is ignored so that the caller gets the pack's error, the cause
    // of the stop.
    std::error_code ignored;
    std::filesystem::remove(tree_path, ignored);
    return fail(written.error());
  }
  return ok_status();
}

// Every file's digest, salt and leaf, in leaf order.
struct Leaves {
  std::vector<Sha256Digest> digests;
  std::vector<Salt> salts;
  // Callers move this vector into the MerkleTree and leave it empty, while digests and salts stay
  // in use for the proofs.
  std::vector<Sha256Digest> leaves;
};

// Salts are drawn only after every file was read, so an unreadable file ends the run first. Leaf i
// is then computed from salt i, digest i and path i; reordering one of these alone would give
// proofs that do not match the tree.
Result<Leaves> hashed_leaves(const BatchRequest& request, HashingProgress& progress) {
  auto digests = hash_files(request.files, request.jobs, &progress);
  if (!digests) return fail(digests.error());
  auto salts = random_salts(request.files.size());
  if (!salts) return fail(salts.error());
  Leaves made{std::move(digests.value()), std::move(salts.value()), {}};
  made.leaves.reserve(request.files.size());
  for (std::size_t i = 0; i < request.files.size(); ++i) {
    made.leaves.push_back(batch_leaf(made.salts[i], made.digests[i], request.files[i].path));
  }
  return made;
}

void enter(BatchProgress& progress, BatchStage stage) {
  // on_stage is optional, and calling an empty std::function throws.
  if (progress.on_stage) progress.on_stage(stage);
}

// Where the proofs of a run go, claimed before any file is hashed: a proof directory (opened or
// created empty) or the name of a new proof store. Unless kept, what the run wrote there goes
// again when this object dies.
class ProofOutput {
 public:
  // A store path takes precedence over a proof directory. For a store only the name is checked
  // here and nothing is created; a directory is opened at once. When the check refuses an existing
  // store, the local object dies with store_published_ still false, so its destructor leaves that
  // store alone.
  static Result<ProofOutput> claim(const BatchRequest& request) {
    ProofOutput output;
    if (!request.proof_store.empty()) {
      output.store_ = request.proof_store;
      output.store_name_ = "proof store " + request.proof_store.string();
      if (auto checked = check_new_output(output.store_, output.store_name_); !checked) {
        return fail(checked.error());
      }
      return output;
    }
    auto directory = FreshDirectory::open_empty(request.proof_directory);
    if (!directory) {
      return fail("cannot write proofs to " + request.proof_directory.string() + ": " +
                  directory.error());
    }
    output.directory_.emplace(std::move(directory.value()));
    return output;
  }

  // The moved-from object takes nothing back.
  ProofOutput(ProofOutput&& other) noexcept
      : directory_(std::move(other.directory_)),
        store_(std::move(other.store_)),
        store_name_(std::move(other.store_name_)),
        store_published_(other.store_published_),
        keep_(other.keep_) {
    // A moved-from optional still holds a value, and the copied flags would still ask for removal.
    // Without this line the dying source could take back output that now belongs to the new
    // object.
    other.keep_ = true;
  }
  // Two objects must never answer for the same output, or the first to die would remove it for
  // both. Move construction is the one way to pass that duty on.
  ProofOutput& operator=(ProofOutput&&) = delete;
  ProofOutput(const ProofOutput&) = delete;
  ProofOutput& operator=(const ProofOutput&) = delete;
  // Runs on the early returns of seal_batch and build_shard_store, which therefore need no cleanup
  // code of their own. Removal errors are dropped because a destructor has no way to report them.
  ~ProofOutput() {
    if (keep_) return;
    if (directory_) directory_->remove_created();
    if (store_published_) {
      std::error_code ignored;
      std::filesystem::remove(store_, ignored);
    }
  }

  bool is_store() const { return !store_.empty(); }
  // Call only when is_store() is false; for a store the optional is empty and dereferencing it is
  // undefined.
  FreshDirectory& directory() { return *directory_; }

  // Writes the store (of a sealed batch, or of an unsealed shard) and gives it its name, flushed
  // to disk.
  Status write_store(const ProofStoreContents& contents, std::atomic<std::uint64_t>& written,
                     bool unsealed_shard = false) {
    const auto count = [&written] { ++written; };
    auto staged = unsealed_shard ? write_shard_store(store_, contents, count)
                                 : write_proof_store(store_, contents, count);
    if (!staged) return fail("cannot write " + store_name_ + ": " + staged.error());
    const auto published = staged->publish();
    if (!published) return fail("cannot write " + store_name_ + ": " + published.error());
    if (*published == CreateOutcome::kNameTaken) {
      return fail("cannot write " + store_name_ + ": it exists already");
    }
    // Set only once the store has its final name. If another file took the name since claim(), the
    // return above leaves this false and the destructor does not delete that file.
    store_published_ = true;
    return ok_status();
  }

  // Call it only when nothing that follows can fail, since it ends the cleanup for good.
  void keep() { keep_ = true; }

 private:
  ProofOutput() = default;
  std::optional<FreshDirectory> directory_;
  std::filesystem::path store_;
  std::string store_name_;
  bool store_published_ = false;
  bool keep_ = false;
};

// The proof files, one per file, then flushed to disk together.
Status write_proof_files(const BatchRequest& request, FreshDirectory& proofs,
                         const ProofStoreContents& contents, BatchProgress& progress) {
  const std::string cannot_write_proofs =
      "cannot write proofs to " + request.proof_directory.string() + ": ";
  // The tree head is the same in each proof, so it is serialised once here and not once per file.
  const std::string tree_canonical = canonical_json(tree_head_json(contents.tree_head));
  // The body runs on several threads at once. It only reads the request, the contents and the
  // tree, and reports through an atomic counter; anything added here must keep to that or bring
  // its own lock.
  const Status all_written = for_each_on_threads(
      request.files.size(), request.jobs, [&](std::size_t i, unsigned /*worker*/) -> Status {
        // The index i is the leaf's position, so the path, digest, salt and audit path must all be
        // taken at the same i.
        const MemberProof member{request.files[i].path, contents.digests[i], contents.salts[i], i,
                                 contents.tree.audit_path(i)};
        const std::string name = proof_file_name(member.path);
        const Status written = proofs.create_file(
            name, as_bytes(proof_text(member, contents.batch_pack_canonical, tree_canonical)));
        if (!written) return fail(cannot_write_proofs + name + ": " + written.error());
        ++progress.proofs_written;
        return ok_status();
      });
  if (!all_written) return fail(all_written.error());
  // One flush after the last file, and before the caller creates the tree file and pack, so a pack
  // does not reach the disk ahead of its proofs.
  if (const Status synced = proofs.sync(); !synced) {
    return fail(cannot_write_proofs + synced.error());
  }
  return ok_status();
}

}  // namespace

std::string default_proof_directory(std::string_view batch_id) {
  std::string name(batch_id);
  for (char& c : name) {
    // A slash left in place would make the name a path into a subdirectory: "a/b" gives
    // "a_b_proofs". The ids "a/b" and "a_b" share one default directory.
    if (c == '/') c = '_';
  }
  return name + "_proofs";
}

Status refuse_batch_outputs_over_key_file(const BatchRequest& request) {
  if (request.key_path.empty()) return ok_status();
  const auto key = existing_file_identity(request.key_path);
  // A key file that cannot be identified is not reported here, since no output can be compared
  // with it.
  if (!key) return ok_status();
  const std::string tree_name = tree_file_name(request.batch_id);
  const std::string pack_name = pack_file_name(request.batch_id);
  const std::pair<std::filesystem::path, std::string> outputs[] = {
      {request.output_directory / tree_name, "tree file " + tree_name},
      {request.output_directory / pack_name, "pack file " + pack_name},
      {request.proof_directory, "proofs to " + request.proof_directory.string()},
      {request.proof_store, "proof store " + request.proof_store.string()}};
  for (const auto& [path, name] : outputs) {
    // An unused proof directory or store is an empty path and is passed over. An output that does
    // not exist yet has no identity and so cannot equal the key's, which is known to be present
    // here.
    if (!path.empty() && existing_file_identity(path) == key) {
      return fail("cannot write " + name + ": it is the key file " + request.key_path.string());
    }
  }
  return ok_status();
}

Result<SealedBatch> build_shard_store(const BatchRequest& request, BatchProgress& progress) {
  // Without this test ProofOutput::claim would fall back to the proof directory, and write_store
  // would have no path to write to.
  if (request.proof_store.empty()) return fail("a shard's tree goes to a proof store");
  auto store = ProofOutput::claim(request);
  if (!store) return fail(store.error());
  SealedBatch shard;
  shard.proof_store = request.proof_store;
  enter(progress, BatchStage::kHashing);
  auto leaves = hashed_leaves(request, progress.hashing);
  if (!leaves) return fail(leaves.error());
  const MerkleTree tree(std::move(leaves->leaves));
  shard.tree_head = TreeHead{request.batch_id, request.profile, tree.leaf_count(), tree.root()};
  enter(progress, BatchStage::kWritingProofs);
  // The empty view takes the place of the batch pack, which does not exist before seal_shards
  // runs; the final true below selects write_shard_store.
  const ProofStoreContents contents{shard.tree_head, std::string_view{}, request.files,
                                    leaves->digests, leaves->salts,      tree};
  if (const Status written = store->write_store(contents, progress.proofs_written, true);
      !written) {
    return fail(written.error());
  }
  store->keep();
  enter(progress, BatchStage::kDone);
  return shard;
}

namespace {

// The shards' tree heads, in order, once every store is known to be an unsealed shard of the
// batch's profile, named once.
Result<std::vector<TreeHead>> read_shard_heads(const ShardSealRequest& request) {
  std::vector<TreeHead> heads;
  std::vector<FileIdentity> identities;
  for (const std::filesystem::path& store : request.shard_stores) {
    const auto identity = existing_file_identity(store);
    // Compares file identities, not path text, so the same store reached through a link or another
    // spelling is caught. A path without an identity goes on to read_unsealed_shard_head, whose
    // error is then returned.
    if (identity &&
        std::find(identities.begin(), identities.end(), *identity) != identities.end()) {
      return fail("cannot seal shard store " + store.string() + ": it is named twice");
    }
    if (identity) identities.push_back(*identity);
    auto head = read_unsealed_shard_head(store);
    if (!head) return fail(head.error());
    if (head->profile != request.profile) {
      return fail("cannot seal shard store " + store.string() + ": its profile is " +
                  head->profile + ", not " + request.profile);
    }
    for (const TreeHead& other : heads) {
      // Catches what the identity test cannot: a copy of a store is a different file but carries
      // the same shard id.
      if (other.batch_id == head->batch_id) {
        return fail("cannot seal shard store " + store.string() + ": the shard " + head->batch_id +
                    " is named twice");
      }
    }
    // heads[i] must stay the head of shard_stores[i], because record_top_tree uses that index to
    // choose each store's audit path.
    heads.push_back(std::move(head.value()));
  }
  return heads;
}

// Records the top tree in every store, each in one transaction; when one cannot be, those
// already committed are taken back.
Status record_top_tree(const ShardSealRequest& request, const MerkleTree& top,
                       const TreeHead& top_head, std::string_view pack_canonical) {
  // Works in two passes: a transaction is begun in every store before the first is committed. A
  // store that cannot be opened or changed is thus found while no other has been committed.
  std::vector<PendingShardSeal> pending;
  for (std::size_t i = 0; i < request.shard_stores.size(); ++i) {
    const std::vector<Sha256Digest> path = top.audit_path(i);
    auto begun = PendingShardSeal::begin(request.shard_stores[i],
                                         TopTreeRecord{top_head, i, path, pack_canonical});
    if (!begun) return fail(begun.error());
    pending.push_back(std::move(begun.value()));
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (const Status committed = pending[i].commit(); !committed) {
      // If the commit of store 2 fails, stores 0 and 1 are undone; store 2 is left out because its
      // commit did not succeed. Results of the undo are ignored so that the commit's error is the
      // one returned.
      for (std::size_t done = 0; done < i; ++done) {
        (void)undo_shard_seal(request.shard_stores[done]);
      }
      return fail("cannot seal shard store " + request.shard_stores[i].string() + ": " +
                  committed.error());
    }
  }
  return ok_status();
}

}  // namespace

Result<SealedShards> seal_shards(const ShardSealRequest& request, const KeyPair& key_pair,
                                 const SealEnvironment& environment) {
  if (request.shard_stores.empty()) return fail("no shard stores to seal");
  SealedShards sealed;
  auto outputs = new_batch_outputs(request.output_directory, request.batch_id);
  if (!outputs) return fail(outputs.error());
  sealed.tree_file_name = outputs->tree_file_name;
  const std::filesystem::path& tree_path = outputs->tree_path;
  const std::filesystem::path& pack_path = outputs->pack_path;
  auto heads = read_shard_heads(request);
  if (!heads) return fail(heads.error());
  sealed.shards = std::move(heads.value());
  std::vector<Sha256Digest> leaves;
  leaves.reserve(sealed.shards.size());
  // Each leaf is made from the shard's whole head text, so the top tree fixes the shard's id,
  // profile and leaf count along with its root.
  for (const TreeHead& head : sealed.shards) leaves.push_back(shard_leaf(tree_head_text(head)));
  const MerkleTree top(std::move(leaves));
  sealed.top_tree_head = TreeHead{request.batch_id, request.profile, top.leaf_count(), top.root()};
  const std::string tree_text = top_tree_head_text(sealed.top_tree_head);

  SealRequest seal_request;
  seal_request.profile = request.profile;
  seal_request.content_id = request.batch_id;
  seal_request.parent = request.parent;
  seal_request.time_stamp = request.time_stamp;
  seal_request.claims = {std::string(kBatchPackClaim)};
  // The digest is taken over the very string that is later written as the tree file. Changing the
  // text between these two steps would leave a signature that does not match the file.
  auto pack = seal_content_digest(sha256(as_bytes(tree_text)), seal_request, key_pair, environment);
  if (!pack) return fail(pack.error());
  sealed.pack = std::move(pack.value());

  const std::string pack_canonical = canonical_json(sealed.pack.pack);
  // Needs the signed pack, whose canonical text goes into each store. On failure record_top_tree
  // has already undone its own commits, so nothing is undone here.
  if (const Status recorded = record_top_tree(request, top, sealed.top_tree_head, pack_canonical);
      !recorded) {
    return fail(recorded.error());
  }
  if (auto written = create_tree_then_pack(tree_path, tree_text, pack_path, sealed.pack);
      !written) {
    // By now every store is committed, so all of them are undone. The tree file needs no care
    // here, as create_tree_then_pack leaves none behind when it fails.
    for (const std::filesystem::path& store : request.shard_stores) {
      (void)undo_shard_seal(store);
    }
    return fail(written.error());
  }
  return sealed;
}

Result<SealedBatch> seal_batch(const BatchRequest& request, const KeyPair& key_pair,
                               const SealEnvironment& environment, BatchProgress& progress) {
  // Repeated here although a driver may have checked before loading the key, so the rule also
  // holds for callers that did not.
  if (const Status spared = refuse_batch_outputs_over_key_file(request); !spared) {
    return fail(spared.error());
  }
  SealedBatch batch;
  auto outputs = new_batch_outputs(request.output_directory, request.batch_id);
  if (!outputs) return fail(outputs.error());
  batch.tree_file_name = outputs->tree_file_name;
  const std::filesystem::path& tree_path = outputs->tree_path;
  const std::filesystem::path& pack_path = outputs->pack_path;
  // From here on a failure takes back what this run wrote.
  auto proofs = ProofOutput::claim(request);
  if (!proofs) return fail(proofs.error());
  if (proofs->is_store()) {
    batch.proof_store = request.proof_store;
  } else {
    batch.proof_directory = request.proof_directory;
  }

  enter(progress, BatchStage::kHashing);
  auto leaves = hashed_leaves(request, progress.hashing);
  if (!leaves) return fail(leaves.error());
  // Takes the leaves out of the struct; only the digests and salts may be read from it afterwards.
  const MerkleTree tree(std::move(leaves->leaves));
  batch.tree_head = TreeHead{request.batch_id, request.profile, tree.leaf_count(), tree.root()};
  const std::string tree_text = tree_head_text(batch.tree_head);

  enter(progress, BatchStage::kSealing);
  SealRequest seal_request;
  seal_request.profile = request.profile;
  seal_request.content_id = request.batch_id;
  seal_request.parent = request.parent;
  seal_request.time_stamp = request.time_stamp;
  seal_request.claims = {std::string(kBatchPackClaim)};
  // Signing and time-stamping come before the proofs because each proof carries the signed pack. A
  // failure here leaves no proof, tree file or pack to take back.
  auto sealed =
      seal_content_digest(sha256(as_bytes(tree_text)), seal_request, key_pair, environment);
  if (!sealed) return fail(sealed.error());
  batch.pack = std::move(sealed.value());

  enter(progress, BatchStage::kWritingProofs);
  const std::string pack_canonical = canonical_json(batch.pack.pack);
  const ProofStoreContents contents{batch.tree_head, pack_canonical, request.files,
                                    leaves->digests, leaves->salts,  tree};
  const Status proofs_written =
      proofs->is_store() ? proofs->write_store(contents, progress.proofs_written)
                         : write_proof_files(request, proofs->directory(), contents, progress);
  if (!proofs_written) return fail(proofs_written.error());

  // On failure the tree file is removed inside this call and the proofs by the destructor of
  // ProofOutput, so neither outlives a missing pack.
  if (auto written = create_tree_then_pack(tree_path, tree_text, pack_path, batch.pack); !written) {
    return fail(written.error());
  }
  // Must follow the creation of the pack. Any earlier, a failed pack would leave its proofs
  // behind; left out, the proofs of a finished batch would be deleted on return.
  proofs->keep();
  enter(progress, BatchStage::kDone);
  return batch;
}

}  // namespace qeb
