// --seal-batch --proof-store, --member-proof and --verify-member --store through the built program
// without a time-stamp: proofs made from a store are the proof files of a proof directory byte for
// byte, and a store that is altered, truncated, swapped or no store at all never gives a proof or
// a verified member.
#include <gtest/gtest.h>

#include "base/hex.hpp"
#include "batch/proof.hpp"
#include "e2e/batch_support.hpp"

namespace qeb::e2e {
namespace {

using testing::read_file;
using testing::write_file;

class ProofStore : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0); }

  ProcessResult run(const std::vector<std::string>& arguments, ProcessOptions options = {}) {
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments, std::move(options));
  }

  // --seal-batch <id> prof files --key key.json --no-tsa <more...>
  ProcessResult seal(const std::string& id, const std::vector<std::string>& more,
                     const std::filesystem::path& in = {}) {
    std::vector<std::string> arguments = {"--seal-batch", id,         "prof",    "files",
                                          "--key",        "key.json", "--no-tsa"};
    arguments.insert(arguments.end(), more.begin(), more.end());
    return run_in(in.empty() ? dir_.path() : in, QEB_TEST_PROGRAM, arguments);
  }

  // Runs the program in `in` with the salts drawn from a fixed stream and the clock stopped at
  // 2030-01-01T00:00:00Z: two such runs over the same files seal the same batch pack.
  ProcessResult run_fixed(const std::filesystem::path& in,
                          const std::vector<std::string>& arguments) {
    ProcessOptions options;
    options.environment["LD_PRELOAD"] = QEB_TEST_FIXED_RANDOM_PRELOAD;
    options.environment["TZ"] = "UTC";  // faketime reads its time in the local zone
    std::string asan_options = "verify_asan_link_order=0";  // the preloaded library comes first
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan_options += std::string(":") + given;
    options.environment["ASAN_OPTIONS"] = asan_options;
    // -f: libfaketime's own form, whose absolute time stands still (without it the clock starts
    // there and runs, and two runs may fall on two seconds).
    std::vector<std::string> whole = {"-f", "2030-01-01 00:00:00", QEB_TEST_PROGRAM};
    whole.insert(whole.end(), arguments.begin(), arguments.end());
    return run_in(in, "faketime", whole, std::move(options));
  }

  std::string public_key() {
    const ProcessResult key = run({"--public-key", "key.json"});
    EXPECT_EQ(key.exit_status, 0);
    return lines(key.standard_output).at(0);
  }

  // Runs `sql` on the store with Python's sqlite3 module.
  void alter(const std::string& store, const std::string& sql) {
    static const std::string kScript =
        "import sqlite3, sys\n"
        "c = sqlite3.connect(sys.argv[1])\n"
        "c.executescript(sys.argv[2])\n"
        "c.commit()\n";
    const ProcessResult altered =
        testing::run_process({QEB_TEST_SYSTEM_PYTHON, "-c", kScript, (dir_ / store).string(), sql});
    ASSERT_EQ(altered.exit_status, 0) << altered.standard_error;
  }

  TempDir dir_;
};

// tests/batch/check_proof_store.py with `arguments` (the store first), run in `directory`.
ProcessResult python_store_check(const std::filesystem::path& directory,
                                 const std::vector<std::string>& arguments) {
  std::vector<std::string> command = {
      QEB_TEST_SYSTEM_PYTHON,
      std::string(QEB_TEST_SOURCE_DIR) + "/tests/batch/check_proof_store.py"};
  command.insert(command.end(), arguments.begin(), arguments.end());
  ProcessOptions options;
  options.working_directory = directory;
  return testing::run_process(command, options);
}

// The first lines of a failure report with `code`.
std::string failure_with(const std::string& code) {
  return "VERIFICATION FAILED\nCode: " + code + "\n";
}

