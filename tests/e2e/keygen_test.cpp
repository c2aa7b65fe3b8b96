// --keygen through the program: the key file's layout and permissions, and its public key and
// fingerprint checked with openssl and Python.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/e2e_support.hpp"

namespace qeb::e2e {
namespace {

using testing::read_file;
using testing::write_file;

struct KeyFile {
  std::string fingerprint;
  std::string private_hex;
  std::string public_hex;
};

// Parses the exact layout of a key file; fails the test when it differs.
KeyFile parse_key_file(const std::string& text) {
  static const std::regex layout(
      "\\{\n"
      "  \"fingerprint\": \"([0-9a-f]{16})\",\n"
      "  \"private\": \"([0-9a-f]{64})\",\n"
      "  \"public\": \"([0-9a-f]{64})\"\n"
      "\\}");
  std::smatch match;
  EXPECT_TRUE(std::regex_match(text, match, layout)) << text;
  if (match.empty()) return {};
  return {match[1], match[2], match[3]};
}

// The public key that openssl derives from a raw Ed25519 seed (PKCS#8 wrapping, RFC 8410).
std::string openssl_public_key(const std::string& seed_hex) {
  TempDir directory;
  const std::string der_hex = "302e020100300506032b657004220420" + seed_hex;
  std::string der;
  for (std::size_t i = 0; i < der_hex.size(); i += 2) {
    der.push_back(static_cast<char>(std::stoi(der_hex.substr(i, 2), nullptr, 16)));
  }
  write_file(directory / "private.der", der);
  const ProcessResult result =
      openssl(directory.path(), {"pkey", "-inform", "DER", "-in", "private.der", "-pubout",
                                 "-outform", "DER", "-out", "public.der"});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  const std::string public_der = read_file(directory / "public.der");
  EXPECT_EQ(public_der.size(), 44u);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 12; i < public_der.size(); ++i) {
    const auto byte = static_cast<unsigned char>(public_der[i]);
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return hex;
}

TEST(ProgramKeygen, WritesTheKeyFileAndPrintsPathAndFingerprint) {
  TempDir directory;
  std::filesystem::create_directory(directory / "keys");
  const ProcessResult result =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "keys/./signer.json"});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "");
  const KeyFile key = parse_key_file(read_file(directory / "keys" / "signer.json"));
  EXPECT_EQ(result.standard_output,
            "Key generated: keys/./signer.json\nFingerprint: " + key.fingerprint + "\n");
  EXPECT_EQ(key.fingerprint, pack_tool({"fingerprint", key.public_hex}));
  EXPECT_EQ(key.public_hex, openssl_public_key(key.private_hex));
  EXPECT_EQ(permission_bits(directory / "keys" / "signer.json"), 0600u);
  EXPECT_EQ(entries(directory / "keys"), std::vector<std::string>{"signer.json"});
}

// An existing key file is replaced only with --force, wherever it stands after the path; the
// replacement is owner-only whatever the old file's mode. A link at the path stays a link, and the
// file it leads to is the one replaced.
TEST(ProgramKeygen, ForceReplacesAnExistingFileAndMakesItOwnerOnly) {
  const std::vector<std::string> cases[] = {
      {"--keygen", "key.json", "--force"},
      {"--keygen", "key.json", "extra", "--force"},
      {"--keygen", "key.json", "--force", "--force"},
      {"--keygen", "link.json", "--force"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments[1] + " " + arguments[2]);
    TempDir directory;
    write_file(directory / "key.json", "old contents that are longer than nothing");
    ASSERT_EQ(::chmod((directory / "key.json").c_str(), 0644), 0);
    std::filesystem::create_symlink("key.json", directory / "link.json");
    const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, arguments);
    ASSERT_EQ(result.exit_status, 0) << result.standard_error;
    const KeyFile key = parse_key_file(read_file(directory / "key.json"));
    EXPECT_EQ(result.standard_output,
              "Key generated: " + arguments[1] + "\nFingerprint: " + key.fingerprint + "\n");
    EXPECT_EQ(permission_bits(directory / "key.json"), 0600u);
    EXPECT_TRUE(std::filesystem::is_symlink(directory / "link.json"));
    EXPECT_EQ(entries(directory.path()), (std::vector<std::string>{"key.json", "link.json"}));
  }
}

