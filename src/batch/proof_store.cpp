/*
 * Keeps a batch's tree, members and pack in a SQLite file and makes single member proofs from it.
 * Writing fills a staged file in one transaction and hands it to the caller. A shard's store
 * starts without a pack; PendingShardSeal::begin adds the pack and the shard's place in the top
 * tree, commit makes that final and undo_shard_seal takes it back. The header's user_version and
 * the shard row record the state together. Reading checks the header first, then the tree head,
 * which bounds the member's index, which in turn selects the nodes of the audit path; the finished
 * proof is checked before it is returned.
 */
#include "batch/proof_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "base/json_text.hpp"
#include "base/os_error.hpp"
#include "base/sqlite.hpp"
#include "pack/pack_document.hpp"

namespace qeb {
namespace {

// The tables of version 1 (docs/batch-sealing.md, "The proof store").
constexpr const char* kSchema = R"sql(
CREATE TABLE tree_head (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  algorithm TEXT NOT NULL,
  batch_id TEXT NOT NULL,
  profile TEXT NOT NULL,
  leaf_count INTEGER NOT NULL,
  root BLOB NOT NULL
);
CREATE TABLE batch_pack (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  pack TEXT NOT NULL
);
CREATE TABLE member (
  leaf_index INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE,
  salt BLOB NOT NULL,
  file_digest BLOB NOT NULL
);
CREATE TABLE node (
  level INTEGER NOT NULL,
  chunk INTEGER NOT NULL,
  hashes BLOB NOT NULL,
  PRIMARY KEY (level, chunk)
);
)sql";

// A new file written once and published whole: no rollback journal and no flush per statement
// (the file is flushed when it is published; a run that dies leaves only its temporary name). The
// rows go in in the order of their keys (a walk lists paths sorted, too), so that pages are
// written once and a page cache of 4 MiB does; a batch of a million files holds some 220 MiB of
// its own by then.
constexpr const char* kWriterSettings =
    "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA locking_mode = EXCLUSIVE;"
    "PRAGMA cache_size = -4096;";

// The table that marks a store as one shard of a batch, and its state.
constexpr const char* kShardSchema = R"sql(
CREATE TABLE shard (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  state TEXT NOT NULL
);
INSERT INTO shard (id, state) VALUES (1, 'unsealed');
)sql";

// The row that sealing a top tree adds to a shard's store.
constexpr const char* kTopTreeSchema = R"sql(
CREATE TABLE top_tree (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  algorithm TEXT NOT NULL,
  batch_id TEXT NOT NULL,
  profile TEXT NOT NULL,
  leaf_count INTEGER NOT NULL,
  root BLOB NOT NULL,
  shard_index INTEGER NOT NULL,
  audit_path BLOB NOT NULL
);
)sql";

// Decides two things on writing: the version number in the header, and whether the store gets its
// batch pack row or the shard table.
enum class StoreKind : std::uint8_t { kSealedBatch, kUnsealedShard };

// Used both when a sealed batch is written and when a shard is sealed later. The id is fixed at 1,
// so a second pack in the same store fails on the primary key.
Status write_batch_pack_row(SqliteDatabase& database, std::string_view pack_canonical) {
  auto pack = database.prepare("INSERT INTO batch_pack (id, pack) VALUES (1, ?)");
  if (!pack) return fail(pack.error());
  if (auto bound = pack->bind_text(1, pack_canonical); !bound) return fail(bound.error());
  if (auto done = pack->step(); !done) return fail(done.error());
  return ok_status();
}

// The algorithm is written from the constant, as TreeHead has no field for it; the readers refuse
// a row that names another.
Status write_heads(SqliteDatabase& database, const ProofStoreContents& contents, StoreKind kind) {
  auto head = database.prepare(
      "INSERT INTO tree_head (id, algorithm, batch_id, profile, leaf_count, root) "
      "VALUES (1, ?, ?, ?, ?, ?)");
  if (!head) return fail(head.error());
  const TreeHead& tree_head = contents.tree_head;
  // The list makes all the bind calls, in order, before the loop looks at the first result. The
  // loop then returns the first failure, and the statement is stepped only if every bind worked.
  for (const Status& bound :
       {head->bind_text(1, kBatchTreeAlgorithm), head->bind_text(2, tree_head.batch_id),
        head->bind_text(3, tree_head.profile),
        head->bind_int64(4, static_cast<std::int64_t>(tree_head.leaf_count)),
        head->bind_blob(5, tree_head.root)}) {
    if (!bound) return fail(bound.error());
  }
  if (auto done = head->step(); !done) return fail(done.error());
  // A shard gets its 'unsealed' row and its batch_pack table stays empty, so the pack text in the
  // contents is not used for this kind.
  if (kind == StoreKind::kUnsealedShard) return database.execute(kShardSchema);
  return write_batch_pack_row(database, contents.batch_pack_canonical);
}