TEST_F(ProofStore, SealsIntoOneStoreAndReportsIt) {
  make_batch_files(dir_.path(), "files", 5);
  const ProcessResult sealed = seal("s/1", {"--proof-store", "s.store"});
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  EXPECT_EQ(sealed.standard_error, "");
  const std::vector<std::string> out = lines(sealed.standard_output);
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[3], "files:       5");
  EXPECT_EQ(out[9], "PROOF STORE WRITTEN: s.store");
  EXPECT_EQ(out[10], "TREE WRITTEN: s_1_v5_tree.json");
  EXPECT_EQ(out[11], "PACK CREATED: s_1_v5_pack.json");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "s_1_proofs"));
  // No journal or temporary file is left beside the store.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"files", "key.json", "s.store", "s_1_v5_pack.json",
                                             "s_1_v5_tree.json"}));
  // The batch as a whole verifies as any batch does.
  const ProcessResult whole =
      run({"--verify", "s_1_v5_pack.json", "--content", "s_1_v5_tree.json"});
  EXPECT_EQ(whole.exit_status, 0) << whole.standard_error;
}

// The proofs from a store are the directory's proof files, byte for byte, for trees of every shape
// up to a thousand leaves (a full tree, carried nodes on one and on several levels).
TEST_F(ProofStore, GivesTheProofsOfAProofDirectoryByteForByte) {
  for (const std::size_t n : {1u, 2u, 3u, 7u, 1000u}) {
    SCOPED_TRACE("files: " + std::to_string(n));
    const std::filesystem::path directory_run = dir_ / ("dir" + std::to_string(n));
    const std::filesystem::path store_run = dir_ / ("store" + std::to_string(n));
    std::vector<std::string> paths;
    for (const auto& run_dir : {directory_run, store_run}) {
      std::filesystem::create_directories(run_dir);
      paths = make_batch_files(run_dir, "files", n);
      std::filesystem::copy_file(dir_ / "key.json", run_dir / "key.json");
    }
    const std::vector<std::string> common = {"--seal-batch", "b",        "prof",    "files",
                                             "--key",        "key.json", "--no-tsa"};
    std::vector<std::string> with_directory = common;
    with_directory.insert(with_directory.end(), {"--proof-dir", "proofs"});
    std::vector<std::string> with_store = common;
    with_store.insert(with_store.end(), {"--proof-store", "b.store"});
    const ProcessResult by_directory = run_fixed(directory_run, with_directory);
    ASSERT_EQ(by_directory.exit_status, 0) << by_directory.standard_error;
    const ProcessResult by_store = run_fixed(store_run, with_store);
    ASSERT_EQ(by_store.exit_status, 0) << by_store.standard_error;
    ASSERT_EQ(read_file(store_run / "b_v5_pack.json"), read_file(directory_run / "b_v5_pack.json"));
    ASSERT_EQ(read_file(store_run / "b_v5_tree.json"), read_file(directory_run / "b_v5_tree.json"));

    const nlohmann::json checked = batch_check(directory_run, "b", "proofs");
    ASSERT_EQ(checked.value("paths", nlohmann::json::array()).size(), n);
    // Python reads the store alone: every leaf, node and audit path, and each file's digest.
    const ProcessResult python = python_store_check(store_run, {"b.store", "."});
    ASSERT_EQ(python.exit_status, 0) << python.standard_error;
    const auto read_back = nlohmann::json::parse(python.standard_output);
    EXPECT_EQ(read_back["paths"], checked["paths"]);
    EXPECT_EQ(read_back["root"], read_json(directory_run / "b_v5_tree.json")["root"]);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string path = checked["paths"][i];
      const std::string expected =
          read_file(directory_run / "proofs" / checked["proofs"][i].get<std::string>());
      const ProcessResult made =
          run_in(store_run, QEB_TEST_PROGRAM, {"--member-proof", "b.store", path});
      ASSERT_EQ(made.exit_status, 0) << path << ": " << made.standard_error;
      ASSERT_EQ(made.standard_output, expected) << path;
      EXPECT_EQ(made.standard_error, "");
      // Python makes the same proof from the store, for the leaves at the edges of subtrees.
      if (n <= 7 || i == 0 || i == 511 || i == 512 || i + 1 == n) {
        const ProcessResult by_python = python_store_check(store_run, {"--proof", "b.store", path});
        ASSERT_EQ(by_python.exit_status, 0) << by_python.standard_error;
        EXPECT_EQ(by_python.standard_output, expected) << path;
      }
    }
    // --out writes the same bytes to a new file.
    const ProcessResult written = run_in(store_run, QEB_TEST_PROGRAM,
                                         {"--member-proof", "b.store", paths.back(), "--out", "p"});
    ASSERT_EQ(written.exit_status, 0) << written.standard_error;
    EXPECT_EQ(written.standard_output, "PROOF WRITTEN: p\n");
    EXPECT_EQ(read_file(store_run / "p"),
              read_file(directory_run / "proofs" / checked["proofs"][n - 1].get<std::string>()));
  }
}

