// The token's `openssl ts -verify` runs beside the pack's other checks: it is started before the
// content is hashed, its verdict is collected at the token step, and an earlier failure stops it
// and removes its scratch directory before the failure is returned. openssl here is a script that
// records its pid and waits for the test, so nothing depends on how fast anything runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "keys/ed25519.hpp"
#include "keys/key_file.hpp"
#include "pack/pack_document.hpp"
#include "support/loopback_tsa.hpp"
#include "support/pack_verdict.hpp"
#include "support/temp_dir.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/trust_certificate.hpp"
#include "tsa/tsa_request.hpp"
#include "verify/renewal_chain.hpp"

namespace qeb {
namespace {

constexpr long kOverlapGenTime = 1'590'969'600;  // 2020-06-01T00:00:00Z
constexpr EpochNanos kOverlapNanos = 1'000'000'000;

class OverlapClock final : public WallClock {
 public:
  std::optional<EpochNanos> now() const override {
    return static_cast<EpochNanos>(kOverlapGenTime + 60) * kOverlapNanos;
  }
};

// Waits, a bounded while, until `path` exists.
bool appears(const std::filesystem::path& path) {
  for (int i = 0; i < 400; ++i) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Waits, a bounded while, until no process `pid` is left (one reparented to init is reaped by it).
bool gone(int pid) {
  if (pid <= 0) return false;  // kill(0, 0) would ask about our own process group
  for (int i = 0; i < 400; ++i) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int pid_in(const std::filesystem::path& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

class OverlappedTokenCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testing::TempDir();
    testing::make_test_pki(pki_->path());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  void SetUp() override {
    std::filesystem::create_directory(directory_ / "tmp");
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    ::setenv("TMPDIR", (directory_ / "tmp").c_str(), 1);
    testing::write_file(directory_ / "content.bin", "abc");
    testing::write_file(directory_ / "other.bin", "abd");
    pack_ = stamped_pack();
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // A sealed pack over "abc" with a genuine token of the PKI's signer over its root.
  static Json stamped_pack() {
    Ed25519Seed seed{};
    std::fill(seed.data(), seed.data() + 32, std::uint8_t{7});
    const KeyPair key = key_pair_from_seed(seed).value();
    PackFields fields;
    fields.content_digest_hex = sha256_hex("abc");
    fields.content_id = "case/overlap";
    fields.sealed_at = "2020-06-01T00:00:00Z";
    fields.public_key_hex = hex_encode(key.public_key);
    fields.fingerprint = key_fingerprint(key.public_key);
    Json pack = build_unsigned_pack(fields);
    pack["root"] = pack_root_hex(pack);
    const Bytes root = hex_decode(pack["root"].get<std::string>()).value();
    pack["signatures"][0]["signature"] = hex_encode(ed25519_sign(key, root).value());
    Sha256Digest digest{};
    std::copy(root.begin(), root.end(), digest.begin());
    const Bytes query = build_timestamp_request(digest, 0x0102030405060708);
    const Bytes token =
        testing::token_with_gen_time(testing::pki_signer(pki_->path()), query, kOverlapGenTime, 0);
    pack["tsa"] = Json{{"present", true},
                       {"provider", "loopback-tsa"},
                       {"token_b64", base64_encode(token)},
                       {"request_b64", base64_encode(query)}};
    return pack;
  }

  // An openssl that records its pid and that of a descendant in its process group, then waits
  // for the file "go" (a bounded while) and succeeds, or fails when it never came.
  std::filesystem::path stub_openssl() {
    std::filesystem::path stub = directory_ / "openssl";
    const std::string dir = directory_.path().string();
    testing::write_file(stub,
                        "#!/bin/sh\n"
                        "echo $$ >> '" +
                            dir +
                            "/starts'\n"
                            "sleep 60 &\n"
                            "echo $! > '" +
                            dir +
                            "/descendant'\n"
                            "echo $$ > '" +
                            dir +
                            "/pid.tmp'\n"
                            "mv '" +
                            dir + "/pid.tmp' '" + dir +
                            "/pid'\n"
                            "i=0\n"
                            "while [ ! -e '" +
                            dir +
                            "/go' ] && [ $i -lt 400 ]; do\n"
                            "  sleep 0.05; i=$((i+1))\n"
                            "done\n"
                            "kill $! 2>/dev/null\n"
                            "[ -e '" +
                            dir +
                            "/go' ] || exit 3\n"
                            "exit 0\n");
    std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
    return stub;
  }

  // The surroundings of the checks here: the PKI's root, the fixed clock, openssl the stub.
  TokenCheckEnvironment stub_environment() {
    TokenCheckEnvironment environment{pki_->path() / "tsa-root.pem", clock_};
    environment.openssl_program = stub_openssl().string();
    return environment;
  }

  // verify_pack as the program wires it, with openssl the stub; `while_hashing` is run as the
  // content is hashed. A `prestarted` check is offered to the token check.
  Result<testing::VerificationReport, VerificationFailure> verify(
      const Json& pack, const std::string& content, const std::function<void()>& while_hashing,
      PrestartedTokenCheck* prestarted = nullptr) {
    const TokenCheckEnvironment environment = stub_environment();
    VerifyContext context{"", [&environment](const Json& tsa, std::string_view root_hex) {
                            return verify_time_stamp_chain(tsa, root_hex, environment);
                          }};
    context.start_token = [&environment, prestarted](const Json& tsa, std::string_view root_hex) {
      return start_time_stamp_check(tsa, root_hex, environment, prestarted);
    };
    bool first = true;
    context.on_content_bytes = [&](std::uint64_t) {
      if (first) while_hashing();
      first = false;
    };
    VerifyOptions options;
    options.pack_path = "unused.json";
    options.content_path = (directory_ / content).string();
    return testing::verify_pack_text(pretty_json(pack), options, context);
  }

  bool scratch_is_empty() const { return std::filesystem::is_empty(directory_ / "tmp"); }
  std::size_t scratch_directories() const {
    const std::filesystem::directory_iterator listing(directory_ / "tmp");
    return static_cast<std::size_t>(std::distance(begin(listing), end(listing)));
  }
  // The pids of the stub's runs so far, in order.
  std::vector<int> starts() const {
    std::ifstream in(directory_ / "starts");
    std::vector<int> pids;
    for (int pid = 0; in >> pid;) pids.push_back(pid);
    return pids;
  }

  static testing::TempDir* pki_;
  testing::TempDir directory_;
  OverlapClock clock_;
  Json pack_;
  std::optional<std::string> old_tmpdir_;
};
testing::TempDir* OverlappedTokenCheck::pki_ = nullptr;

// The child is there before the content's first bytes are hashed, and waits for the test to say
// "go" from inside the hashing: it can only succeed by running meanwhile.
TEST_F(OverlappedTokenCheck, OpensslRunsWhileTheContentIsHashed) {
  bool started_before_hashing = false;
  const auto verdict = verify(pack_, "content.bin", [&] {
    started_before_hashing = appears(directory_ / "pid");
    testing::write_file(directory_ / "go", "");
  });
  ASSERT_TRUE(verdict) << verdict.error().reason;
  EXPECT_TRUE(started_before_hashing);
  EXPECT_TRUE(verdict->content_hash_valid);
  EXPECT_EQ(render(verdict->tsa),
            "VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: loopback-tsa | time: "
            "2020-06-01T00:00:00Z");
  EXPECT_TRUE(gone(pid_in(directory_ / "pid")));
  EXPECT_TRUE(scratch_is_empty());
}

// A check that fails after the child was started (the content, or the signature) is returned as
// before, and by then the child and its process group are gone and so is the scratch directory.
TEST_F(OverlappedTokenCheck, AnEarlierFailureLeavesNoChildAndNoScratchDirectory) {
  struct Row {
    const char* name;
    const char* content;
    bool bad_signature;
    const char* reason;
  };
  const Row rows[] = {
      {"content hash mismatch", "other.bin", false,
       "artifact bytes do not match pack content_hash"},
      {"wrong signature", "content.bin", true,
       "signature error: Verification equation was not satisfied"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(directory_ / "pid");
    Json pack = pack_;
    if (row.bad_signature) {
      std::string signature = pack["signatures"][0]["signature"].get<std::string>();
      signature[0] = signature[0] == '0' ? '1' : '0';
      pack["signatures"][0]["signature"] = signature;
    }
    bool started = false;
    bool scratch_while_running = false;
    const auto verdict = verify(pack, row.content, [&] {
      started = appears(directory_ / "pid");
      scratch_while_running = !scratch_is_empty();
    });
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().reason, row.reason);
    ASSERT_TRUE(started);
    EXPECT_TRUE(scratch_while_running);
    const int pid = pid_in(directory_ / "pid");
    ASSERT_GT(pid, 0);
    // Reaped before the failure came back: no such process, not even a zombie.
    EXPECT_NE(::kill(pid, 0), 0);
    EXPECT_TRUE(gone(pid_in(directory_ / "descendant")));
    EXPECT_TRUE(scratch_is_empty());
    EXPECT_FALSE(std::filesystem::exists(directory_ / "go"));
  }
}

// A check begun from the stored member before the local checks is the token step's own when it
// is for the same files and arguments: no second openssl runs.
TEST_F(OverlappedTokenCheck, APrestartedCheckIsTakenOver) {
  PrestartedTokenCheck prestarted = PrestartedTokenCheck::start(pack_["tsa"], stub_environment());
  const int early_pid = prestarted.child_pid();
  ASSERT_GT(early_pid, 0);
  ASSERT_TRUE(appears(directory_ / "pid"));
  const auto verdict = verify(
      pack_, "content.bin", [&] { testing::write_file(directory_ / "go", ""); }, &prestarted);
  ASSERT_TRUE(verdict) << verdict.error().reason;
  EXPECT_EQ(verdict->tsa.code, TsaCode::kCryptoVerified);
  EXPECT_EQ(prestarted.child_pid(), 0);
  EXPECT_EQ(starts(), std::vector<int>{early_pid});
  EXPECT_TRUE(gone(early_pid));
  EXPECT_TRUE(scratch_is_empty());
}

// The certificates of a pack's validation material go to openssl as -untrusted: a check begun
// from the stored member, before the material is read, is taken over all the same.
TEST_F(OverlappedTokenCheck, APrestartedCheckWithValidationMaterialIsTakenOver) {
  const auto certificates = read_pem_certificates(pki_->path() / "tsa-root.pem");
  ASSERT_TRUE(certificates.ok());
  Json pack = pack_;
  pack["tsa"]["validation"] =
      Json{{"certificates", Json::array({base64_encode(certificates->at(0))})},
           {"crls", Json::array()},
           {"ocsp", Json::array()}};
  const auto go = [&] { testing::write_file(directory_ / "go", ""); };
  const auto alone = verify(pack, "content.bin", go);
  ASSERT_TRUE(alone) << alone.error().reason;
  for (const char* name : {"pid", "go", "starts"}) std::filesystem::remove(directory_ / name);

  PrestartedTokenCheck prestarted = PrestartedTokenCheck::start(pack["tsa"], stub_environment());
  const int early_pid = prestarted.child_pid();
  ASSERT_GT(early_pid, 0);
  ASSERT_TRUE(appears(directory_ / "pid"));
  const auto verdict = verify(pack, "content.bin", go, &prestarted);
  ASSERT_TRUE(verdict) << verdict.error().reason;
  EXPECT_EQ(render(verdict->tsa), render(alone->tsa));
  EXPECT_EQ(starts(), std::vector<int>{early_pid});
  EXPECT_TRUE(scratch_is_empty());
}

// One begun under other surroundings is not the check the token step makes: it is stopped, and
// its directory removed, before the token step starts its own.
TEST_F(OverlappedTokenCheck, APrestartedCheckOfAnotherCheckIsStoppedFirst) {
  struct Row {
    const char* name;
    std::function<void(TokenCheckEnvironment&)> change;
  };
  const Row rows[] = {
      {"judged at another time",
       [](TokenCheckEnvironment& e) { e.as_of_seconds = kOverlapGenTime + 30; }},
      {"another trust root file",
       [this](TokenCheckEnvironment& e) {
         const std::filesystem::path copy = directory_ / "other-root.pem";
         std::filesystem::copy_file(pki_->path() / "tsa-root.pem", copy,
                                    std::filesystem::copy_options::overwrite_existing);
         e.trust_roots = copy;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* name : {"pid", "go", "starts"}) std::filesystem::remove(directory_ / name);
    TokenCheckEnvironment other = stub_environment();
    row.change(other);
    PrestartedTokenCheck prestarted = PrestartedTokenCheck::start(pack_["tsa"], other);
    const int early_pid = prestarted.child_pid();
    ASSERT_GT(early_pid, 0);
    ASSERT_TRUE(appears(directory_ / "pid"));  // it has recorded its start
    bool early_gone = false;
    std::size_t directories_meanwhile = 0;
    const auto verdict = verify(
        pack_, "content.bin",
        [&] {
          early_gone = gone(early_pid);
          directories_meanwhile = scratch_directories();
          testing::write_file(directory_ / "go", "");
        },
        &prestarted);
    ASSERT_TRUE(verdict) << verdict.error().reason;
    EXPECT_EQ(verdict->tsa.code, TsaCode::kCryptoVerified);
    EXPECT_TRUE(early_gone);
    EXPECT_EQ(directories_meanwhile, 1U);
    EXPECT_EQ(starts().size(), 2U);
    EXPECT_EQ(starts().front(), early_pid);
    EXPECT_TRUE(scratch_is_empty());
  }
}

// Nothing is begun for a member the local checks would refuse before any child, or one whose
// links are checked in turn.
TEST_F(OverlappedTokenCheck, NothingIsPrestartedForAMemberWithoutOneCheck) {
  struct Row {
    const char* name;
    std::function<void(Json&)> change;
  };
  const Row rows[] = {
      {"not present", [](Json& tsa) { tsa["present"] = false; }},
      {"no token", [](Json& tsa) { tsa.erase("token_b64"); }},
      {"a token that is not base64", [](Json& tsa) { tsa["token_b64"] = "not base64!"; }},
      {"a request that is not base64", [](Json& tsa) { tsa["request_b64"] = "@@@@"; }},
      {"renewals", [](Json& tsa) { tsa["renewals"] = Json::array(); }},
      {"not an object", [](Json& tsa) { tsa = Json::array(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json tsa = pack_["tsa"];
    row.change(tsa);
    PrestartedTokenCheck prestarted = PrestartedTokenCheck::start(tsa, stub_environment());
    EXPECT_EQ(prestarted.child_pid(), 0);
    EXPECT_TRUE(scratch_is_empty());
    EXPECT_FALSE(std::filesystem::exists(directory_ / "starts"));
  }
}

// Let go of unused, a prestarted check leaves no process and no directory.
TEST_F(OverlappedTokenCheck, APrestartedCheckLetGoOfLeavesNothing) {
  int early_pid = 0;
  {
    PrestartedTokenCheck prestarted = PrestartedTokenCheck::start(pack_["tsa"], stub_environment());
    early_pid = prestarted.child_pid();
    ASSERT_GT(early_pid, 0);
    // "pid" is moved into place after "descendant" is written: waiting for "descendant" alone
    // could read it between its creation and its pid.
    ASSERT_TRUE(appears(directory_ / "pid"));
    EXPECT_EQ(scratch_directories(), 1U);
  }
  EXPECT_NE(::kill(early_pid, 0), 0);  // reaped, not even a zombie
  const int descendant = pid_in(directory_ / "descendant");
  ASSERT_GT(descendant, 0);
  EXPECT_TRUE(gone(descendant));
  EXPECT_TRUE(scratch_is_empty());
}

}  // namespace
}  // namespace qeb