// files, salts and digests are parallel lists: entry i of each describes leaf i, so salts and
// digests must be at least as long as files. The position becomes the primary key, which gives
// rows in ascending order. A path that occurs twice breaks the UNIQUE rule and ends the writing.
Status write_members(SqliteDatabase& database, const ProofStoreContents& contents,
                     const std::function<void()>& on_member) {
  auto insert = database.prepare(
      "INSERT INTO member (leaf_index, path, salt, file_digest) VALUES (?, ?, ?, ?)");
  if (!insert) return fail(insert.error());
  for (std::size_t i = 0; i < contents.files.size(); ++i) {
    for (const Status& bound :
         {insert->bind_int64(1, static_cast<std::int64_t>(i)),
          insert->bind_text(2, contents.files[i].path), insert->bind_blob(3, contents.salts[i]),
          insert->bind_blob(4, contents.digests[i])}) {
      if (!bound) return fail(bound.error());
    }
    if (auto done = insert->step(); !done) return fail(done.error());
    // SQLite refuses new values for a statement that has been stepped and not reset, so without
    // this the second member would fail to bind.
    if (auto reset = insert->reset(); !reset) return fail(reset.error());
    // The callback may be empty. It runs once per inserted row and before the COMMIT, so it shows
    // progress and does not mean the row is stored for good.
    if (on_member) on_member();
  }
  return ok_status();
}

// Every level below the root, in rows of kProofStoreNodesPerChunk nodes.
Status write_nodes(SqliteDatabase& database, const MerkleTree& tree) {
  auto insert = database.prepare("INSERT INTO node (level, chunk, hashes) VALUES (?, ?, ?)");
  if (!insert) return fail(insert.error());
  // The top level is the root, which the tree_head row already holds. Adding 1 on the left, and
  // not subtracting on the right, keeps the unsigned comparison right even for a level count of 0.
  // A tree of one level writes no node rows.
  for (std::size_t level = 0; level + 1 < tree.level_count(); ++level) {
    const std::vector<Sha256Digest>& nodes = tree.level(level);
    // Each level is cut into rows counted from 0. If a row held 1000 nodes, a level of 2500 would
    // become chunks 0, 1 and 2 with 1000, 1000 and 500 nodes. read_audit_path uses the same
    // division, so a change here makes existing stores unreadable.
    for (std::size_t first = 0; first < nodes.size(); first += kProofStoreNodesPerChunk) {
      const std::size_t count =
          std::min<std::size_t>(kProofStoreNodesPerChunk, nodes.size() - first);
      // The digests lie next to each other in the vector, so one view covers the whole chunk as
      // bytes. It points into the tree and copies nothing.
      const ByteView hashes(nodes[first].data(), count * sizeof(Sha256Digest));
      for (const Status& bound :
           {insert->bind_int64(1, static_cast<std::int64_t>(level)),
            insert->bind_int64(2, static_cast<std::int64_t>(first / kProofStoreNodesPerChunk)),
            insert->bind_blob(3, hashes)}) {
        if (!bound) return fail(bound.error());
      }
      if (auto done = insert->step(); !done) return fail(done.error());
      if (auto reset = insert->reset(); !reset) return fail(reset.error());
    }
  }
  return ok_status();
}