TEST_F(ProofStore, VerifiesAMemberFromTheStore) {
  const std::vector<std::string> paths = make_batch_files(dir_.path(), "files", 7);
  ASSERT_EQ(seal("v", {"--proof-store", "v.store"}).exit_status, 0);
  const std::string key = public_key();
  for (const std::string& path : paths) {
    const ProcessResult verified = run({"--verify-member", "--store", "v.store", "--path", path,
                                        "--content", path, "--trusted-key", key});
    ASSERT_EQ(verified.exit_status, 0) << verified.standard_error;
    EXPECT_EQ(first_lines(verified.standard_output, 2),
              (std::vector<std::string>{"MEMBER VERIFIED", "path:            " + path}));
  }
  // The same proof, written out and checked from its file, gives the same report.
  ASSERT_EQ(run({"--member-proof", "v.store", paths[3], "--out", "m.proof.json"}).exit_status, 0);
  const ProcessResult from_file =
      run({"--verify-member", "m.proof.json", "--content", paths[3], "--trusted-key", key});
  const ProcessResult from_store = run({"--verify-member", "--store", "v.store", "--path", paths[3],
                                        "--content", paths[3], "--trusted-key", key});
  EXPECT_EQ(from_store.standard_output, from_file.standard_output);
  // Another file's bytes are not the member.
  const ProcessResult other =
      run({"--verify-member", "--store", "v.store", "--path", paths[3], "--content", paths[4]});
  EXPECT_EQ(other.exit_status, 1);
  EXPECT_TRUE(other.standard_error.starts_with(failure_with("MEMBER_CONTENT_MISMATCH")))
      << other.standard_error;
  // A path is looked up as the batch records it.
  const ProcessResult untidy = run({"--verify-member", "--store", "v.store", "--path",
                                    "./" + paths[0], "--content", paths[0], "--json"});
  EXPECT_EQ(untidy.exit_status, 0) << untidy.standard_output;
}

// The batch pack is one row: a change outside its root (its "tsa" member, where refreshed
// validation material or a renewed time-stamp go) is one update, and every proof made afterwards
// carries it and still verifies.
TEST_F(ProofStore, OneUpdateOfThePackServesEveryMember) {
  const std::vector<std::string> paths = make_batch_files(dir_.path(), "files", 5);
  ASSERT_EQ(seal("r", {"--proof-store", "r.store"}).exit_status, 0);
  alter("r.store",
        "UPDATE batch_pack SET pack = replace(pack, '\"tsa\":{\"present\":false}', "
        "'\"tsa\":{\"error\":\"refreshed\",\"present\":false}')");
  const std::string key = public_key();
  for (const std::string& path : paths) {
    const ProcessResult made = run({"--member-proof", "r.store", path});
    ASSERT_EQ(made.exit_status, 0) << made.standard_error;
    EXPECT_NE(made.standard_output.find(R"("tsa":{"error":"refreshed","present":false})"),
              std::string::npos);
    const ProcessResult verified = run({"--verify-member", "--store", "r.store", "--path", path,
                                        "--content", path, "--trusted-key", key});
    EXPECT_EQ(verified.exit_status, 0) << verified.standard_error;
  }
}

