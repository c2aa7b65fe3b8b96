/*
 * Checks the plain JSON key file from both ends: the text and mode written for a key pair, and
 * what reading such a file accepts or refuses. Many of the tests start from one fixed key pair
 * whose seed, public key and fingerprint are known, put a file into a fresh TempDir and compare
 * what load_key_file returns. Refusals run from tables of malformed texts, and quotes then
 * searches their messages for pieces of the seed. The keygen tests go through run_mode with string
 * streams for the two outputs; that key is new on each run, so they take their expected values
 * from the file it wrote.
 */
#include "keys/key_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string>

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "support/key_files.hpp"
#include "support/mode_run.hpp"
#include "support/rfc8032_key.hpp"
#include "support/temp_dir.hpp"

namespace qeb {
namespace {

using testing::load_key_file;
using testing::TempDir;
using testing::write_key_file;

// RFC 8032 TEST 1.
using testing::kFingerprint;
using testing::kPublicHex;
using testing::kSeedHex;
using testing::test_key_pair;

// The copy is bounded by the decoded bytes, not by the key, so the text must decode to exactly the
// key's length: 64 hex characters for 32 bytes. Text that is not hex has no value to take.
Ed25519PublicKey public_key_from_hex(const std::string& text) {
  const Bytes bytes = hex_decode(text).value();
  Ed25519PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Seeds are compared as hex so that a mismatch prints readable text. It prints the whole seed,
// which is fine only for test keys.
std::string seed_hex_of(const KeyPair& pair) {
  return hex_encode(ByteView(pair.seed.data(), pair.seed.size()));
}

// The mask 07777 keeps the set-id and sticky bits as well as the nine permission bits, so an
// unexpected special bit also fails a comparison with 0600. If stat fails, the failure is recorded
// and the zeroed struct gives 0.
mode_t permissions(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0);
  return status.st_mode & 07777;
}

TEST(KeyFingerprint, FirstSixteenHexOfSha256OverTheRawKey) {
  // The hash input is the 32 decoded bytes, not their 64 hex characters, and 16 hex characters are
  // the first 8 bytes of the digest. Several keys are used so that a fixed or cached answer cannot
  // pass.
  const std::pair<const char*, const char*> cases[] = {
      {kPublicHex, kFingerprint},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "39f713d0a644253f"},
      {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "dac073e0123bdea5"},
      {"278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e", "91384c411e5af296"},
  };
  for (const auto& [key, fingerprint] : cases) {
    EXPECT_EQ(key_fingerprint(public_key_from_hex(key)), fingerprint) << key;
  }
}

TEST(KeyFileText, ExactLayout) {
  const SecretText text = key_file_text(test_key_pair());
  // Spelled out by hand so that a change in indentation, member order or spacing shows up here
  // even if the writer and pretty_json change together. The text ends at the closing brace, with
  // no line break after it.
  const std::string expected = std::string("{\n  \"fingerprint\": \"") + kFingerprint +
                               "\",\n  \"private\": \"" + kSeedHex + "\",\n  \"public\": \"" +
                               kPublicHex + "\"\n}";
  EXPECT_EQ(text.view(), expected);
  // The same text the pretty writer gives for the three members.
  const Json object = {
      {"public", kPublicHex}, {"private", kSeedHex}, {"fingerprint", kFingerprint}};
  EXPECT_EQ(text.view(), pretty_json(object));
}

TEST(WriteKeyFile, OwnerOnlyAndReplacing) {
  TempDir dir;
  const auto path = dir / "key.json";
  // The old content is there to be replaced in full, and the 0644 mode set next must not carry
  // over to the new key.
  testing::write_file(path, "an older, longer file that is to be replaced completely");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // With a umask of 0 nothing is masked out of a new file's mode, so the 0600 checks below see
  // what the writer itself asked for. Under a umask such as 077, a file created with 0666 would
  // come out as 0600 and hide the difference.
  const mode_t previous = ::umask(0);
  const Status written = write_key_file(path, test_key_pair());
  const Status fresh = write_key_file(dir / "fresh.json", test_key_pair());
  ::umask(previous);
  // The checks come after the umask is restored because a failing ASSERT returns from the test,
  // which would leave the whole process with a umask of 0.
  ASSERT_TRUE(written.ok()) << written.error();
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(testing::read_file(path), std::string(key_file_text(test_key_pair()).view()));
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(permissions(dir / "fresh.json"), 0600u);
}

TEST(LoadKeyFile, DerivesEverythingFromPrivate) {
  const std::string upper = [] {
    std::string text = kSeedHex;
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
  }();
  // The same 64 digits as the seed with letter case varied, so it must load to the same bytes.
  const std::string mixed = "9D61b19DEFFD5a60ba844af492ec2cc44449c5697b326919703bac031CAE7F60";
  // Each text carries the same seed, so each must give the same key pair. The stored public key
  // and fingerprint are not consulted: the row with another pair's public key still loads to the
  // one derived from the seed, and a number or null in those members is no error.
  const std::pair<const char*, std::string> cases[] = {
      {"as written", std::string(key_file_text(test_key_pair()).view())},
      {"upper-case private", R"({"private": ")" + upper + R"("})"},
      {"mixed-case private", R"({"private": ")" + mixed + R"("})"},
      {"only private", std::string(R"({"private":")") + kSeedHex + R"("})"},
      {"wrong public and fingerprint",
       std::string(R"({"fingerprint": "0000000000000000", "private": ")") + kSeedHex +
           R"(", "public": "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"})"},
      {"public and fingerprint of the wrong type",
       std::string(R"({"fingerprint": 7, "public": null, "private": ")") + kSeedHex + R"("})"},
      {"other members, other order, other white space",
       std::string("\n\t{ \"comment\" : {\"nested\": [1, 2]},\r\n  \"private\" : \"") + kSeedHex +
           "\" , \"zzz\": true }\n"},
  };
  const KeyPair expected = test_key_pair();
  TempDir dir;
  for (const auto& [why, text] : cases) {
    const auto path = dir / "key.json";
    testing::write_file(path, text);
    auto loaded = load_key_file(path);
    ASSERT_TRUE(loaded.ok()) << why << ": " << loaded.error();
    // The seed is encoded again before comparing, so the upper-case and mixed-case rows end up in
    // the same spelling as kSeedHex.
    EXPECT_EQ(seed_hex_of(loaded.value()), kSeedHex) << why;
    EXPECT_EQ(loaded->public_key, expected.public_key) << why;
    EXPECT_EQ(key_fingerprint(loaded->public_key), kFingerprint) << why;
  }
}

// True when `error` holds any ten consecutive characters of `secret`, in either letter case.
bool quotes(std::string error, std::string secret) {
  const auto lower = [](std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(error);
  lower(secret);
  // A window of ten catches a message that shows only part of the key. A 64-character seed gives
  // 55 windows, starting at 0 to 54. Adding to i instead of subtracting from size() keeps the
  // unsigned arithmetic from wrapping for a secret under ten characters, which has no window and
  // gives false.
  for (std::size_t i = 0; i + 10 <= secret.size(); ++i) {
    if (error.find(secret.substr(i, 10)) != std::string::npos) return true;
  }
  return false;
}

TEST(LoadKeyFile, FaultsNeverQuoteTheKey) {
  const std::string seed = kSeedHex;
  // Replaces character 40 and keeps the length at 64, so a length check alone cannot refuse it;
  // the digit itself has to be rejected.
  const std::string with_g = seed.substr(0, 40) + "g" + seed.substr(41);
  // The rows go from broken encoding, through broken JSON and the wrong shape, to a string that is
  // not 64 hex digits. The "0x prefix" and "space inside" rows also keep 64 characters, while 62
  // and 66 are whole bytes, 31 and 33, and so fail on length rather than on an odd digit.
  const std::pair<const char*, std::string> cases[] = {
      {"not UTF-8", R"({"private": ")" + seed + "\", \"note\": \"\xff\xfe\"}"},
      {"not UTF-8 inside private", R"({"private": ")" + seed.substr(0, 62) + "\xc3\"}"},
      {"empty file", ""},
      {"not JSON: missing brace", R"({"private": ")" + seed + "\""},
      {"not JSON: unterminated string", R"({"private": ")" + seed},
      {"not JSON: bad escape after the key", R"({"private": ")" + seed + R"(\q"})"},
      {"not JSON: short unicode escape", R"({"private": ")" + seed + R"(\u12"})"},
      {"not JSON: raw line break in the string", R"({"private": ")" + seed + "\n\"}"},
      {"not JSON: bare key", "private: " + seed},
      {"not JSON: unquoted value", R"({"private": )" + seed + "}"},
      {"top level is an array", R"([")" + seed + R"("])"},
      {"top level is a string", R"(")" + seed + R"(")"},
      {"no private member", R"({"public": ")" + std::string(kPublicHex) + R"("})"},
      {"member name in another case", R"({"Private": ")" + seed + R"("})"},
      {"private is a number", R"({"private": 12345})"},
      {"private is null", R"({"private": null})"},
      {"private is an array", R"({"private": [")" + seed + R"("]})"},
      {"private is an object", R"({"private": {"hex": ")" + seed + R"("}})"},
      {"62 hex characters", R"({"private": ")" + seed.substr(0, 62) + R"("})"},
      {"63 hex characters", R"({"private": ")" + seed.substr(0, 63) + R"("})"},
      {"66 hex characters", R"({"private": ")" + seed + R"(00"})"},
      {"128 hex characters", R"({"private": ")" + seed + seed + R"("})"},
      {"empty private", R"({"private": ""})"},
      {"letter beyond f", R"({"private": ")" + with_g + R"("})"},
      {"0x prefix", R"({"private": "0x)" + seed.substr(2) + R"("})"},
      {"space inside", R"({"private": ")" + seed.substr(0, 31) + " " + seed.substr(32) + R"("})"},
  };
  TempDir dir;
  for (const auto& [why, text] : cases) {
    const auto path = dir / "key.json";
    testing::write_file(path, text);
    auto loaded = load_key_file(path);
    ASSERT_FALSE(loaded.ok()) << why;
    EXPECT_FALSE(loaded.error().empty()) << why;
    // Searching for the full seed works for the altered rows too: the one with the "g" still holds
    // its first 40 characters unchanged, far more than the ten that quotes looks for.
    EXPECT_FALSE(quotes(loaded.error(), kSeedHex)) << why << ": " << loaded.error();
  }
  // A path that cannot be read must report the system error: 2 is ENOENT for the missing file, 21
  // is EISDIR for opening a directory as a file.
  auto missing = load_key_file(dir / "missing.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
  auto directory = load_key_file(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_NE(directory.error().find("(os error 21)"), std::string::npos) << directory.error();
}

// Key files that an earlier reader loaded (it stopped at a NUL byte, kept the last of two
// "private" members) or reported with the key in its message (an unquoted seed that reads as a
// number too large for a double). Each is refused as not JSON, at its position, without key
// material in the message.
TEST(LoadKeyFile, AmbiguousTextIsRefusedWithoutQuotingTheKey) {
  const std::string seed = kSeedHex;
  // 64 hex characters that also read as one JSON number: 16 digits, "e", 47 digits.
  const std::string numeric_seed =
      "3141592653589793e32384626433832795028841971693993751058209749445";
  // Every ten-character window of this seed is ten sevens, so any run of ten digits copied from it
  // into the message is found.
  const std::string digit_seed(64, '7');
  // The secret is kept apart from the text because the rows hide different seeds; the row with two
  // seeds joins both, so a quote of either one is caught.
  struct Row {
    const char* why;
    std::string text;
    std::string secret;
    std::string error;
  };
  // Positions count from 1. In the second row the opening {"private": " takes 13 columns, the seed
  // 14 to 77, the quote 78 and the brace 79, which puts the NUL at column 80. The explicit lengths
  // given to std::string keep the NUL, where a plain C string would end at it.
  const Row rows[] = {
      {"NUL and garbage after a key file as written",
       std::string(key_file_text(test_key_pair()).view()) + std::string("\0garbage", 8), seed,
       "unexpected characters after the JSON value at line 5 column 2"},
      {"NUL after the closing brace", R"({"private": ")" + seed + std::string("\"}\0", 3), seed,
       "unexpected characters after the JSON value at line 1 column 80"},
      {"two private members",
       R"({"private": ")" + seed + R"(",)" + "\n" + R"( "private": ")" + numeric_seed + R"("})",
       seed + numeric_seed, "duplicate member name at line 2 column 2"},
      {"two private members, one written with an escape",
       R"({"private": ")" + seed + R"(", "priv\u0061te": ")" + seed + R"("})", seed,
       "duplicate member name at line 1 column 81"},
      {"unquoted seed that reads as a number too large for a double",
       R"({"private": )" + numeric_seed + "}", numeric_seed,
       "number too large for a double at line 1 column 13"},
      {"unquoted seed of decimal digits", R"({"private": )" + digit_seed + "}", digit_seed,
       "integer outside the 64-bit range at line 1 column 13"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    const auto path = dir / "key.json";
    testing::write_file(path, row.text);
    auto loaded = load_key_file(path);
    ASSERT_FALSE(loaded.ok()) << row.why;
    // The whole message is compared, so the path, the reason and the position are all fixed.
    EXPECT_EQ(loaded.error(), "key file " + path.string() + " is not JSON: " + row.error)
        << row.why;
    EXPECT_FALSE(quotes(loaded.error(), row.secret)) << row.why << ": " << loaded.error();
  }
}