Status fill_store(SqliteDatabase& database, const ProofStoreContents& contents,
                  const std::function<void()>& on_member, StoreKind kind) {
  // An unsealed shard has its own number, so the header alone stops it from being read as a
  // finished store.
  const std::int32_t version =
      kind == StoreKind::kUnsealedShard ? kShardStoreVersion : kProofStoreVersion;
  const std::string header = "PRAGMA application_id = " + std::to_string(kProofStoreApplicationId) +
                             "; PRAGMA user_version = " + std::to_string(version) + ";";
  // The order matters: SQLite does not change the journal mode or the synchronous setting inside a
  // transaction, so the settings come before BEGIN. The tables and rows that follow share one
  // transaction, since otherwise each insert would be one of its own.
  for (const std::string& sql :
       {std::string(kWriterSettings), header, std::string("BEGIN"), std::string(kSchema)}) {
    if (auto done = database.execute(sql); !done) return fail(done.error());
  }
  if (auto written = write_heads(database, contents, kind); !written) {
    return fail(written.error());
  }
  if (auto written = write_members(database, contents, on_member); !written) {
    return fail(written.error());
  }
  if (auto written = write_nodes(database, contents.tree); !written) return fail(written.error());
  // Reached only when every row is in. A failure before this returns with the transaction open,
  // and write_store_of_kind then does not hand the file out.
  if (auto done = database.execute("COMMIT"); !done) return fail(done.error());
  return ok_status();
}

// --- Reading ---------------------------------------------------------------------------------

Failure<MemberFailure> unreadable(std::string reason) {
  return fail(MemberFailure{MemberCode::kStoreUnreadable, std::move(reason)});
}

Failure<MemberFailure> invalid(std::string reason) {
  return fail(MemberFailure{MemberCode::kStoreInvalid, std::move(reason)});
}

// A store that SQLite could not read is unreadable; one that it read but that is not what this
// version writes is invalid.
using StoreRead = Result<Unit, MemberFailure>;