TEST_F(ProofStore, PathNotInTheStoreIsAMemberFailureAndWritesNothing) {
  make_batch_files(dir_.path(), "files", 3);
  ASSERT_EQ(seal("n", {"--proof-store", "n.store"}).exit_status, 0);
  const ProcessResult made = run({"--member-proof", "n.store", "files/none", "--out", "p"});
  EXPECT_EQ(made.exit_status, 1);
  EXPECT_EQ(made.standard_output, "");
  EXPECT_EQ(made.standard_error, failure_with("MEMBER_NOT_IN_STORE") +
                                     "Reason: the store has no member \"files/none\"\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p"));
  const ProcessResult verified = run({"--verify-member", "--store", "n.store", "--path",
                                      "files/none", "--content", "key.json", "--json"});
  EXPECT_EQ(verified.exit_status, 1);
  const auto report = nlohmann::json::parse(verified.standard_output);
  EXPECT_EQ(report["code"], "MEMBER_NOT_IN_STORE");
}

// SQLite is loaded at the first store: a library that is not SQLite stops the run with one line
// and writes nothing, where a run without a store never notices it.
TEST_F(ProofStore, ALibrarySqliteCannotBeFoundInStopsTheRun) {
  make_batch_files(dir_.path(), "files", 2);
  ASSERT_EQ(seal("l", {"--proof-store", "l.store"}).exit_status, 0);
  ProcessOptions stand_in;
  stand_in.environment["LD_LIBRARY_PATH"] = QEB_TEST_SQLITE_STAND_IN_DIR;
  const ProcessResult made =
      run({"--member-proof", "l.store", "files/f0000", "--out", "p"}, stand_in);
  EXPECT_EQ(made.exit_status, 101);
  EXPECT_EQ(made.standard_output, "");
  EXPECT_EQ(made.standard_error,
            "qeb_pack_v5: internal error: cannot load libsqlite3: missing symbols\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "p"));
  const ProcessResult sealed = run({"--seal-batch", "m", "prof", "files", "--key", "key.json",
                                    "--no-tsa", "--proof-store", "m.store"},
                                   stand_in);
  EXPECT_EQ(sealed.exit_status, 101);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "m.store"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "m_v5_pack.json"));
  EXPECT_EQ(run({"--verify", "l_v5_pack.json"}, stand_in).exit_status, 0);
}

