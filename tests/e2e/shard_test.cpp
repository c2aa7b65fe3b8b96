// Sharded batches through the built program without a time-stamp: shards hashed apart with
// --seal-batch --tree-only, sealed into one batch with --seal-shards, checked through both levels
// by tests/batch/check_shard_stores.py (sqlite3 and hashlib) and by --verify-member, and every
// store that must not be sealed refused with nothing changed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/batch_support.hpp"

namespace qeb::e2e {
namespace {

using testing::read_file;
using testing::write_file;

// Each test runs on a fixture of its own, so a store sealed in one test is never met in another.
// The helpers pass bare relative names, and the tests depend on their order: make_shard writes the
// stores, seal_shards binds them into one batch, and only then do python_check and the member
// commands have two levels to check.
class ShardedBatch : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without
  // key.json.
  void SetUp() override { ASSERT_EQ(run({"--keygen", "key.json"}).exit_status, 0); }

  ProcessResult run(const std::vector<std::string>& arguments) {
    return run_in(dir_.path(), QEB_TEST_PROGRAM, arguments);
  }

  // Shard `number` of `count` files below shard<number>/, hashed into shard<number>.store.
  std::vector<std::string> make_shard(int number, std::size_t count,
                                      const std::string& profile = "prof") {
    const std::string name = "shard" + std::to_string(number);
    std::vector<std::string> paths = make_batch_files(dir_.path(), name, count);
    // The shard's batch id is intake/<name> while the directory hashed is <name>. The two differ
    // on purpose in the checks: the id comes back in the proof's tree head, the directory in the
    // member paths.
    const ProcessResult built = run({"--seal-batch", "intake/" + name, profile, name,
                                     "--proof-store", name + ".store", "--tree-only"});
    // ASSERT_EQ needs a function returning void, so a failed build is only recorded here and the
    // paths are still returned to the caller.
    EXPECT_EQ(built.exit_status, 0) << built.standard_error;
    EXPECT_EQ(lines(built.standard_output).back(), "SHARD STORE WRITTEN: " + name + ".store");
    return paths;
  }

  // The order of `stores` is the order of the top tree's leaves: the store at position 2 gets
  // shard_index 2. The profile is fixed to prof, so a shard made with any other profile cannot be
  // part of a batch sealed here.
  ProcessResult seal_shards(const std::string& id, const std::vector<std::string>& stores) {
    std::vector<std::string> arguments = {"--seal-shards", id, "prof"};
    arguments.insert(arguments.end(), stores.begin(), stores.end());
    arguments.insert(arguments.end(), {"--key", "key.json", "--no-tsa"});
    return run(arguments);
  }

  // Takes the stem of the output files, not the batch id: a batch sealed as intake/all is checked
  // as intake_all. The stores are passed in the order in which they were sealed.
  ProcessResult python_check(const std::string& id, const std::vector<std::string>& stores) {
    std::vector<std::string> command = {
        QEB_TEST_SYSTEM_PYTHON,
        std::string(QEB_TEST_SOURCE_DIR) + "/tests/batch/check_shard_stores.py",
        id + "_v5_tree.json", id + "_v5_pack.json"};
    command.insert(command.end(), stores.begin(), stores.end());
    ProcessOptions options;
    options.working_directory = dir_.path();
    return testing::run_process(command, options);
  }

  // The SQL travels as an argument and runs through executescript, so it may hold several
  // statements. The store's path is joined to dir_ because this process is given no working
  // directory. A failed assertion leaves only this helper, and the calling test continues.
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

  // The first output line is the key in the form that --trusted-key takes; at(0) throws if the
  // program printed nothing.
  std::string public_key() {
    return lines(run({"--public-key", "key.json"}).standard_output).at(0);
  }