// Accepts a blob of exactly 32 bytes and nothing that SQLite would convert into one. The bytes are
// copied because the column's memory is good only until the statement is stepped or reset. Salts
// are read through it as well, having the same length.
std::optional<Sha256Digest> digest_of_blob(const SqliteStatement& row, int column) {
  if (row.column_type(column) != SqliteType::kBlob) return std::nullopt;
  const ByteView bytes = row.column_blob(column);
  if (bytes.size() != sizeof(Sha256Digest)) return std::nullopt;
  Sha256Digest digest{};
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

// The statement's one row: a missing row or a second one is the store's fault.
StoreRead step_to_only_row(SqliteStatement& statement, const std::string& what) {
  // Leaves the statement on its row for the caller to read. Only the missing row is found here;
  // the caller has to follow up with check_no_second_row.
  auto row = statement.step();
  if (!row) return unreadable("cannot read " + what + ": " + row.error());
  if (!*row) return invalid("the store has no " + what);
  return Unit{};
}

// Steps the statement on, which ends the life of the current row's texts and blobs, so callers
// copy what they need before calling it.
StoreRead check_no_second_row(SqliteStatement& statement, const std::string& what) {
  auto row = statement.step();
  if (!row) return unreadable("cannot read " + what + ": " + row.error());
  if (*row) return invalid("the store has more than one " + what);
  return Unit{};
}

// A header field that was never set reads as 0, so an ordinary SQLite file gets through here and
// is refused by its application_id.
Result<std::int64_t, MemberFailure> pragma_value(SqliteDatabase& database, const char* sql) {
  auto statement = database.prepare(sql);
  if (!statement) return unreadable("cannot read the store: " + statement.error());
  if (auto row = step_to_only_row(*statement, "the store's header"); !row) return fail(row.error());
  return statement->column_int64(0);
}

// The flag says which state the caller needs: true for taking proofs out, false for sealing a
// shard. The version is returned because a sealed store has two layouts and
// member_proof_from_store has to choose between them.
Result<std::int64_t, MemberFailure> check_header(SqliteDatabase& database, bool sealed) {
  const auto application_id = pragma_value(database, "PRAGMA application_id");
  if (!application_id) return fail(application_id.error());
  if (*application_id != kProofStoreApplicationId) {
    return invalid("not a proof store (application_id " + std::to_string(*application_id) + ")");
  }
  const auto version = pragma_value(database, "PRAGMA user_version");
  if (!version) return fail(version.error());
  // The versions that are known but in the wrong state are handled before the general test, so
  // that the message says what kind of store it is and not just a number.
  if (sealed && *version == kShardStoreVersion) {
    return invalid("the store of a shard that no batch has sealed yet (--tree-only)");
  }
  if (!sealed && (*version == kProofStoreVersion || *version == kSealedShardStoreVersion)) {
    return invalid(*version == kProofStoreVersion
                       ? "the store of a sealed batch, not of a shard"
                       : "the store of a shard that a batch has sealed already");
  }
  // A sealed store may be a whole batch or a sealed shard; an unsealed one can only be a shard.
  const bool known = sealed
                         ? (*version == kProofStoreVersion || *version == kSealedShardStoreVersion)
                         : *version == kShardStoreVersion;
  if (!known) {
    return invalid("proof store version " + std::to_string(*version) + ", expected " +
                   std::to_string(sealed ? kProofStoreVersion : kShardStoreVersion));
  }
  return *version;
}

// The shard row of a shard's store, in the state `state`.
StoreRead check_shard_state(SqliteDatabase& database, std::string_view state) {
  // The state is kept twice, here and in user_version, and both are changed in one transaction.
  // Callers check the header first and then this row, so a store in which the two disagree is
  // refused.
  auto statement = database.prepare("SELECT state FROM shard");
  if (!statement) return invalid("cannot read the shard row: " + statement.error());
  if (auto row = step_to_only_row(*statement, "shard row"); !row) return fail(row.error());
  // The type is compared first, because SQLite would turn a number or a blob into text when asked
  // for one.
  if (statement->column_type(0) != SqliteType::kText || statement->column_text(0) != state) {
    return invalid("the shard row must say " + std::string(state));
  }
  if (auto second = check_no_second_row(*statement, "shard row"); !second) {
    return fail(second.error());
  }
  return Unit{};
}

// The top tree row of a sealed shard's store: the top tree's head and the shard's place in it.
Result<ReadShardLevel, MemberFailure> read_top_tree_row(SqliteDatabase& database) {
  auto statement = database.prepare(
      "SELECT algorithm, batch_id, profile, leaf_count, root, shard_index, audit_path "
      "FROM top_tree");
  if (!statement) return invalid("cannot read the top tree: " + statement.error());
  if (auto row = step_to_only_row(*statement, "top tree"); !row) return fail(row.error());
  const SqliteStatement& row = *statement;
  for (const int text_column : {0, 1, 2}) {
    if (row.column_type(text_column) != SqliteType::kText) {
      return invalid("the top tree's algorithm, batch_id and profile must be texts");
    }
  }
  // The top tree's algorithm differs from the one in the tree_head row, so the row of one level
  // cannot stand in for the other.
  if (row.column_text(0) != kShardedTreeAlgorithm) {
    return invalid("the top tree's algorithm must be " + std::string(kShardedTreeAlgorithm));
  }
  ReadShardLevel level;
  const std::int64_t leaf_count = row.column_int64(3);
  const std::int64_t shard_index = row.column_int64(5);
  const auto root = digest_of_blob(row, 4);
  const ByteView path = row.column_blob(6);
  // The smallest valid row has leaf_count 1, shard_index 0 and an empty path. A path is a whole
  // number of 32-byte hashes and at most 64 of them, that is 2048 bytes, the same limit
  // digest_list sets for proofs. The signed comparisons come before the casts to unsigned below.
  if (row.column_type(3) != SqliteType::kInteger || row.column_type(5) != SqliteType::kInteger ||
      row.column_type(6) != SqliteType::kBlob || leaf_count < 1 || shard_index < 0 ||
      shard_index >= leaf_count || !root || path.size() % sizeof(Sha256Digest) != 0 ||
      path.size() > 64 * sizeof(Sha256Digest)) {
    return invalid(
        "the top tree needs a leaf_count above 0, a shard_index in it, a root of 32 bytes and an "
        "audit_path of whole hashes");
  }
  level.top_tree_head = TreeHead{std::string(row.column_text(1)), std::string(row.column_text(2)),
                                 static_cast<std::uint64_t>(leaf_count), *root};
  level.place.shard_index = static_cast<std::uint64_t>(shard_index);
  // Takes the blob apart in steps of 32 bytes, in the order PendingShardSeal::begin joined them:
  // 96 bytes give three nodes, from offsets 0, 32 and 64.
  for (std::size_t offset = 0; offset < path.size(); offset += sizeof(Sha256Digest)) {
    Sha256Digest node{};
    std::copy_n(path.begin() + static_cast<std::ptrdiff_t>(offset), node.size(), node.begin());
    level.place.shard_audit_path.push_back(node);
  }
  // Done last, as the view of the path must not be used once the statement has moved on.
  if (auto second = check_no_second_row(*statement, "top tree"); !second) {
    return fail(second.error());
  }
  return level;
}

// Reads the store's own tree, which for a shard is the shard's tree and not the top tree. Sealing
// a shard and taking a proof both go through it.
Result<TreeHead, MemberFailure> read_tree_head_row(SqliteDatabase& database) {
  auto statement =
      database.prepare("SELECT algorithm, batch_id, profile, leaf_count, root FROM tree_head");
  if (!statement) return invalid("cannot read the tree head: " + statement.error());
  if (auto row = step_to_only_row(*statement, "tree head"); !row) return fail(row.error());
  const SqliteStatement& row = *statement;
  for (const int text_column : {0, 1, 2}) {
    if (row.column_type(text_column) != SqliteType::kText) {
      return invalid("the tree head's algorithm, batch_id and profile must be texts");
    }
  }
  if (row.column_text(0) != kBatchTreeAlgorithm) {
    return invalid("the tree head's algorithm must be " + std::string(kBatchTreeAlgorithm));
  }
  TreeHead head;
  head.batch_id = std::string(row.column_text(1));
  head.profile = std::string(row.column_text(2));
  const std::int64_t leaf_count = row.column_int64(3);
  const auto root = digest_of_blob(row, 4);
  // Tested while still signed: a negative count cast to unsigned would become a huge tree in which
  // nearly every index looks valid.
  if (row.column_type(3) != SqliteType::kInteger || leaf_count < 1 || !root) {
    return invalid("the tree head needs a leaf_count above 0 and a root of 32 bytes");
  }
  head.leaf_count = static_cast<std::uint64_t>(leaf_count);
  head.root = *root;
  if (auto second = check_no_second_row(*statement, "tree head"); !second) {
    return fail(second.error());
  }
  return head;
}

// The batch pack as proofs embed it: its canonical JSON.
Result<std::string, MemberFailure> read_batch_pack_row(SqliteDatabase& database) {
  auto statement = database.prepare("SELECT pack FROM batch_pack");
  if (!statement) return invalid("cannot read the batch pack: " + statement.error());
  if (auto row = step_to_only_row(*statement, "batch pack"); !row) return fail(row.error());
  if (statement->column_type(0) != SqliteType::kText) {
    return invalid("the batch pack must be a text");
  }
  JsonReadOptions limits;
  // The same base limit read_proof builds on, so a pack accepted here also fits the limits when
  // the proof is read back.
  limits.max_values = kMaxPackJsonValues;
  auto pack = parse_json(statement->column_text(0), limits);
  if (!pack) return invalid("the batch pack is not JSON: " + pack.error());
  if (!pack->is_object()) return invalid("the batch pack must be a JSON object");
  // Rendered again and not taken over as stored, because proof_text inserts the pack without
  // looking at it and needs it canonical.
  std::string canonical = canonical_json(*pack);
  if (auto second = check_no_second_row(*statement, "batch pack"); !second) {
    return fail(second.error());
  }
  return ok(std::move(canonical));
}

// The member's row, without its audit path.
Result<MemberProof, MemberFailure> read_member_row(SqliteDatabase& database,
                                                   const std::string& path, const TreeHead& head) {
  // The path is compared byte for byte and has to be tidied by the caller. The head is needed to
  // bound the leaf index.
  auto statement =
      database.prepare("SELECT leaf_index, salt, file_digest FROM member WHERE path = ?");
  if (!statement) return invalid("cannot read the members: " + statement.error());
  if (auto bound = statement->bind_text(1, path); !bound) return invalid(bound.error());
  auto row = statement->step();
  if (!row) return unreadable("cannot read the members: " + row.error());
  // No row is an answer about the question and not a fault of the store, so it has its own code
  // and step_to_only_row is not used here.
  if (!*row) {
    return fail(
        MemberFailure{MemberCode::kNotInStore, "the store has no member " + json_quote(path)});
  }
  const std::int64_t leaf_index = statement->column_int64(0);
  const auto salt = digest_of_blob(*statement, 1);
  const auto file_digest = digest_of_blob(*statement, 2);
  // read_audit_path counts on an index inside the tree: it takes a sibling beyond a level's end to
  // mean that a node is carried up, which an index outside the tree would make meaningless.
  if (statement->column_type(0) != SqliteType::kInteger || leaf_index < 0 ||
      static_cast<std::uint64_t>(leaf_index) >= head.leaf_count || !salt || !file_digest) {
    return invalid("the member " + json_quote(path) +
                   " needs a leaf_index in the tree, a salt and a file_digest of 32 bytes");
  }
  MemberProof member;
  member.path = path;
  member.leaf_index = static_cast<std::uint64_t>(leaf_index);
  member.file_digest = *file_digest;
  std::copy(salt->begin(), salt->end(), member.salt.begin());
  // Stores written here declare the path UNIQUE, but the opened file brings its own schema, so the
  // rule is checked and not assumed.
  if (auto second = check_no_second_row(*statement, "member " + json_quote(path)); !second) {
    return fail(second.error());
  }
  return member;
}

// The sibling of each level's ancestor of the leaf, lowest first, from the stored nodes.
Result<std::vector<Sha256Digest>, MemberFailure> read_audit_path(SqliteDatabase& database,
                                                                 std::uint64_t leaf_index,
                                                                 std::uint64_t leaf_count) {
  // For 5 leaves the levels have 5, 3, 2 and 1 nodes. Leaf 2 takes node 3 of level 0, node 0 of
  // level 1 and node 1 of level 2. Leaf 4 has no sibling on levels 0 and 1 and takes just node 0
  // of level 2.
  auto statement = database.prepare("SELECT hashes FROM node WHERE level = ? AND chunk = ?");
  if (!statement) return invalid("cannot read the tree's nodes: " + statement.error());
  std::vector<Sha256Digest> path;
  // Stops at the level of one node, the root, which has no sibling and no row in the node table. A
  // single leaf therefore has an empty path.
  for (std::size_t level = 0; level_size(leaf_count, level) > 1; ++level) {
    const std::uint64_t size = level_size(leaf_count, level);
    // Shifting by the level gives the position of the leaf's ancestor there, and flipping the
    // lowest bit gives the other node of its pair: 6 and 7 are each other's siblings.
    const std::uint64_t sibling = (leaf_index >> level) ^ 1u;
    if (sibling >= size) continue;  // the ancestor is carried up: no sibling on this level
    // The reverse of the split in write_nodes. All chunks of a level are full except perhaps the
    // last, so the expected length follows from the level's size: with 1000 nodes to a row, chunk
    // 2 of 2500 nodes must hold 500.
    const std::uint64_t chunk = sibling / kProofStoreNodesPerChunk;
    const std::uint64_t in_chunk =
        std::min(kProofStoreNodesPerChunk, size - chunk * kProofStoreNodesPerChunk);
    const std::string what =
        "node chunk " + std::to_string(chunk) + " of level " + std::to_string(level);
    for (const Status& bound : {statement->bind_int64(1, static_cast<std::int64_t>(level)),
                                statement->bind_int64(2, static_cast<std::int64_t>(chunk))}) {
      if (!bound) return invalid(bound.error());
    }
    if (auto row = step_to_only_row(*statement, what); !row) return fail(row.error());
    const ByteView hashes = statement->column_blob(0);
    // The whole row's length is checked, not just that it reaches the wanted node. It also
    // guarantees that the copy below stays within the blob, as the sibling lies inside the level.
    if (statement->column_type(0) != SqliteType::kBlob ||
        hashes.size() != in_chunk * sizeof(Sha256Digest)) {
      return invalid("the " + what + " must hold " + std::to_string(in_chunk) + " hashes");
    }
    Sha256Digest node{};
    // The position inside the chunk, in bytes: node 2 of a chunk starts at byte 64.
    const std::size_t offset = (sibling % kProofStoreNodesPerChunk) * sizeof(Sha256Digest);
    std::copy_n(hashes.begin() + static_cast<std::ptrdiff_t>(offset), node.size(), node.begin());
    path.push_back(node);
    if (auto second = check_no_second_row(*statement, what); !second) return fail(second.error());
    // One statement serves all levels, and it has to be reset before the next level's numbers can
    // be bound.
    if (auto reset = statement->reset(); !reset) return invalid(reset.error());
  }
  return path;
}

// Opens the store read-only; a path that is not a regular file is refused unopened, so that a FIFO
// cannot hang the run.
Result<SqliteDatabase, MemberFailure> open_store(const std::filesystem::path& store) {
  struct stat status {};
  // stat follows symbolic links, so a link to a regular file is accepted. A directory is told
  // apart next to give the system's usual error text.
  if (::stat(store.c_str(), &status) != 0) return unreadable(os_error_text(errno));
  if (S_ISDIR(status.st_mode)) return unreadable(os_error_text(EISDIR));
  if (!S_ISREG(status.st_mode)) return unreadable(kNotRegularFile);
  auto database = SqliteDatabase::open(store, SqliteOpenMode::kReadOnly);
  if (!database) return unreadable(database.error());
  // Nothing that the file's schema names may run functions with side effects.
  if (auto set = database->execute("PRAGMA trusted_schema = OFF"); !set) {
    return unreadable(set.error());
  }
  return std::move(database.value());
}

// The staged file is declared before the database, so on an early return the database object is
// destroyed first and does not outlive the file it has open.
Result<StagedFile> write_store_of_kind(const std::filesystem::path& path,
                                       const ProofStoreContents& contents,
                                       const std::function<void()>& on_member, StoreKind kind) {
  auto staged = StagedFile::create_beside(path);
  if (!staged) return fail(staged.error());
  auto database = SqliteDatabase::open(staged->path(), SqliteOpenMode::kReadWrite);
  if (!database) return fail(database.error());
  if (auto filled = fill_store(*database, contents, on_member, kind); !filled) {
    return fail(filled.error());
  }
  // Closed before the file is handed over, so that SQLite is done with it when the caller
  // publishes it, and an error on closing still counts as a failed write.
  if (auto closed = database->close(); !closed) return fail(closed.error());
  return std::move(staged.value());
}

}  // namespace

