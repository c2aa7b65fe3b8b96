// Properties of sealing and verification over many random packs, in-process: the sealing mode
// itself (the sealing mode with --no-tsa into a private directory) makes each pack from random
// content, profile, content identifier, parent and sealing time; verify_pack_text checks it with a
// recording stub for the token check. Every pack verifies; every single-member change is caught by
// the check the member belongs to; no change of layout, member order or "tsa" member alters the
// outcome of the checks before the token step.
#include <gtest/gtest.h>

#include <sstream>
#include <tuple>

#include "base/json_text.hpp"
#include "keys/ed25519.hpp"
#include "keys/key_file.hpp"
#include "property/property_support.hpp"
#include "support/blocking_transport.hpp"
#include "support/key_files.hpp"
#include "support/mode_run.hpp"
#include "support/pack_verdict.hpp"
#include "support/temp_dir.hpp"
#include "verify/pack_verification.hpp"

namespace qeb::property {
namespace {

using testing::TempDir;
using testing::VerificationReport;
using testing::verify_pack_text;

constexpr int kPacks = 1000;
// A valid key that signs none of the packs: the built-in trusted issuer of this test.
constexpr const char* kUnrelatedIssuer =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

class NoNetwork final : public qeb::testing::BlockingTransport {
 public:
  HttpsOutcome post(const std::string&, std::string_view, ByteView) override {
    ADD_FAILURE() << "sealing with --no-tsa reached the network";
    return {};
  }
};

class FixedClock final : public WallClock {
 public:
  explicit FixedClock(EpochNanos reading) : reading_(reading) {}
  std::optional<EpochNanos> now() const override { return reading_; }

 private:
  EpochNanos reading_;
};

// Stands in for the token check and records what it was handed.
struct TokenCheckStub {
  int calls = 0;
  Json tsa;
  std::string root;