// Stores written by an earlier build (tests/vectors/proof_store, made by make_stores.py there): a
// batch's store and the two stores of a sharded batch keep giving, member by member, the very
// proof they gave then, and each proof still verifies against its file. Do not regenerate them
// to make this pass.
TEST_F(ProofStore, FrozenStoresKeepGivingTheirProofs) {
  const std::filesystem::path frozen = std::filesystem::path(QEB_TEST_VECTOR_DIR) / "proof_store";
  const nlohmann::json members = read_json(frozen / "members.json");
  int checked = 0;
  for (const auto& [store, paths] : members["stores"].items()) {
    std::filesystem::copy_file(frozen / store, dir_ / store);
    const std::string proofs = std::filesystem::path(store).stem().string() + "_proofs";
    for (const std::string path : paths) {
      SCOPED_TRACE(store + " " + path);
      const Bytes content = hex_decode(members["content_hex"][path].get<std::string>()).value();
      testing::write_file(dir_ / "member", std::string(content.begin(), content.end()));
      const ProcessResult made = run({"--member-proof", store, path});
      EXPECT_EQ(made.exit_status, 0) << made.standard_error;
      EXPECT_EQ(made.standard_output, testing::read_file(frozen / proofs / proof_file_name(path)));
      const ProcessResult verified =
          run({"--verify-member", "--store", store, "--path", path, "--content", "member"});
      EXPECT_EQ(verified.exit_status, 0) << verified.standard_output << verified.standard_error;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 10);
  for (const char* pack : {"vectors_3_v5_pack.json", "vectors_4_v5_pack.json"}) {
    std::filesystem::copy_file(frozen / pack, dir_ / pack);
    EXPECT_EQ(run({"--verify", pack}).exit_status, 0) << pack;
  }
}

TEST_F(ProofStore, OutputsAreNeverReplaced) {
  make_batch_files(dir_.path(), "files", 3);
  write_file(dir_ / "taken.store", "precious");
  const ProcessResult refused = seal("t", {"--proof-store", "taken.store"});
  EXPECT_EQ(refused.exit_status, 101);
  EXPECT_EQ(refused.standard_error,
            "qeb_pack_v5: cannot write proof store taken.store: it exists already\n");
  EXPECT_EQ(read_file(dir_ / "taken.store"), "precious");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t_v5_pack.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "t_v5_tree.json"));
  // The key file is never an output.
  const ProcessResult over_key = seal("k", {"--proof-store", "key.json"});
  EXPECT_EQ(over_key.exit_status, 101);
  EXPECT_EQ(over_key.standard_error,
            "qeb_pack_v5: cannot write proof store key.json: it is the key file key.json\n");
  // --member-proof --out never replaces a file either.
  ASSERT_EQ(seal("o", {"--proof-store", "o.store"}).exit_status, 0);
  const ProcessResult out =
      run({"--member-proof", "o.store", "files/f0000", "--out", "taken.store"});
  EXPECT_EQ(out.exit_status, 101);
  EXPECT_EQ(out.standard_error, "qeb_pack_v5: cannot write taken.store: it exists already\n");
  EXPECT_EQ(read_file(dir_ / "taken.store"), "precious");
}