  TempDir dir_;
};

TEST_F(ShardedBatch, BothLevelsRecomputeAndEveryShardsMembersVerify) {
  std::vector<std::vector<std::string>> paths;
  const std::size_t sizes[] = {5, 1, 8, 3};  // a lone leaf, a full tree, carried nodes
  for (int i = 0; i < 4; ++i) paths.push_back(make_shard(i, sizes[i]));
  const std::vector<std::string> stores = {"shard0.store", "shard1.store", "shard2.store",
                                           "shard3.store"};
  const ProcessResult sealed = seal_shards("intake/all", stores);
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  const std::vector<std::string> out = lines(sealed.standard_output);
  EXPECT_EQ(out.at(3), "shards:      4");
  // 5 + 1 + 8 + 3 files: the total counts members over all shards, not the leaves of the top tree,
  // which are the 4 shards.
  EXPECT_EQ(out.at(4), "files:       17");
  EXPECT_EQ(out.back(), "PACK CREATED: intake_all_v5_pack.json");

  const ProcessResult checked = python_check("intake_all", stores);
  ASSERT_EQ(checked.exit_status, 0) << checked.standard_error;
  const auto summary = nlohmann::json::parse(checked.standard_output);
  EXPECT_EQ(summary["files"], 17);
  EXPECT_EQ(summary["shards"], 4);

  // The batch pack seals the tree file, so that file is the content to verify at this level; the
  // members are checked one by one below.
  const ProcessResult whole =
      run({"--verify", "intake_all_v5_pack.json", "--content", "intake_all_v5_tree.json"});
  EXPECT_EQ(whole.exit_status, 0) << whole.standard_error;
  const std::string key = public_key();
  for (std::size_t shard = 0; shard < 4; ++shard) {
    // The two ends of a shard take different paths through its tree when a node is carried. In
    // shard 1, which has one file, both are the same path and it is checked twice.
    for (const std::string& path : {paths[shard].front(), paths[shard].back()}) {
      SCOPED_TRACE(path);
      const ProcessResult member = run({"--verify-member", "--store", stores[shard], "--path", path,
                                        "--content", path, "--trusted-key", key});
      ASSERT_EQ(member.exit_status, 0) << member.standard_error;
      EXPECT_EQ(lines(member.standard_output).front(), "MEMBER VERIFIED");
      EXPECT_NE(member.standard_output.find("issuer_trusted:  true"), std::string::npos);
      // Another file is not this one.
      const ProcessResult other = run(
          {"--verify-member", "--store", stores[shard], "--path", path, "--content", "key.json"});
      EXPECT_EQ(first_lines(other.standard_error, 2),
                (std::vector<std::string>{"VERIFICATION FAILED", "Code: MEMBER_CONTENT_MISMATCH"}));
    }
  }
  // A proof file of version 2 verifies on its own, without the store.
  const std::string path = paths[2][4];
  // The fifth of the eight files in shard2, so neither end of the shard, which the loop above has
  // covered.
  ASSERT_EQ(run({"--member-proof", "shard2.store", path, "--out", "p.json"}).exit_status, 0);
  const auto proof = nlohmann::json::parse(read_file(dir_ / "p.json"));
  EXPECT_EQ(proof["version"], 2);
  // Indexes count from 0, so shard2.store, third in the list, has index 2. The top head's
  // leaf_count counts shards, while tree_head describes the shard's own tree and keeps the shard's
  // id.
  EXPECT_EQ(proof["shard_index"], 2);
  EXPECT_EQ(proof["top_tree_head"]["leaf_count"], 4);
  EXPECT_EQ(proof["tree_head"]["batch_id"], "intake/shard2");
  const ProcessResult alone = run({"--verify-member", "p.json", "--content", path});
  EXPECT_EQ(alone.exit_status, 0) << alone.standard_error;
}

TEST_F(ShardedBatch, AStoreThatMustNotBeSealedIsRefusedAndNothingChanges) {
  make_shard(0, 3);
  make_shard(1, 2);
  make_shard(2, 2, "other");
  // Without --tree-only and with a key this seals a whole batch, so batch.store is a valid store
  // of the wrong kind. It reads the files of shard0 but leaves shard0.store alone.
  ASSERT_EQ(run({"--seal-batch", "whole", "prof", "shard0", "--proof-store", "batch.store", "--key",
                 "key.json", "--no-tsa"})
                .exit_status,
            0);
  const std::string shard0 = read_file(dir_ / "shard0.store");
  const std::string shard1 = read_file(dir_ / "shard1.store");
  struct Case {
    std::vector<std::string> stores;
    std::string message;
  };
  // Every case starts with a good store, so a refusal that comes later in the list must still
  // leave that one untouched. The second case spells one file in two ways, so comparing names as
  // text would not find it. The last two messages stop after the colon because only the prefix is
  // compared, which leaves the reason open.
  const Case cases[] = {
      {{"shard0.store", "shard1.store", "shard0.store"},
       "cannot seal shard store shard0.store: it is named twice"},
      {{"shard0.store", "./shard0.store"},
       "cannot seal shard store ./shard0.store: it is named twice"},
      {{"shard0.store", "shard1.store", "shard2.store"},
       "cannot seal shard store shard2.store: its profile is other, not prof"},
      {{"shard0.store", "batch.store"},
       "cannot seal shard store batch.store: the store of a sealed batch, not of a shard"},
      {{"shard0.store", "key.json"}, "cannot seal shard store key.json: "},
      {{"shard0.store", "missing.store"}, "cannot seal shard store missing.store: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ProcessResult refused = seal_shards("refused", c.stores);
    EXPECT_EQ(refused.exit_status, 101);
    EXPECT_TRUE(refused.standard_error.starts_with("qeb_pack_v5: " + c.message))
        << refused.standard_error;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "refused_v5_pack.json"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "refused_v5_tree.json"));
    EXPECT_EQ(read_file(dir_ / "shard0.store"), shard0);
    EXPECT_EQ(read_file(dir_ / "shard1.store"), shard1);
  }
  // Sealed once, a shard is never sealed into a second batch.
  ASSERT_EQ(seal_shards("first", {"shard0.store", "shard1.store"}).exit_status, 0);
  // Sealing writes to the store, so the bytes taken before it no longer serve; this copy is the
  // state the second attempt must preserve.
  const std::string sealed0 = read_file(dir_ / "shard0.store");
  make_shard(3, 2);
  // The fresh shard comes first and the sealed one second. The refusal must also leave
  // shard3.store unsealed, since the proof check below relies on that.
  const ProcessResult again = seal_shards("second", {"shard3.store", "shard0.store"});
  EXPECT_EQ(again.exit_status, 101);
  EXPECT_EQ(again.standard_error,
            "qeb_pack_v5: cannot seal shard store shard0.store: the store of a shard that a batch "
            "has sealed already\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "second_v5_pack.json"));
  EXPECT_EQ(read_file(dir_ / "shard0.store"), sealed0);
  // An unsealed shard gives no proof.
  const ProcessResult unsealed = run({"--member-proof", "shard3.store", "shard3/f0000"});
  EXPECT_EQ(unsealed.exit_status, 1);
  EXPECT_EQ(first_lines(unsealed.standard_error, 2),
            (std::vector<std::string>{"VERIFICATION FAILED", "Code: MEMBER_STORE_INVALID"}));
  EXPECT_EQ(unsealed.standard_output, "");
}

// A store that cannot be written when its turn comes (another process holds its lock) ends the run
// after the stores before it were changed in their open transactions: they are rolled back, and
// no store, tree file or pack is left changed or written.
TEST_F(ShardedBatch, AStoreThatCannotBeWrittenLeavesEveryStoreAsItWas) {
  make_shard(0, 3);
  make_shard(1, 2);
  make_shard(2, 2);
  const std::string before[] = {read_file(dir_ / "shard0.store"), read_file(dir_ / "shard1.store"),
                                read_file(dir_ / "shard2.store")};
  // isolation_level=None stops Python from managing transactions, so the explicit BEGIN EXCLUSIVE
  // holds the lock until the ROLLBACK. The program runs as a child in between, and its exit status
  // and error text are printed for the test to split.
  static const std::string kScript =
      "import sqlite3, subprocess, sys\n"
      "held = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
      "held.execute('BEGIN EXCLUSIVE')\n"
      "run = subprocess.run(sys.argv[2:], capture_output=True, text=True)\n"
      "held.execute('ROLLBACK')\n"
      "sys.stdout.write('%d\\n%s' % (run.returncode, run.stderr))\n";
  ProcessOptions options;
  options.working_directory = dir_.path();
  // The first argument after the script is the store to lock; the rest is the command to run. The
  // locked store is named last, so the two before it have had their turn.
  const ProcessResult held =
      testing::run_process({QEB_TEST_SYSTEM_PYTHON, "-c", kScript, "shard2.store", QEB_TEST_PROGRAM,
                            "--seal-shards", "locked", "prof", "shard0.store", "shard1.store",
                            "shard2.store", "--key", "key.json", "--no-tsa"},
                           options);
  // This is the status of the Python script; the program's own is the first line of its output.
  ASSERT_EQ(held.exit_status, 0) << held.standard_error;
  const std::vector<std::string> out = lines(held.standard_output);
  ASSERT_EQ(out.size(), 2u) << held.standard_output;
  EXPECT_EQ(out[0], "101");
  EXPECT_TRUE(out[1].starts_with("qeb_pack_v5: cannot seal shard store shard2.store: ")) << out[1];
  EXPECT_FALSE(std::filesystem::exists(dir_ / "locked_v5_pack.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "locked_v5_tree.json"));
  EXPECT_EQ(read_file(dir_ / "shard0.store"), before[0]);
  EXPECT_EQ(read_file(dir_ / "shard1.store"), before[1]);
  // The lock holder wrote nothing before its ROLLBACK, so this file must be unchanged too.
  EXPECT_EQ(read_file(dir_ / "shard2.store"), before[2]);
  // And the same stores seal once nothing holds them.
  EXPECT_EQ(seal_shards("locked", {"shard0.store", "shard1.store", "shard2.store"}).exit_status, 0);
}

TEST_F(ShardedBatch, AStoreAlteredInItsTopLevelIsCaught) {
  const std::vector<std::string> paths = make_shard(0, 3);
  // Three shards give shard 0 a top path of two 32-byte hashes, 64 bytes: shard 1 beside it, then
  // shard 2 carried up.
  make_shard(1, 2);
  make_shard(2, 2);
  ASSERT_EQ(seal_shards("b", {"shard0.store", "shard1.store", "shard2.store"}).exit_status, 0);
  const std::string original = read_file(dir_ / "shard0.store");
  struct Case {
    std::string sql;
    std::string code;
  };
  // The code tells how far a check got. A path of 64 or 32 bytes is whole hashes and fails at the
  // root, but 33 bytes cannot be split and makes the store invalid. Likewise index 1 is within 0
  // to 2 and leads to a wrong root, while index 3 is out of range.
  const Case cases[] = {
      {"UPDATE top_tree SET audit_path = zeroblob(64)", "MEMBER_ROOT_MISMATCH"},
      {"UPDATE top_tree SET audit_path = substr(audit_path, 1, 32)", "MEMBER_ROOT_MISMATCH"},
      {"UPDATE top_tree SET audit_path = zeroblob(33)", "MEMBER_STORE_INVALID"},
      {"UPDATE top_tree SET shard_index = 1", "MEMBER_ROOT_MISMATCH"},
      {"UPDATE top_tree SET shard_index = 3", "MEMBER_STORE_INVALID"},
      // The path of shard 0 leads to the same root in a tree of 4: the count is bound by the head.
      {"UPDATE top_tree SET leaf_count = 4", "MEMBER_TREE_HEAD_MISMATCH"},
      {"UPDATE top_tree SET root = zeroblob(32)", "MEMBER_ROOT_MISMATCH"},
      {"UPDATE top_tree SET batch_id = 'c'", "MEMBER_TREE_HEAD_MISMATCH"},
      {"UPDATE top_tree SET profile = 'other'", "MEMBER_TREE_HEAD_INVALID"},
      {"UPDATE top_tree SET algorithm = 'sha256-salted-rfc6962'", "MEMBER_STORE_INVALID"},
      {"DELETE FROM top_tree", "MEMBER_STORE_INVALID"},
      {"DROP TABLE top_tree", "MEMBER_STORE_INVALID"},
      {"UPDATE shard SET state = 'unsealed'", "MEMBER_STORE_INVALID"},
      // Read as a batch's store, the shard's tree head is not what the batch pack seals.
      {"PRAGMA user_version = 1", "MEMBER_TREE_HEAD_MISMATCH"},
      {"UPDATE tree_head SET root = zeroblob(32)", "MEMBER_ROOT_MISMATCH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    // Each case starts again from the sealed bytes, so alterations do not add up and each code
    // belongs to one statement.
    write_file(dir_ / "shard0.store", original);
    alter("shard0.store", c.sql);
    // Writing a proof must refuse an altered store with the same code as verifying from it, so no
    // proof file is made from bad data.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--member-proof", "shard0.store", paths[1]},
          std::vector<std::string>{"--verify-member", "--store", "shard0.store", "--path", paths[1],
                                   "--content", paths[1]}}) {
      const ProcessResult refused = run(command);
      EXPECT_EQ(refused.exit_status, 1) << refused.standard_output;
      EXPECT_EQ(first_lines(refused.standard_error, 2),
                (std::vector<std::string>{"VERIFICATION FAILED", "Code: " + c.code}));
      EXPECT_EQ(refused.standard_output.find("MEMBER VERIFIED"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qeb::e2e