// A dangling link at the path names the key file to create; the link stays.
TEST(ProgramKeygen, CreatesTheFileADanglingLinkNames) {
  TempDir directory;
  std::filesystem::create_directory(directory / "keys");
  std::filesystem::create_symlink("keys/signer.json", directory / "signer.json");
  const ProcessResult result =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "signer.json"});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  const KeyFile key = parse_key_file(read_file(directory / "keys" / "signer.json"));
  EXPECT_EQ(result.standard_output,
            "Key generated: signer.json\nFingerprint: " + key.fingerprint + "\n");
  EXPECT_EQ(permission_bits(directory / "keys" / "signer.json"), 0600u);
  EXPECT_EQ(std::filesystem::read_symlink(directory / "signer.json"), "keys/signer.json");
  EXPECT_EQ(entries(directory / "keys"), std::vector<std::string>{"signer.json"});
}

// Two runs that make one key file at the same moment: exactly one stores its key and says so; the
// other reports "key file exists" and prints nothing on standard output. The file holds the key
// whose fingerprint the winner printed. Pairs of runs are started together, many pairs at once.
TEST(ProgramKeygen, OfTwoConcurrentRunsExactlyOneWins) {
  constexpr int kPairs = 60;
  TempDir directory;
  std::filesystem::create_directory(directory / "out");
  const std::string script =
      "i=0\n"
      "while [ $i -lt \"$2\" ]; do\n"
      "  for side in a b; do\n"
      "    (\"$1\" --keygen k$i.json >out/$i.$side.out 2>out/$i.$side.err;"
      " echo $? >out/$i.$side.status) &\n"
      "  done\n"
      "  i=$((i + 1))\n"
      "done\n"
      "wait\n";
  ProcessOptions options;
  options.working_directory = directory.path();
  const ProcessResult race = testing::run_process(
      {"/bin/sh", "-c", script, "sh", QEB_TEST_PROGRAM, std::to_string(kPairs)}, options);
  ASSERT_EQ(race.exit_status, 0) << race.standard_error;

  std::vector<std::string> expected_files;
  for (int i = 0; i < kPairs; ++i) {
    const std::string name = "k" + std::to_string(i) + ".json";
    SCOPED_TRACE(name);
    expected_files.push_back(name);
    std::map<std::string, ProcessResult> side;
    for (const std::string which : {"a", "b"}) {
      const auto stem = directory / "out" / (std::to_string(i) + "." + which);
      ProcessResult& r = side[which];
      r.exit_status = std::stoi(read_file(stem.string() + ".status"));
      r.standard_output = read_file(stem.string() + ".out");
      r.standard_error = read_file(stem.string() + ".err");
    }
    const bool a_won = side["a"].exit_status == 0;
    const ProcessResult& winner = side[a_won ? "a" : "b"];
    const ProcessResult& loser = side[a_won ? "b" : "a"];
    EXPECT_EQ(winner.exit_status, 0) << winner.standard_error;
    EXPECT_EQ(winner.standard_error, "");
    EXPECT_EQ(loser.exit_status, 101) << loser.standard_output;
    EXPECT_EQ(loser.standard_output, "");
    EXPECT_EQ(loser.standard_error,
              "qeb_pack_v5: cannot write key file " + name + ": key file exists\n");
    const KeyFile key = parse_key_file(read_file(directory / name));
    EXPECT_EQ(winner.standard_output,
              "Key generated: " + name + "\nFingerprint: " + key.fingerprint + "\n");
    EXPECT_EQ(permission_bits(directory / name), 0600u);
  }
  std::filesystem::remove_all(directory / "out");
  std::sort(expected_files.begin(), expected_files.end());
  EXPECT_EQ(entries(directory.path()), expected_files);  // and no temporary file
}

TEST(ProgramKeygen, TwoRunsMakeDifferentKeys) {
  TempDir directory;
  ASSERT_EQ(run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "a.json"}).exit_status, 0);
  ASSERT_EQ(run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "b.json"}).exit_status, 0);
  const KeyFile a = parse_key_file(read_file(directory / "a.json"));
  const KeyFile b = parse_key_file(read_file(directory / "b.json"));
  EXPECT_NE(a.private_hex, b.private_hex);
  EXPECT_NE(a.public_hex, b.public_hex);
  EXPECT_NE(a.fingerprint, b.fingerprint);
}