  TokenVerifier verifier() {
    return [this](const Json& member, std::string_view root_hex) {
      ++calls;
      tsa = member;
      root = std::string(root_hex);
      return tsa_result(TsaCode::kCryptoVerified, "stub");
    };
  }
};

// What the checks before the token step establish.
auto steps_before_token(const VerificationReport& report) {
  return std::make_tuple(report.content_id, report.root, report.fingerprint,
                         report.content_hash_valid, report.issuer_trusted, report.strict);
}

// Arguments as a user might order them: the positional three first, the options in any order, a
// "--parent" without value last.
ArgumentList sealing_arguments(Rng& rng, const std::filesystem::path& dir,
                               const std::string& profile, const std::string& content_id,
                               const std::optional<std::string>& parent, bool use_key) {
  std::vector<std::vector<std::string>> options = {{"--no-tsa"}};
  if (use_key) options.push_back({"--key", (dir / "key.json").string()});
  if (parent && !parent->empty()) options.push_back({"--parent", *parent});
  std::shuffle(options.begin(), options.end(), rng);
  ArgumentList arguments = {"qeb_pack_v5", (dir / "content.bin").string(), profile, content_id};
  for (const auto& option : options)
    arguments.insert(arguments.end(), option.begin(), option.end());
  if (parent && parent->empty()) arguments.push_back("--parent");
  return arguments;
}

TEST(PackProperties, RandomPacksVerifyAndEverySingleChangeIsCaughtByItsCheck) {
  const std::uint64_t seed = property_seed();
  SCOPED_TRACE("QEB_PROPERTY_SEED=" + std::to_string(seed));
  Rng rng(seed);
  TempDir dir;
  const auto key_pair = generate_key_pair();
  ASSERT_TRUE(key_pair.ok());
  ASSERT_TRUE(testing::write_key_file(dir / "key.json", *key_pair).ok());
  const std::string content_path = (dir / "content.bin").string();

  Settings settings;
  settings.tsa_provider = "unused";
  settings.tsa_endpoint = "https://unused.invalid/tsr";
  NoNetwork network;
  TokenCheckStub stub;
  const VerifyContext context{kUnrelatedIssuer, stub.verifier()};
  int mutated = 0;
  int relaid = 0;

  for (int i = 0; i < kPacks && !::testing::Test::HasFailure(); ++i) {
    SCOPED_TRACE("pack " + std::to_string(i));
    testing::write_file(content_path, random_bytes(rng, 3000));
    const std::string profile = random_text(rng, 24);
    const std::string content_id = random_text(rng, 40);
    std::optional<std::string> parent;  // nullopt: no --parent; "": --parent as last argument
    if (chance(rng, 0.6)) parent = chance(rng, 0.2) ? "" : random_text(rng, 30);
    const ArgumentList arguments =
        sealing_arguments(rng, dir.path(), profile, content_id, parent, chance(rng, 0.5));
    const FixedClock clock(static_cast<EpochNanos>(pick(rng, 4'102'444'800ull)) * 1'000'000'000u +
                           pick(rng, 1'000'000'000u));

    std::ostringstream out;
    std::ostringstream err;
    ModeIo io{out, err};
    // The pack goes to the test's own directory; the process's working directory stays.
    ASSERT_EQ(testing::run_mode(arguments, io, {&settings, &clock, &network, {}, dir.path()}), 0)
        << err.str();
    // A "--parent" given last is taken as absent, with a warning line.
    EXPECT_EQ(err.str(),
              parent && parent->empty() ? "qeb_pack_v5: warning: --parent has no value\n" : "");
    const std::string file_name = expected_pack_name(content_id);
    EXPECT_TRUE(out.str().ends_with("\nPACK CREATED: " + file_name + "\n"));
    const std::string text = testing::read_file(dir / file_name);
    std::filesystem::remove(dir / file_name);
    const Json pack = Json::parse(text);
    EXPECT_EQ(pack["content_id"], content_id);
    EXPECT_EQ(pack["profile"], profile);
    EXPECT_EQ(pack["parent"], parent.value_or(""));
    EXPECT_EQ(pack["tsa"], Json({{"present", false}}));

    const VerifyOptions with_content{file_name, content_path, false, {}};
    const VerifyOptions without_content{file_name, std::nullopt, false, {}};
    stub = {};
    const auto verdict = verify_pack_text(text, with_content, context);
    ASSERT_TRUE(verdict.ok()) << verdict.error().code << ": " << verdict.error().reason << "\n"
                              << text;
    const auto baseline = steps_before_token(*verdict);
    EXPECT_EQ(verdict->content_id, content_id);
    EXPECT_EQ(verdict->root, pack["root"]);
    EXPECT_EQ(verdict->fingerprint, pack["signatures"][0]["fingerprint"]);
    EXPECT_TRUE(verdict->content_hash_valid);
    EXPECT_FALSE(verdict->issuer_trusted);
    EXPECT_EQ(stub.calls, 1);
    EXPECT_EQ(stub.tsa, pack["tsa"]);
    EXPECT_EQ(stub.root, pack["root"]);

    for (const Mutation& mutation : mutations()) {
      SCOPED_TRACE(std::string(mutation.member) + ": " + mutation.change);
      Json changed = pack;
      mutation.apply(changed, rng);
      ASSERT_NE(changed.dump(), pack.dump());
      const std::string changed_text = pretty_json(changed);
      ++mutated;
      for (const bool artifact : {true, false}) {
        stub = {};
        const auto failed =
            verify_pack_text(changed_text, artifact ? with_content : without_content, context);
        ASSERT_FALSE(failed.ok()) << changed_text;
        EXPECT_EQ(code_text(failed.error().code),
                  artifact ? mutation.code_with_content : mutation.code_without_content)
            << failed.error().reason << "\n"
            << changed_text;
        EXPECT_EQ(stub.calls, 0);
      }
    }

    for (const Layout& layout : layouts()) {
      SCOPED_TRACE(layout.name);
      const std::string relaid_text = layout.text(pack, text, rng);
      ASSERT_NE(relaid_text, text);
      ++relaid;
      stub = {};
      const auto same = verify_pack_text(relaid_text, with_content, context);
      ASSERT_TRUE(same.ok()) << same.error().code << "\n" << relaid_text;
      EXPECT_EQ(steps_before_token(*same), baseline);
      EXPECT_EQ(stub.calls, 1);
    }

    for (const TsaChange& change : tsa_changes()) {
      SCOPED_TRACE(std::string("tsa ") + change.name);
      Json changed = pack;
      const std::optional<Json> member = change.value(rng);
      if (member) {
        changed["tsa"] = *member;
      } else {
        changed.erase("tsa");
      }
      ++relaid;
      stub = {};
      const auto same = verify_pack_text(pretty_json(changed), with_content, context);
      ASSERT_TRUE(same.ok()) << same.error().code;
      EXPECT_EQ(steps_before_token(*same), baseline);
      if (member) {
        EXPECT_EQ(stub.calls, 1);
        EXPECT_EQ(stub.tsa, *member);
        EXPECT_EQ(stub.root, pack["root"]);
      } else {
        EXPECT_EQ(stub.calls, 0);
        EXPECT_EQ(code_text(same->tsa.code), "TSA_NOT_PRESENT");
      }
    }
  }
  ::testing::Test::RecordProperty("sealed_packs", kPacks);
  ::testing::Test::RecordProperty("mutated_packs", mutated);
  ::testing::Test::RecordProperty("relaid_packs", relaid);
}

}  // namespace
}  // namespace qeb::property