TEST(KeygenMode, WritesTheFileThenPrintsPathAndFingerprint) {
  TempDir dir;
  // The space in the name shows that the path is printed as given, without quotes or escapes.
  const std::string path = (dir / "new key.json").string();
  std::ostringstream out, err;
  ModeIo io{out, err};
  // Arguments after the path are ignored.
  ASSERT_EQ(testing::run_mode({"qeb_pack_v5", "--keygen", path, "extra", "--keygen"}, io), 0);
  EXPECT_EQ(err.str(), "");
  auto loaded = load_key_file(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const std::string fingerprint = key_fingerprint(loaded->public_key);
  EXPECT_EQ(out.str(), "Key generated: " + path + "\nFingerprint: " + fingerprint + "\n");
  // Rebuilding the text from the loaded seed and comparing it with the file proves that the stored
  // public key and fingerprint belong to that seed, which loading alone does not check.
  EXPECT_EQ(testing::read_file(path), std::string(key_file_text(loaded.value()).view()));
  EXPECT_EQ(permissions(path), 0600u);

  // A second run over the same path keeps the key unless told to replace it.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // New streams are used for each run so that output of the earlier run cannot satisfy or spoil
  // the comparisons.
  std::ostringstream kept_out, kept_err;
  ModeIo kept_io{kept_out, kept_err};
  ASSERT_EQ(testing::run_mode({"qeb_pack_v5", "--keygen", path}, kept_io), 101);
  EXPECT_EQ(kept_out.str(), "");
  EXPECT_EQ(kept_err.str(), "qeb_pack_v5: cannot write key file " + path + ": key file exists\n");
  EXPECT_EQ(testing::read_file(path), std::string(key_file_text(loaded.value()).view()));

  // With --force it makes a different key and leaves the file owner-only.
  std::ostringstream out2, err2;
  ModeIo io2{out2, err2};
  ASSERT_EQ(testing::run_mode({"qeb_pack_v5", "--keygen", path, "--force"}, io2), 0);
  auto second = load_key_file(path);
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->public_key, loaded->public_key);
  EXPECT_NE(seed_hex_of(second.value()), seed_hex_of(loaded.value()));
  // The mode was loosened to 0644 after the first run, so 0600 here must come from the forced
  // write and not be left over.
  EXPECT_EQ(permissions(path), 0600u);
}

// The parent directory does not exist, so the write fails. Nothing may be printed on standard
// output, since a path and fingerprint there would announce a key that was not stored, and the
// directory must not be created on the way.
TEST(KeygenMode, UnwritablePathStopsWithNothingOnStandardOutput) {
  TempDir dir;
  std::ostringstream out, err;
  ModeIo io{out, err};
  EXPECT_EQ(
      testing::run_mode({"qeb_pack_v5", "--keygen", (dir / "missing" / "k.json").string()}, io),
      101);
  EXPECT_EQ(out.str(), "");
  EXPECT_NE(err.str(), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

}  // namespace
}  // namespace qeb