Result<StagedFile> write_proof_store(const std::filesystem::path& path,
                                     const ProofStoreContents& contents,
                                     const std::function<void()>& on_member) {
  return write_store_of_kind(path, contents, on_member, StoreKind::kSealedBatch);
}

// The store has its members and its tree but no pack, so no proof can be taken from it until
// PendingShardSeal has completed it.
Result<StagedFile> write_shard_store(const std::filesystem::path& path,
                                     const ProofStoreContents& contents,
                                     const std::function<void()>& on_member) {
  return write_store_of_kind(path, contents, on_member, StoreKind::kUnsealedShard);
}

// Reads without locking the store for the time after, so the answer can be out of date when
// sealing starts; PendingShardSeal::begin repeats the header check for that reason. The failure
// code is dropped and only the reason is kept, behind the store's name.
Result<TreeHead> read_unsealed_shard_head(const std::filesystem::path& store) {
  const auto refused = [&store](const MemberFailure& failure) {
    return fail("cannot seal shard store " + store.string() + ": " + failure.reason);
  };
  auto database = open_store(store);
  if (!database) return refused(database.error());
  if (auto version = check_header(*database, false); !version) return refused(version.error());
  // Comes after the header check, whose message is the clearer one for a store that is not a shard
  // or is sealed already.
  if (auto state = check_shard_state(*database, "unsealed"); !state) return refused(state.error());
  auto head = read_tree_head_row(*database);
  if (!head) return refused(head.error());
  return std::move(head.value());
}

