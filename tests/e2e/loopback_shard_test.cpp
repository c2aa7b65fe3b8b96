// A sharded batch time-stamped by the loopback TSA: shards hashed apart without a TSA, then one
// time-stamp request for all of them, and members of every shard verified under --strict, the
// token checked by openssl.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/batch_support.hpp"
#include "support/loopback_tsa.hpp"

namespace qeb::e2e {
namespace {

using testing::LoopbackTsa;

// Each step reads files written by the one before it (key, stores, pack), so the steps that later
// ones depend on use ASSERT and end the test at once.
TEST(LoopbackShards, OneTimeStampForAllShardsAndEveryShardsMembersVerifyStrictly) {
  TempDir dir;
  ASSERT_EQ(run_in(dir.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
  const std::string public_key = read_json(dir / "key.json")["public"];
  LoopbackTsa tsa(0, kPki);
  // Filled in shard order, so paths[n] lists the files behind partn.store when the second loop
  // looks them up.
  std::vector<std::vector<std::string>> paths;
  std::vector<std::string> seal = {"--seal-shards", "stamped", "prof"};
  for (int shard = 0; shard < 4; ++shard) {
    const std::string name = "part" + std::to_string(shard);
    // The size argument runs 10, 11, 12, 13, so no two shards are built alike.
    paths.push_back(make_batch_files(dir.path(), name, 10 + static_cast<std::size_t>(shard)));
    // --tree-only asks no TSA, even with one at hand.
    const ProcessResult built = run_in(
        dir.path(), QEB_TEST_PROGRAM,
        {"--seal-batch", name, "prof", name, "--proof-store", name + ".store", "--tree-only"},
        with_tsa_endpoint(tsa.endpoint()));
    ASSERT_EQ(built.exit_status, 0) << built.standard_error;
    seal.push_back(name + ".store");
  }
  // The request list is cumulative. Checking it here keeps a request made by a --tree-only run
  // from being blamed on the sealing run.
  EXPECT_EQ(tsa.requests(), std::vector<std::string>{});
  seal.insert(seal.end(), {"--key", "key.json"});
  const ProcessResult sealed =
      run_in(dir.path(), QEB_TEST_PROGRAM, seal, with_tsa_endpoint(tsa.endpoint()));
  ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
  // One entry for four stores shows that the shards share a request; one per shard, or a retry,
  // would lengthen the list.
  EXPECT_EQ(tsa.requests(), std::vector<std::string>{"POST /tsr ok"});
  const auto pack = read_json(dir / "stamped_v5_pack.json");
  // Sealing exits with 0 even when the time-stamp fails and records the error in the pack, so the
  // status checked above does not prove a token was obtained.
  ASSERT_EQ(pack["tsa"]["present"], true) << pack["tsa"];

  for (std::size_t shard = 0; shard < 4; ++shard) {
    const std::string store = "part" + std::to_string(shard) + ".store";
    // Both ends of each shard's list are tried, eight runs in all.
    for (const std::string& path : {paths[shard].front(), paths[shard].back()}) {
      SCOPED_TRACE(path);
      const ProcessResult member =
          run_in(dir.path(), QEB_TEST_PROGRAM,
                 {"--verify-member", "--store", store, "--path", path, "--content", path,
                  "--strict", "--trusted-key", public_key},
                 with_loopback_trust());
      // A failed run may print nothing, and front() and back() below need at least one line.
      ASSERT_EQ(member.exit_status, 0) << member.standard_error;
      const std::vector<std::string> out = lines(member.standard_output);
      EXPECT_EQ(out.front(), "MEMBER VERIFIED");
      EXPECT_EQ(out.back(), "strict_verified: true");
    }
  }
  // The pack is checked against the tree file, not against the members' own bytes.
  const ProcessResult whole =
      run_in(dir.path(), QEB_TEST_PROGRAM,
             {"--verify", "stamped_v5_pack.json", "--content", "stamped_v5_tree.json", "--strict",
              "--trusted-key", public_key},
             with_loopback_trust());
  EXPECT_EQ(whole.exit_status, 0) << whole.standard_error;
  // Verifying asked the TSA nothing.
  EXPECT_EQ(tsa.requests(), std::vector<std::string>{"POST /tsr ok"});
}

}  // namespace
}  // namespace qeb::e2e
