/*
 * Seals a batch in one pass: it hashes the files, salts each digest into a leaf, builds a Merkle
 * tree, signs the digest of the tree head text and writes a proof for each file, then the tree
 * file and the pack. Digests, salts, leaves and files share one index, which is also the leaf
 * index in the proofs. The outputs are checked before the costly work and created without
 * replacing anything. Until the pack exists, a guard object removes the proofs on every way out,
 * so the order of the steps in seal_batch matters.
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
#include "pack/pack_document.hpp"

namespace qeb {
namespace {

// The tree file and the batch pack are new files: a batch never replaces another's.
Status check_new_output(const std::filesystem::path& path, const std::string& name) {
  // An early look, so that a taken name is reported before hours of hashing rather than after. It
  // reserves nothing: another process may still create the file, which create_new_file detects
  // when it writes.
  const auto target = check_output_path(path);
  if (!target) return fail("cannot write " + name + ": " + target.error());
  if (target->file) return fail("cannot write " + name + ": it exists already");
  return ok_status();
}

// A fresh salt per file, drawn from the random source in large pieces rather than one call per
// file (each call costs a lock and a fork check in libcrypto).
Result<std::vector<Salt>> random_salts(std::size_t count) {
  // RAND_bytes fills a run of neighbouring salts as one block of bytes, which is right only if a
  // Salt is its bytes with no padding.
  static_assert(sizeof(Salt) == std::tuple_size_v<Salt>);
  std::vector<Salt> salts(count);
  constexpr std::size_t kSaltsPerCall = 1 << 16;
  for (std::size_t first = 0; first < count; first += kSaltsPerCall) {
    // The last piece may be smaller: 100000 files take one call for 65536 salts and one for the
    // remaining 34464. The limit also bounds the byte count that is cast to int below; a count of
    // zero makes no call.
    const std::size_t n = std::min(kSaltsPerCall, count - first);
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
  // A taken name is an outcome of its own, not an error of the call, so it needs this second test.
  if (*created == CreateOutcome::kNameTaken) {
    return fail("cannot write " + name + ": it exists already");
  }
  return ok_status();
}

// The tree file, then the batch pack; when the pack cannot be written, the tree file goes again.
Status create_tree_then_pack(const std::filesystem::path& tree_path, std::string_view tree_text,
                             const std::filesystem::path& pack_path, const SealedPack& pack) {
  const std::string tree_name = "tree file " + tree_path.filename().string();
  if (auto written = create_new_file(tree_path, tree_name, tree_text); !written) {
    return fail(written.error());
  }
  const std::string pack_name = "pack file " + pack_path.filename().string();
  if (auto written = create_new_file(pack_path, pack_name, sealed_pack_text(pack)); !written) {
    // The overload with an error code does not throw, and its result is dropped so that the caller
    // learns why the pack could not be written, not how the clean-up went.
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
  std::vector<Sha256Digest> leaves;
};

// Hashes first, so an unreadable or changed file ends the run before salts are drawn. hash_files
// keeps the order given, which lets one index pair each digest with its salt and path.
Result<Leaves> hashed_leaves(const BatchRequest& request, HashingProgress& progress) {
  auto digests = hash_files(request.files, request.jobs, &progress);
  if (!digests) return fail(digests.error());
  auto salts = random_salts(request.files.size());
  if (!salts) return fail(salts.error());
  Leaves made{std::move(digests.value()), std::move(salts.value()), {}};
  made.leaves.reserve(request.files.size());
  for (std::size_t i = 0; i < request.files.size(); ++i) {
    // The leaf covers the path as well as the salt and the digest, so a proof holds for a file
    // under its recorded name.
    made.leaves.push_back(batch_leaf(made.salts[i], made.digests[i], request.files[i].path));
  }
  return made;
}

// The callback is optional, and calling an empty std::function would throw.
void enter(BatchProgress& progress, BatchStage stage) {
  if (progress.on_stage) progress.on_stage(stage);
}

}  // namespace

// Replacing each slash keeps the result a single directory name: "x/y/z" gives "x_y_z_proofs". The
// ids "a/b" and "a_b" share a name; the second batch is then refused, because its proof directory
// is not empty.
std::string default_proof_directory(std::string_view batch_id) {
  std::string name(batch_id);
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  return name + "_proofs";
}

Status refuse_batch_outputs_over_key_file(const BatchRequest& request) {
  if (request.key_path.empty()) return ok_status();
  const auto key = existing_file_identity(request.key_path);
  // A key file that cannot be identified, for instance because it does not exist, matches no
  // output; reporting it is left to the loading of the key.
  if (!key) return ok_status();
  const std::string tree_name = tree_file_name(request.batch_id);
  const std::string pack_name = pack_file_name(request.batch_id);
  const std::pair<std::filesystem::path, std::string> outputs[] = {
      {request.output_directory / tree_name, "tree file " + tree_name},
      {request.output_directory / pack_name, "pack file " + pack_name},
      {request.proof_directory, "proofs to " + request.proof_directory.string()}};
  for (const auto& [path, name] : outputs) {
    // An output that does not exist yet has no identity and so cannot equal the key's, which is
    // known to be present here.
    if (existing_file_identity(path) == key) {
      return fail("cannot write " + name + ": it is the key file " + request.key_path.string());
    }
  }
  return ok_status();
}

Result<SealedBatch> seal_batch(const BatchRequest& request, const KeyPair& key_pair,
                               const SealEnvironment& environment, BatchProgress& progress) {
  // Repeated here for callers that did not check, and because the paths may have changed since a
  // driver did.
  if (const Status spared = refuse_batch_outputs_over_key_file(request); !spared) {
    return fail(spared.error());
  }
  SealedBatch batch;
  batch.tree_file_name = tree_file_name(request.batch_id);
  batch.proof_directory = request.proof_directory;
  const std::string pack_name = pack_file_name(request.batch_id);
  const std::filesystem::path tree_path = request.output_directory / batch.tree_file_name;
  const std::filesystem::path pack_path = request.output_directory / pack_name;
  if (auto checked = check_new_output(tree_path, "tree file " + batch.tree_file_name); !checked) {
    return fail(checked.error());
  }
  if (auto checked = check_new_output(pack_path, "pack file " + pack_name); !checked) {
    return fail(checked.error());
  }
  const std::string cannot_write_proofs =
      "cannot write proofs to " + request.proof_directory.string() + ": ";
  auto proofs = FreshDirectory::open_empty(request.proof_directory);
  if (!proofs) return fail(cannot_write_proofs + proofs.error());
  // From here on a failure takes back what this run wrote.
  struct Cleanup {
    FreshDirectory& directory;
    bool keep = false;
    // Runs on every return below, and when an exception unwinds, unless keep was set. The guard is
    // declared after proofs and therefore destroyed before it, so the directory is still usable.
    ~Cleanup() {
      if (!keep) directory.remove_created();
    }
  } cleanup{*proofs};

  enter(progress, BatchStage::kHashing);
  auto leaves = hashed_leaves(request, progress.hashing);
  if (!leaves) return fail(leaves.error());
  // These references stay valid when the leaves are moved into the tree below, since that move
  // takes a different vector of the struct.
  const std::vector<Sha256Digest>& digests = leaves->digests;
  const std::vector<Salt>& salts = leaves->salts;
  const MerkleTree tree(std::move(leaves->leaves));
  batch.tree_head = TreeHead{request.batch_id, request.profile, tree.leaf_count(), tree.root()};
  // The same text is hashed for the signature and later written as the tree file; the two must not
  // be produced separately, or the pack might not match the file.
  const std::string tree_text = tree_head_text(batch.tree_head);

  enter(progress, BatchStage::kSealing);
  SealRequest seal_request;
  seal_request.profile = request.profile;
  seal_request.content_id = request.batch_id;
  seal_request.parent = request.parent;
  seal_request.time_stamp = request.time_stamp;
  seal_request.claims = {std::string(kBatchPackClaim)};
  auto sealed =
      seal_content_digest(sha256(as_bytes(tree_text)), seal_request, key_pair, environment);
  if (!sealed) return fail(sealed.error());
  batch.pack = std::move(sealed.value());

  enter(progress, BatchStage::kWritingProofs);
  // Both texts are the same in every proof, so they are made once here and then only read by the
  // threads.
  const std::string pack_canonical = canonical_json(batch.pack.pack);
  const std::string tree_canonical = canonical_json(tree_head_json(batch.tree_head));
  // The threads share the tree, the digests and the salts without a lock because nothing changes
  // them any more; the one counter they write is atomic.
  const Status all_written = for_each_on_threads(
      request.files.size(), request.jobs, [&](std::size_t i, unsigned /*worker*/) -> Status {
        const MemberProof member{request.files[i].path, digests[i], salts[i], i,
                                 tree.audit_path(i)};
        const std::string name = proof_file_name(member.path);
        const Status written =
            proofs->create_file(name, as_bytes(proof_text(member, pack_canonical, tree_canonical)));
        if (!written) return fail(cannot_write_proofs + name + ": " + written.error());
        // Counted after the file was created, so the progress display does not run ahead of the
        // proofs.
        ++progress.proofs_written;
        return ok_status();
      });
  if (!all_written) return fail(all_written.error());
  // The proofs must have reached the disk before the pack is created; otherwise a crash could
  // leave a pack whose proofs are lost.
  if (const Status synced = proofs->sync(); !synced) {
    return fail(cannot_write_proofs + synced.error());
  }

  if (auto written = create_tree_then_pack(tree_path, tree_text, pack_path, batch.pack); !written) {
    return fail(written.error());
  }
  // Set once the pack is written and not sooner: a failure to write the tree file or the pack
  // still has to take the proofs away.
  cleanup.keep = true;
  enter(progress, BatchStage::kDone);
  return batch;
}

}  // namespace qeb