// Does all the writing of a seal but leaves the transaction open in the object it returns. Other
// readers see the shard as unsealed until commit() is called, and a failure on the way returns
// without having committed anything.
Result<PendingShardSeal> PendingShardSeal::begin(const std::filesystem::path& store,
                                                 const TopTreeRecord& record) {
  const std::string name = "cannot seal shard store " + store.string() + ": ";
  auto database = SqliteDatabase::open(store, SqliteOpenMode::kReadWrite);
  if (!database) return fail(name + database.error());
  // IMMEDIATE takes the write lock at once and not at the first write, so no other run can seal
  // the shard between the check below and the inserts.
  if (auto begun = database->execute("BEGIN IMMEDIATE"); !begun) return fail(name + begun.error());
  // Checked again under the write lock: another run may have sealed it since it was read.
  if (auto version = check_header(*database, false); !version) {
    return fail(name + version.error().reason);
  }
  // Joins the path's hashes without separators or a count; read_top_tree_row gets the number of
  // nodes from the blob's length.
  const Bytes path = [&record] {
    Bytes bytes;
    for (const Sha256Digest& node : record.shard_audit_path) {
      bytes.insert(bytes.end(), node.begin(), node.end());
    }
    return bytes;
  }();
  // Creating a table is part of the transaction in SQLite, so the table goes away with the rest if
  // the seal is not committed. A table left in the store would make this fail.
  if (auto created = database->execute(kTopTreeSchema); !created) {
    return fail(name + created.error());
  }
  auto insert = database->prepare(
      "INSERT INTO top_tree (id, algorithm, batch_id, profile, leaf_count, root, shard_index, "
      "audit_path) VALUES (1, ?, ?, ?, ?, ?, ?, ?)");
  if (!insert) return fail(name + insert.error());
  const TreeHead& top = record.top_tree_head;
  for (const Status& bound : {insert->bind_text(1, kShardedTreeAlgorithm),
                              insert->bind_text(2, top.batch_id), insert->bind_text(3, top.profile),
                              insert->bind_int64(4, static_cast<std::int64_t>(top.leaf_count)),
                              insert->bind_blob(5, top.root),
                              insert->bind_int64(6, static_cast<std::int64_t>(record.shard_index)),
                              insert->bind_blob(7, path)}) {
    if (!bound) return fail(name + bound.error());
  }
  if (auto done = insert->step(); !done) return fail(name + done.error());
  if (auto written = write_batch_pack_row(*database, record.batch_pack_canonical); !written) {
    return fail(name + written.error());
  }
  // The state row and the header's version change together with the new rows. SQLite keeps
  // user_version in the database file under the same transaction, so a reader finds either the
  // unsealed shard or the whole seal.
  const std::string sealed = "UPDATE shard SET state = 'sealed'; PRAGMA user_version = " +
                             std::to_string(kSealedShardStoreVersion) + ";";
  if (auto done = database->execute(sealed); !done) return fail(name + done.error());
  return PendingShardSeal(std::move(database.value()));
}