TEST_F(ProofStore, UsageErrors) {
  struct Case {
    std::vector<std::string> arguments;
    std::string problem;
  };
  const Case cases[] = {
      {{"--seal-batch", "b", "p", "files", "--proof-store", "s", "--proof-dir", "d"},
       "--proof-store takes the place of --proof-dir"},
      {{"--verify-member", "x.proof", "--store", "s", "--path", "p", "--content", "f"},
       "--store takes the place of <proof>"},
      {{"--verify-member", "--store", "s", "--content", "f"}, "--store needs --path <path>"},
      {{"--verify-member", "x.proof", "--path", "p", "--content", "f"}, "--path goes with --store"},
      {{"--member-proof", "s"}, "--member-proof needs <store> <path>"},
      {{"--member-proof", "s", "p", "--out"}, "--out needs a value"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run(c.arguments);
    EXPECT_EQ(result.exit_status, 2) << c.problem;
    EXPECT_TRUE(result.standard_error.starts_with("qeb_pack_v5: " + c.problem + "\n"))
        << result.standard_error;
  }
}

// Every kind of change to a store, and files that are no store: --member-proof refuses with a
// MEMBER_ code and writes nothing, and --verify-member --store never verifies the member.
TEST_F(ProofStore, AlteredOrBrokenStoresNeverGiveAProof) {
  make_batch_files(dir_.path(), "files", 7);
  ASSERT_EQ(seal("a", {"--proof-store", "a.store"}).exit_status, 0);
  ASSERT_EQ(seal("other", {"--proof-store", "other.store"}).exit_status, 0);
  const std::string good = read_file(dir_ / "a.store");
  const std::string member = "files/f0003";
  const std::string key = public_key();
  struct Case {
    std::string name;
    std::string sql;  // run on a copy of the good store; empty: `bytes` is the store
    std::string code;
    std::optional<std::string> bytes = std::nullopt;
  };
  const std::string other_pack = "ATTACH '" + (dir_ / "other.store").string() +
                                 "' AS o; UPDATE batch_pack SET pack = (SELECT pack FROM "
                                 "o.batch_pack);";
  const std::vector<Case> cases = {
      {"SaltChanged", "UPDATE member SET salt = zeroblob(32) WHERE path = 'files/f0003'",
       "MEMBER_ROOT_MISMATCH"},
      {"DigestChanged", "UPDATE member SET file_digest = randomblob(32) WHERE path = 'files/f0003'",
       "MEMBER_ROOT_MISMATCH"},
      // files/f0003 is leaf 2 (the walk takes files/sub/ last); it trades places with leaf 0.
      {"LeafIndexMoved",
       "UPDATE member SET leaf_index = 99 WHERE leaf_index = 0;"
       "UPDATE member SET leaf_index = 0 WHERE path = 'files/f0003';"
       "UPDATE member SET leaf_index = 2 WHERE leaf_index = 99;",
       "MEMBER_ROOT_MISMATCH"},
      {"LeafIndexOutside", "UPDATE member SET leaf_index = 70 WHERE path = 'files/f0003'",
       "MEMBER_STORE_INVALID"},
      {"SaltShort", "UPDATE member SET salt = X'00' WHERE path = 'files/f0003'",
       "MEMBER_STORE_INVALID"},
      {"SaltAsText", "UPDATE member SET salt = hex(salt) WHERE path = 'files/f0003'",
       "MEMBER_STORE_INVALID"},
      {"MemberRenamed", "UPDATE member SET path = 'files/x' WHERE path = 'files/f0003'",
       "MEMBER_NOT_IN_STORE"},
      {"MemberDeleted", "DELETE FROM member WHERE path = 'files/f0003'", "MEMBER_NOT_IN_STORE"},
      {"MemberDuplicated",
       "CREATE TABLE m AS SELECT * FROM member; DROP TABLE member;"
       "CREATE TABLE member (leaf_index INTEGER, path TEXT, salt BLOB, file_digest BLOB);"
       "INSERT INTO member SELECT * FROM m; INSERT INTO member SELECT * FROM m WHERE path = "
       "'files/f0003'; DROP TABLE m;",
       "MEMBER_STORE_INVALID"},
      {"NodeChanged", "UPDATE node SET hashes = zeroblob(length(hashes)) WHERE level = 0",
       "MEMBER_ROOT_MISMATCH"},
      {"NodeHigherChanged", "UPDATE node SET hashes = zeroblob(length(hashes)) WHERE level = 2",
       "MEMBER_ROOT_MISMATCH"},
      {"NodeChunkShort", "UPDATE node SET hashes = substr(hashes, 1, 64) WHERE level = 0",
       "MEMBER_STORE_INVALID"},
      {"NodeChunkDeleted", "DELETE FROM node WHERE level = 1", "MEMBER_STORE_INVALID"},
      {"NodeTableDropped", "DROP TABLE node", "MEMBER_STORE_INVALID"},
      {"TreeRootChanged", "UPDATE tree_head SET root = zeroblob(32)", "MEMBER_ROOT_MISMATCH"},
      // Leaf 2 of 6 has a path of the same shape as of 7: the count is bound by the tree head.
      // Leaf 2 of a tree of six leaves has a path of the same shape, which leads to the same root:
      // the leaf count is bound by the tree head that the batch pack seals.
      {"LeafCountLower",
       "UPDATE tree_head SET leaf_count = 6;"
       "UPDATE node SET hashes = substr(hashes, 1, 192) WHERE level = 0;"
       "UPDATE node SET hashes = substr(hashes, 1, 96) WHERE level = 1;",
       "MEMBER_TREE_HEAD_MISMATCH"},
      {"LeafCountHigher", "UPDATE tree_head SET leaf_count = 8", "MEMBER_STORE_INVALID"},
      {"BatchIdChanged", "UPDATE tree_head SET batch_id = 'other'", "MEMBER_TREE_HEAD_MISMATCH"},
      {"TreeHeadDeleted", "DELETE FROM tree_head", "MEMBER_STORE_INVALID"},
      {"AlgorithmChanged", "UPDATE tree_head SET algorithm = 'sha1'", "MEMBER_STORE_INVALID"},
      {"PackSwapped", other_pack, "MEMBER_TREE_HEAD_MISMATCH"},
      {"PackProfileChanged",
       "UPDATE batch_pack SET pack = replace(pack, '\"profile\":\"prof\"', '\"profile\":\"x\"')",
       "MEMBER_TREE_HEAD_MISMATCH"},
      {"PackSignatureChanged",
       "UPDATE batch_pack SET pack = replace(pack, '\"signature\":\"', '\"signature\":\"00')",
       "MEMBER_STORE_INVALID"},
      {"PackParentChanged",
       "UPDATE batch_pack SET pack = replace(pack, '\"parent\":\"\"', '\"parent\":\"x\"')",
       "MEMBER_STORE_INVALID"},
      {"PackNotJson", "UPDATE batch_pack SET pack = 'not json'", "MEMBER_STORE_INVALID"},
      {"PackDeleted", "DELETE FROM batch_pack", "MEMBER_STORE_INVALID"},
      {"VersionChanged", "PRAGMA user_version = 2", "MEMBER_STORE_INVALID"},
      {"ApplicationIdChanged", "PRAGMA application_id = 0", "MEMBER_STORE_INVALID"},
      {"Truncated", "", "MEMBER_STORE_UNREADABLE", good.substr(0, good.size() / 2)},
      {"NotSqlite", "", "MEMBER_STORE_UNREADABLE", std::string(8192, 'x')},
      {"Empty", "", "MEMBER_STORE_INVALID", std::string()},
      {"APack", "", "MEMBER_STORE_UNREADABLE", read_file(dir_ / "a_v5_pack.json")},
      // Found by fuzz_proof_store: a schema that SQLite reports as out of memory.
      {"SchemaSqliteCannotRead", "", "MEMBER_STORE_INVALID",
       read_file(std::string(QEB_TEST_SOURCE_DIR) +
                 "/tests/fuzz/corpus/fuzz_proof_store/schema-reported-out-of-memory.store")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string store = c.name + ".store";
    write_file(dir_ / store, c.bytes.value_or(good));
    if (!c.bytes) alter(store, c.sql);
    const ProcessResult made = run({"--member-proof", store, member, "--out", c.name + ".proof"});
    EXPECT_EQ(made.exit_status, 1) << made.standard_error;
    EXPECT_EQ(made.standard_output, "");
    EXPECT_TRUE(made.standard_error.starts_with(failure_with(c.code))) << made.standard_error;
    EXPECT_FALSE(std::filesystem::exists(dir_ / (c.name + ".proof")));
    const ProcessResult verified = run({"--verify-member", "--store", store, "--path", member,
                                        "--content", member, "--trusted-key", key});
    EXPECT_EQ(verified.exit_status, 1);
    EXPECT_EQ(verified.standard_output, "");
    EXPECT_TRUE(verified.standard_error.starts_with("VERIFICATION FAILED\nCode: MEMBER_"))
        << verified.standard_error;
    // Python's reading of the store finds every change too.
    const ProcessResult python = python_store_check(dir_.path(), {store});
    EXPECT_EQ(python.exit_status, 1) << python.standard_output;
    EXPECT_TRUE(python.standard_error.starts_with("check_proof_store: ")) << python.standard_error;
  }
  EXPECT_EQ(python_store_check(dir_.path(), {"a.store", "."}).exit_status, 0);
  // A missing store and a directory are unreadable.
  for (const std::string& store : {std::string("missing.store"), std::string("files")}) {
    const ProcessResult made = run({"--member-proof", store, member});
    EXPECT_EQ(made.exit_status, 1);
    EXPECT_TRUE(made.standard_error.starts_with(failure_with("MEMBER_STORE_UNREADABLE")))
        << made.standard_error;
  }
  // The unaltered store still gives the proof: the cases were made on copies.
  EXPECT_EQ(run({"--member-proof", "a.store", member}).exit_status, 0);
}

}  // namespace
}  // namespace qeb::e2e
