// A smaller random sample through the built program: packs sealed from random arguments are byte
// for byte what Python's json module writes for the same value, carry the root Python's hashlib
// computes and the content digest of the file, and verify; single-member changes fail with the
// code of their check, and other layouts or "tsa" members give the same verdict report.
#include <gtest/gtest.h>

#include "e2e/e2e_support.hpp"
#include "property/property_support.hpp"

namespace qeb::property {
namespace {

using e2e::run_in;
using testing::ProcessResult;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr int kProgramPacks = 24;

// pack_tool.py's "describe" for each pack and content file pair on the command line, one JSON
// line each.
constexpr const char* kDescribeAll =
    "import sys\n"
    "sys.path.insert(0, '" QEB_TEST_SOURCE_DIR
    "/tests/e2e')\n"
    "import pack_tool\n"
    "for pack, content in zip(sys.argv[1::2], sys.argv[2::2]):\n"
    "    pack_tool.describe(pack, content)\n";
constexpr int kMutationsPerPack = 3;

TEST(ProgramPackProperties, RandomPacksAgreeWithPythonAndEveryChangeIsCaught) {
  const std::uint64_t seed = property_seed() + 1;
  SCOPED_TRACE("QEB_PROPERTY_SEED=" + std::to_string(seed - 1));
  Rng rng(seed);
  TempDir dir;
  ASSERT_EQ(run_in(dir.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
  const std::string content_path = (dir / "content.bin").string();
  const auto& rows = mutations();
  // The "tsa" changes whose verdict does not depend on a token check that can run.
  const std::vector<const TsaChange*> tsa_rows = {&tsa_changes()[0], &tsa_changes()[1],
                                                  &tsa_changes()[2]};
  int mutated = 0;
  int relaid = 0;
  struct Sample {
    std::string name;  // of the kept pack (.json) and content (.bin)
    std::string text;
    nlohmann::json pack;
  };
  std::vector<Sample> samples;
  std::vector<std::filesystem::path> reports;  // every --json report, for the schema

  for (int i = 0; i < kProgramPacks && !::testing::Test::HasFailure(); ++i) {
    SCOPED_TRACE("pack " + std::to_string(i));
    write_file(content_path, random_bytes(rng, 3000));
    const std::string profile = random_text(rng, 24);
    const std::string content_id = random_text(rng, 40);
    const std::string parent = random_text(rng, 30);
    std::vector<std::string> arguments = {"content.bin", profile,    content_id,
                                          "--no-tsa",    "--parent", parent};
    if (chance(rng, 0.5)) arguments.insert(arguments.end(), {"--key", "key.json"});
    const ProcessResult sealed = run_in(dir.path(), QEB_TEST_PROGRAM, arguments);
    ASSERT_EQ(sealed.exit_status, 0) << sealed.standard_error;
    EXPECT_EQ(sealed.standard_error, "");

    const std::string file_name = expected_pack_name(content_id);
    const std::string text = read_file(dir / file_name);
    const nlohmann::json pack = nlohmann::json::parse(text);
    // Kept for Python, which reads all of them in one run at the end.
    const std::string kept = "sample_" + std::to_string(i);
    std::filesystem::copy_file(dir / file_name, dir / (kept + ".json"));
    std::filesystem::copy_file(content_path, dir / (kept + ".bin"));
    samples.push_back({kept, text, pack});
    EXPECT_EQ(sealed.standard_output,
              e2e::text_lines({"Tessarin Evidence Pack V5", "profile:     " + profile,
                               "content_id:  " + content_id,
                               "hash:        " + pack["content_hash"]["digest"].get<std::string>(),
                               "sealed_at:   " + pack["sealed_at"].get<std::string>(),
                               "root:        " + pack["root"].get<std::string>(),
                               "tsa:         none", "PACK CREATED: " + file_name}));
    std::filesystem::remove(dir / file_name);

    const auto verify = [&](const std::string& pack_text) {
      write_file(dir / "pack.json", pack_text);
      return run_in(dir.path(), QEB_TEST_PROGRAM,
                    {"--verify", "pack.json", "--content", "content.bin"});
    };
    const ProcessResult verified = verify(text);
    ASSERT_EQ(verified.exit_status, 0) << verified.standard_error;
    const ProcessResult verified_report =
        run_in(dir.path(), QEB_TEST_PROGRAM,
               {"--verify", "pack.json", "--content", "content.bin", "--json"});
    EXPECT_EQ(verified_report.exit_status, 0);
    write_file(dir / ("verified_" + std::to_string(i) + ".json"), verified_report.standard_output);
    reports.push_back(dir / ("verified_" + std::to_string(i) + ".json"));
    EXPECT_TRUE(verified.standard_output.starts_with(
        "PACK VERIFIED\ncontent_id:      " + e2e::pack_tool({"shown", content_id}) + "\n"))
        << verified.standard_output;

    for (int k = 0; k < kMutationsPerPack; ++k) {
      const Mutation& mutation = rows[(i * kMutationsPerPack + k) % rows.size()];
      SCOPED_TRACE(std::string(mutation.member) + ": " + mutation.change);
      nlohmann::json changed = pack;
      mutation.apply(changed, rng);
      ++mutated;
      const ProcessResult failed = verify(changed.dump(2));
      EXPECT_EQ(failed.exit_status, 1);
      EXPECT_EQ(failed.standard_output, "");
      EXPECT_TRUE(failed.standard_error.starts_with(std::string("VERIFICATION FAILED\nCode: ") +
                                                    mutation.code_with_content + "\n"))
          << failed.standard_error;
      // The same run with --json: the same status and code, as one object on standard output
      // (checked against the schema below), nothing on standard error.
      const ProcessResult reported =
          run_in(dir.path(), QEB_TEST_PROGRAM,
                 {"--verify", "pack.json", "--content", "content.bin", "--json"});
      EXPECT_EQ(reported.exit_status, 1);
      EXPECT_EQ(reported.standard_error, "");
      const auto report = nlohmann::json::parse(reported.standard_output, nullptr, false);
      ASSERT_FALSE(report.is_discarded()) << reported.standard_output;
      EXPECT_EQ(report["verdict"], "failed");
      EXPECT_EQ(report["code"], mutation.code_with_content);
      const std::filesystem::path kept_report =
          dir / ("report_" + std::to_string(mutated) + ".json");
      write_file(kept_report, reported.standard_output);
      reports.push_back(kept_report);
    }

    const Layout& layout = layouts()[i % layouts().size()];
    const TsaChange& change = *tsa_rows[i % tsa_rows.size()];
    nlohmann::json changed = pack;
    const auto member = change.value(rng);
    if (member) {
      changed["tsa"] = *member;
    } else {
      changed.erase("tsa");
    }
    for (const std::string& same : {layout.text(pack, text, rng), changed.dump(2)}) {
      ++relaid;
      const ProcessResult result = verify(same);
      EXPECT_EQ(result.exit_status, 0) << result.standard_error;
      EXPECT_EQ(result.standard_output, verified.standard_output)
          << layout.name << " / tsa " << change.name;
    }
  }

  EXPECT_EQ(e2e::verify_report_schema_errors(reports), "");

  // Python's json and hashlib on every pack: its layout, root, fingerprint and content digest.
  std::vector<std::string> argv = {QEB_TEST_PYTHON, "-c", kDescribeAll};
  for (const Sample& sample : samples) {
    argv.push_back((dir / (sample.name + ".json")).string());
    argv.push_back((dir / (sample.name + ".bin")).string());
  }
  const ProcessResult python = testing::run_process(argv);
  ASSERT_EQ(python.exit_status, 0) << python.standard_error;
  const auto descriptions = e2e::lines(python.standard_output);
  ASSERT_EQ(descriptions.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE("pack " + std::to_string(i));
    const Sample& sample = samples[i];
    const nlohmann::json described = nlohmann::json::parse(descriptions[i]);
    EXPECT_EQ(sample.text, described["pretty"].get<std::string>());
    EXPECT_EQ(sample.pack["root"], described["root"]);
    EXPECT_EQ(sample.pack["signatures"][0]["fingerprint"], described["fingerprint"]);
    EXPECT_EQ(sample.pack["content_hash"]["digest"],
              described["sha256"][(dir / (sample.name + ".bin")).string()]);
  }
  ::testing::Test::RecordProperty("program_sealed_packs", kProgramPacks);
  ::testing::Test::RecordProperty("program_mutated_packs", mutated);
  ::testing::Test::RecordProperty("program_relaid_packs", relaid);
}

}  // namespace
}  // namespace qeb::property