// The database is closed only after a successful COMMIT. Once this returns success, only
// undo_shard_seal takes the seal back.
Status PendingShardSeal::commit() {
  if (auto done = database_.execute("COMMIT"); !done) return fail(done.error());
  return database_.close();
}

// Takes back each change begin() made, in one transaction. The top_tree table is dropped because
// begin() creates it anew, while batch_pack is only emptied because it was made with the store. A
// store without a top_tree table makes the DROP fail, so this is for shards whose seal was
// committed.
Status undo_shard_seal(const std::filesystem::path& store) {
  auto database = SqliteDatabase::open(store, SqliteOpenMode::kReadWrite);
  if (!database) return fail(database.error());
  const std::string undo =
      "BEGIN IMMEDIATE; DROP TABLE top_tree; DELETE FROM batch_pack; "
      "UPDATE shard SET state = 'unsealed'; PRAGMA user_version = " +
      std::to_string(kShardStoreVersion) + "; COMMIT;";
  if (auto done = database->execute(undo); !done) return fail(done.error());
  return database->close();
}

// Each step needs the one before: the version selects the layout, the head's leaf_count bounds the
// member's index, and that index selects the nodes. The first failure is returned with its code.
Result<std::string, MemberFailure> member_proof_from_store(const std::filesystem::path& store,
                                                           std::string_view member_path,
                                                           std::string_view trusted_issuer_key) {
  auto database = open_store(store);
  if (!database) return fail(database.error());
  const auto version = check_header(*database, true);
  if (!version) return fail(version.error());
  const auto head = read_tree_head_row(*database);
  if (!head) return fail(head.error());
  const auto pack = read_batch_pack_row(*database);
  if (!pack) return fail(pack.error());
  // Looked up in tidy_path's form, which is also the form read_member demands of a path in a
  // proof.
  auto member = read_member_row(*database, tidy_path(member_path), *head);
  if (!member) return fail(member.error());
  auto audit_path = read_audit_path(*database, member->leaf_index, head->leaf_count);
  if (!audit_path) return fail(audit_path.error());
  member->audit_path = std::move(audit_path.value());

  std::string text;
  // For a sealed shard the proof has two levels: the member up to the shard's root from this
  // store's nodes, and the shard up to the top tree from the top_tree row.
  if (*version == kSealedShardStoreVersion) {
    if (auto state = check_shard_state(*database, "sealed"); !state) return fail(state.error());
    const auto level = read_top_tree_row(*database);
    if (!level) return fail(level.error());
    // The head texts are built anew from the columns, in canonical form, because the text is put
    // together without parsing its parts.
    text = shard_proof_text(*member, level->place, *pack, canonical_json(tree_head_json(*head)),
                            canonical_json(top_tree_head_json(level->top_tree_head)));
  } else {
    text = proof_text(*member, *pack, canonical_json(tree_head_json(*head)));
  }
  // The finished text is checked as a whole, since the reads above test form and ranges but do not
  // compute whether the nodes lead to the root. An empty result means the check passed; otherwise
  // the failure is returned and the text is not.
  if (auto failure = check_proof_without_content(text, trusted_issuer_key)) {
    return fail(std::move(*failure));
  }
  return ok(std::move(text));
}

}  // namespace qeb
