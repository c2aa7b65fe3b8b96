// --keygen through the program: the key file's layout and permissions, and its public key and
// fingerprint checked with openssl and Python.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

unsigned permission_bits(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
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

TEST(ProgramKeygen, ReplacesAnExistingFileAndMakesItOwnerOnly) {
  TempDir directory;
  write_file(directory / "key.json", "old contents that are longer than nothing");
  ASSERT_EQ(::chmod((directory / "key.json").c_str(), 0644), 0);
  const ProcessResult result = run_in(directory.path(), QEB_TEST_PROGRAM, {"--keygen", "key.json"});
  ASSERT_EQ(result.exit_status, 0) << result.standard_error;
  parse_key_file(read_file(directory / "key.json"));
  EXPECT_EQ(permission_bits(directory / "key.json"), 0600u);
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

}  // namespace
}  // namespace qeb::e2e