TEST(ProgramKeygen, UnwritableTargetStopsWithoutOutput) {
  TempDir directory;
  const ProcessResult result =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "missing/key.json"});
  EXPECT_EQ(result.exit_status, 101);
  EXPECT_EQ(result.standard_output, "");
  EXPECT_FALSE(result.standard_error.empty());
  EXPECT_TRUE(entries(directory.path()).empty());
}

// The key file signs packs: the pack carries the key file's public key and fingerprint.
TEST(ProgramKeygen, KeyFileSignsPacks) {
  TempDir directory;
  ASSERT_EQ(run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"}).exit_status, 0);
  const KeyFile key = parse_key_file(read_file(directory / "key.json"));
  write_file(directory / "c.bin", "x");
  const ProcessResult seal = run_in(directory.path(), QEB_TEST_PROGRAM,
                                    {"c.bin", "p", "id", "--key", "key.json", "--no-tsa"});
  ASSERT_EQ(seal.exit_status, 0) << seal.standard_error;
  const auto pack = read_json(directory / "id_v5_pack.json");
  EXPECT_EQ(pack["signatures"][0]["public_key"], key.public_hex);
  EXPECT_EQ(pack["signatures"][0]["fingerprint"], key.fingerprint);
}

// --public-key prints the key file's "public" member and a line feed, for a plain and for an
// encrypted key file (no passphrase asked); a file that is no key file stops the run naming it.
TEST(ProgramPublicKey, PrintsThePublicMemberOfEitherKind) {
  TempDir directory;
  ASSERT_EQ(run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "plain.json"}).exit_status, 0);
  write_file(directory / "pass.txt", "a passphrase\n");
  ASSERT_EQ(run_in(directory.path(), QEB_TEST_PROGRAM,
                   {"--keygen", "sealed.json", "--encrypt", "--passphrase-file", "pass.txt"})
                .exit_status,
            0);
  for (const std::string name : {"plain.json", "sealed.json"}) {
    ProcessOptions no_passphrase;
    no_passphrase.environment["QEB_PACK_PASSPHRASE"] = std::nullopt;
    const ProcessResult result =
        run_in(directory.path(), QEB_TEST_PROGRAM, {"--public-key", name}, no_passphrase);
    EXPECT_EQ(result.exit_status, 0) << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    EXPECT_EQ(result.standard_output,
              read_json(directory / name)["public"].get<std::string>() + "\n");
  }

  // The quick start's pattern: the printed key is what --trusted-key takes.
  write_file(directory / "c.bin", "content");
  ASSERT_EQ(run_in(directory.path(), QEB_TEST_PROGRAM,
                   {"c.bin", "p", "id", "--no-tsa", "--key", "plain.json"})
                .exit_status,
            0);
  std::string key =
      run_in(directory.path(), QEB_TEST_PROGRAM, {"--public-key", "plain.json"}).standard_output;
  key.pop_back();
  const ProcessResult verified = run_in(directory.path(), QEB_TEST_PROGRAM,
                                        {"--verify", "id_v5_pack.json", "--trusted-key", key});
  EXPECT_NE(verified.standard_output.find("issuer_trusted:  true"), std::string::npos);

  struct Row {
    std::vector<std::string> arguments;
    int status;
    std::string error;
  };
  const Row rows[] = {
      {{"--public-key", "missing.json"},
       101,
       "qeb_pack_v5: cannot read key file missing.json: No such file or directory (os error 2)\n"},
      {{"--public-key", "id_v5_pack.json"},
       101,
       "qeb_pack_v5: key file id_v5_pack.json has no \"private\" member\n"},
      {{"--public-key"},
       2,
       "qeb_pack_v5: --public-key needs <keyfile>\nUsage: qeb_pack_v5 --public-key <keyfile>\n"},
      {{"--public-key", "plain.json", "--json"},
       2,
       "qeb_pack_v5: unknown option --json\nUsage: qeb_pack_v5 --public-key <keyfile>\n"},
  };
  for (const Row& row : rows) {
    const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, row.arguments);
    EXPECT_EQ(result.exit_status, row.status) << row.arguments.back();
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, row.error);
  }
}

}  // namespace
}  // namespace qeb::e2e
