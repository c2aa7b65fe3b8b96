/*
 * Checks the passphrase-protected key file: its text layout, the encryption round trip, the limits
 * on scrypt's cost and how files of different kinds are told apart. Most tests encrypt one fixed
 * key, change the parsed document or the passphrase, and open it again through open_document,
 * which marks whether reading or decryption refused it. Damage must either be refused with an
 * exact message or make the decryption fail. Published scrypt vectors and a Python script confirm
 * the derived key and the ciphertext independently of this library.
 */
#include "keys/encrypted_key_file.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <regex>

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "keys/key_file.hpp"
#include "support/key_files.hpp"
#include "support/process.hpp"
#include "support/rfc8032_key.hpp"
#include "support/temp_dir.hpp"

namespace qeb {
namespace {

using testing::TempDir;

// RFC 8032 section 7.1, TEST 1.
using testing::kPublicHex;
using testing::kSeedHex;
using testing::test_key_pair;
// WrongPassphraseDoesNotDecrypt tries near misses of this text, so its list has to follow any
// change made here.
constexpr const char* kPassphrase = "correct horse battery staple";

// Cheap parameters for tests: 128 KiB and a millisecond or two.
constexpr ScryptParameters kCheap{1024, 1, 1};

// Gives the seed as hex so that it can be compared with kSeedHex.
std::string seed_hex(const KeyPair& key_pair) {
  return hex_encode(ByteView(key_pair.seed.data(), key_pair.seed.size()));
}

// Encrypts anew on each call, so two documents differ in salt, nonce and ciphertext. A test that
// compares a changed document with its original has to keep a copy and not call this twice.
Json encrypted_document(const ScryptParameters& parameters = kCheap) {
  return parse_json(encrypted_key_file_text(test_key_pair(), kPassphrase, parameters).value())
      .value();
}

// Reads the document's text as a key file is read, then parses and decrypts; the error of
// whichever step refused.
Result<KeyPair> open_document(const Json& document, std::string_view passphrase = kPassphrase) {
  // Writing the document out and parsing it again makes the reader see number types as a file
  // would give them: 1024.0 arrives as a float and not as the integer 1024.
  auto key = parse_encrypted_key(parse_json(document.dump()).value());
  // The prefix tells a refusal while reading from a failed decryption, whose message is passed on
  // without it. The expected errors in EveryMemberIsBound rely on it.
  if (!key) return fail("refused: " + key.error());
  return decrypt_key(*key, passphrase);
}

TEST(EncryptedKeyFile, LayoutAndRoundTrip) {
  // The digit counts in the pattern follow from the sizes: 24 for the 12-byte nonce, 32 for a
  // 16-byte salt, and 96 for 48 bytes of ciphertext, which are the 32-byte seed and the 16-byte
  // tag. The numbers under "kdf" are those of kCheap.
  const std::string text = encrypted_key_file_text(test_key_pair(), kPassphrase, kCheap).value();
  static const std::regex layout(
      "\\{\n"
      "  \"aead\": \\{\n"
      "    \"name\": \"chacha20-poly1305\",\n"
      "    \"nonce\": \"[0-9a-f]{24}\"\n"
      "  \\},\n"
      "  \"ciphertext\": \"[0-9a-f]{96}\",\n"
      "  \"fingerprint\": \"21fe31dfa154a261\",\n"
      "  \"format\": \"qeb_pack_v5 encrypted key\",\n"
      "  \"kdf\": \\{\n"
      "    \"n\": 1024,\n"
      "    \"name\": \"scrypt\",\n"
      "    \"p\": 1,\n"
      "    \"r\": 1,\n"
      "    \"salt\": \"[0-9a-f]{32}\"\n"
      "  \\},\n"
      "  \"public\": \"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a\",\n"
      "  \"version\": 1\n"
      "\\}");
  // regex_match needs the entire text to fit, so an extra member, another order of members or a
  // line break after the last brace would fail.
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  // Neither the seed nor the passphrase is in the file.
  EXPECT_EQ(text.find(kSeedHex), std::string::npos);
  // The passphrase is searched for as plain text and the seed as lowercase hex, the form in which
  // a plain key file holds it.
  EXPECT_EQ(text.find(kPassphrase), std::string::npos);

  auto opened = open_document(parse_json(text).value());
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(seed_hex(*opened), kSeedHex);
  EXPECT_EQ(hex_encode(opened->public_key), kPublicHex);
}

TEST(EncryptedKeyFile, EachEncryptionHasItsOwnSaltAndNonce) {
  const Json a = encrypted_document();
  const Json b = encrypted_document();
  // The key and the passphrase are the same in both documents, so the differences come from fresh
  // random values. A repeated salt would give the same derived key, and with a repeated nonce as
  // well ChaCha20 would use the same key stream twice.
  EXPECT_NE(a["kdf"]["salt"], b["kdf"]["salt"]);
  EXPECT_NE(a["aead"]["nonce"], b["aead"]["nonce"]);
  EXPECT_NE(a["ciphertext"], b["ciphertext"]);
  EXPECT_EQ(a["public"], b["public"]);
}

TEST(EncryptedKeyFile, WrongPassphraseDoesNotDecrypt) {
  const Json document = encrypted_document();
  // One character short, another case, a trailing space: the passphrase must count exactly as
  // given, without trimming or case folding.
  for (const char* wrong : {"correct horse battery stapl", "Correct horse battery staple",
                            "correct horse battery staple ", "x"}) {
    auto opened = open_document(document, wrong);
    ASSERT_FALSE(opened.ok()) << wrong;
    // A failed tag cannot show whether the passphrase or the file is at fault, so one message
    // covers both.
    EXPECT_EQ(opened.error(), "wrong passphrase or damaged file");
  }
}

TEST(EncryptedKeyFile, EmptyPassphraseIsRefused) {
  // The writer is what refuses here; derive_key_encryption_key itself accepts an empty passphrase,
  // as the first RFC 7914 vector below shows.
  auto text = encrypted_key_file_text(test_key_pair(), "", kCheap);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "empty passphrase");
}

// Flips the lowest bit of the hex digit at `position` of a string member.
void flip_hex(Json& value, std::size_t position) {
  std::string text = value.get<std::string>();
  // XOR with 1 keeps the value between 0 and 15, so 6 becomes 7 and a becomes b. The text stays
  // lowercase hex of the same length, passes the reader's format checks and gets as far as the
  // decryption.
  const int digit = std::stoi(text.substr(position, 1), nullptr, 16) ^ 1;
  text[position] = kLowerHexDigits[digit];
  value = text;
}

// One change made in place to a copy of a good document, with the exact error that open_document
// must then return, including its "refused: " prefix where reading stops it.
struct Mutation {
  const char* name;
  std::function<void(Json&)> change;
  std::string error;  // the refusal or the decryption failure
};

// Every member of the file changed in turn: each change is refused when the file is read, or makes
// the decryption fail, since every member but the ciphertext is associated data.
TEST(EncryptedKeyFile, EveryMemberIsBound) {
  const std::string kFailed = "wrong passphrase or damaged file";
  // Another key whose fingerprint matches it: only the associated data can catch the swap.
  const std::string other_public =
      "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
  // Rows that expect kFailed leave a well-formed file that decryption has to reject; the others
  // must be stopped by the reader. In the ciphertext, hex digits 0 to 63 are the encrypted seed
  // and 64 to 95 the tag, so positions 3 and 95 hit one part each.
  const Mutation mutations[] = {
      {"ciphertext: a bit of the encrypted seed", [](Json& d) { flip_hex(d["ciphertext"], 3); },
       kFailed},
      {"ciphertext: a bit of the tag", [](Json& d) { flip_hex(d["ciphertext"], 95); }, kFailed},
      {"ciphertext: one byte short",
       [](Json& d) { d["ciphertext"] = d["ciphertext"].get<std::string>().substr(2); },
       "refused: \"ciphertext\" is 47 bytes, want 48"},
      {"ciphertext: one byte more",
       [](Json& d) { d["ciphertext"] = d["ciphertext"].get<std::string>() + "00"; },
       "refused: \"ciphertext\" is 49 bytes, want 48"},
      {"ciphertext: upper case",
       [](Json& d) {
         std::string text = d["ciphertext"];
         // The cast matters because toupper is undefined for a negative char value.
         for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d["ciphertext"] = text;
       },
       "refused: \"ciphertext\" is not lowercase hex"},
      {"ciphertext: a number", [](Json& d) { d["ciphertext"] = 7; },
       "refused: \"ciphertext\" is not a string"},
      {"aead nonce: one bit", [](Json& d) { flip_hex(d["aead"]["nonce"], 0); }, kFailed},
      {"aead nonce: 16 bytes",
       [](Json& d) { d["aead"]["nonce"] = d["aead"]["nonce"].get<std::string>() + "00000000"; },
       "refused: \"aead\" member \"nonce\" is 16 bytes, want 12"},
      {"aead name", [](Json& d) { d["aead"]["name"] = "aes-256-gcm"; },
       "refused: \"aead\" member \"name\" is not \"chacha20-poly1305\" (unsupported)"},
      {"aead: extra member", [](Json& d) { d["aead"]["tag"] = ""; },
       "refused: \"aead\" has an unexpected member \"tag\""},
      {"aead: not an object", [](Json& d) { d["aead"] = "chacha20-poly1305"; },
       "refused: \"aead\" is not an object"},
      {"kdf salt: one bit", [](Json& d) { flip_hex(d["kdf"]["salt"], 31); }, kFailed},
      {"kdf salt: 8 bytes",
       [](Json& d) { d["kdf"]["salt"] = d["kdf"]["salt"].get<std::string>().substr(16); },
       "refused: \"kdf\" member \"salt\" is 8 bytes, want 16 to 64"},
      {"kdf n: doubled", [](Json& d) { d["kdf"]["n"] = 2048; }, kFailed},
      {"kdf n: halved", [](Json& d) { d["kdf"]["n"] = 512; }, kFailed},
      {"kdf r", [](Json& d) { d["kdf"]["r"] = 2; }, kFailed},
      {"kdf p", [](Json& d) { d["kdf"]["p"] = 2; }, kFailed},
      {"kdf n: the same number as a float", [](Json& d) { d["kdf"]["n"] = 1024.0; },
       "refused: \"kdf\" member \"n\" is not an unsigned integer"},
      {"kdf n: negative", [](Json& d) { d["kdf"]["n"] = -1024; },
       "refused: \"kdf\" member \"n\" is not an unsigned integer"},
      {"kdf name", [](Json& d) { d["kdf"]["name"] = "pbkdf2"; },
       "refused: \"kdf\" member \"name\" is not \"scrypt\" (unsupported)"},
      {"kdf: member missing", [](Json& d) { d["kdf"].erase("p"); },
       "refused: \"kdf\" has no \"p\" member"},
      {"public and fingerprint of another key",
       [&](Json& d) {
         // Both members are replaced together. With "public" alone, as in the next row, the reader
         // stops at the fingerprint and the associated data is not put to the test.
         d["public"] = other_public;
         d["fingerprint"] = "39f713d0a644253f";
       },
       kFailed},
      {"public alone", [&](Json& d) { d["public"] = other_public; },
       "refused: \"fingerprint\" is not the fingerprint of \"public\""},
      {"fingerprint alone", [](Json& d) { d["fingerprint"] = "39f713d0a644253f"; },
       "refused: \"fingerprint\" is not the fingerprint of \"public\""},
      {"format", [](Json& d) { d["format"] = "qeb_pack_v5 encrypted key v2"; },
       "refused: \"format\" is not \"qeb_pack_v5 encrypted key\" (unsupported)"},
      {"version 2", [](Json& d) { d["version"] = 2; },
       "refused: \"version\" is not 1 (unsupported)"},
      {"version as text", [](Json& d) { d["version"] = "1"; },
       "refused: \"version\" is not 1 (unsupported)"},
      {"a member added", [](Json& d) { d["comment"] = "mine"; },
       "refused: the file has an unexpected member \"comment\""},
      {"a member added with an odd name", [](Json& d) { d["\x1b[2J"] = 1; },
       "refused: the file has an unexpected member with another name"},
      {"a seed in clear added", [](Json& d) { d["private"] = kSeedHex; },
       "refused: the file has an unexpected member \"private\""},
  };
  const Json original = encrypted_document();
  // The unchanged document must open, or the failures below would prove nothing about the
  // mutations.
  ASSERT_TRUE(open_document(original).ok());
  for (const Mutation& mutation : mutations) {
    // A fresh copy for each row keeps the changes from adding up.
    Json document = original;
    mutation.change(document);
    // Catches a row that changes nothing. The texts are compared because 1024 and 1024.0 are equal
    // as numbers but differ when written out.
    ASSERT_NE(document.dump(), original.dump()) << mutation.name;
    auto opened = open_document(document);
    ASSERT_FALSE(opened.ok()) << mutation.name;
    EXPECT_EQ(opened.error(), mutation.error) << mutation.name;
  }
  // Every member at every level is missing once.
  for (const auto& [name, value] : original.items()) {
    // Erases from a copy while the loop walks the original, so the iteration is not disturbed.
    // What counts here is that opening fails; the message is not compared.
    Json document = original;
    document.erase(name);
    auto opened = open_document(document);
    EXPECT_FALSE(opened.ok()) << "without " << name;
  }
}

// What is bound is the members' values, not the file's bytes: another layout of the same members
// decrypts.
TEST(EncryptedKeyFile, AnotherLayoutOfTheSameMembersDecrypts) {
  const Json document = encrypted_document();
  // An indent of seven, a leading space and blank lines at the end give a text unlike the writer's
  // two-space layout, with the same values.
  auto reread = parse_json(" " + document.dump(7) + "\n\n");
  ASSERT_TRUE(reread.ok());
  auto opened = open_document(*reread);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(seed_hex(*opened), kSeedHex);
}

// A set of parameters with the exact message expected from check_scrypt_parameters.
struct Bound {
  ScryptParameters parameters;
  std::string error;  // empty: accepted
};

TEST(ScryptParameters, Bounds) {
  // The rows also fix the order of the checks: ranges first, then memory, then work. N = 2^14, r =
  // 16, p = 32 exceeds the work limit too, yet the message names p; N = 2^20, r = 32 exceeds both
  // totals and reports memory. N = 2^17, r = 8, p = 16 needs about 128 MiB, within the memory
  // limit, so its work of 2^17 * 2^3 * 2^4 = 2^24 is what stops it.
  const Bound rows[] = {
      {kDefaultScrypt, ""},
      {{2, 1, 1}, ""},
      {{1 << 20, 2, 1}, ""},
      {{1 << 18, 8, 1}, ""},    // 256 MiB
      {{1 << 16, 32, 1}, ""},   // 256 MiB with the largest r
      {{1 << 14, 16, 16}, ""},  // the largest work, 2^22
      {{0, 8, 1}, "scrypt parameter N is 0, want a power of two from 2 to 1048576"},
      {{1, 8, 1}, "scrypt parameter N is 1, want a power of two from 2 to 1048576"},
      {{3000, 8, 1}, "scrypt parameter N is 3000, want a power of two from 2 to 1048576"},
      {{1 << 21, 1, 1}, "scrypt parameter N is 2097152, want a power of two from 2 to 1048576"},
      {{std::uint64_t{1} << 62, 8, 1},
       "scrypt parameter N is 4611686018427387904, want a power of two from 2 to 1048576"},
      {{1024, 0, 1}, "scrypt parameter r is 0, want 1 to 32"},
      {{1024, 33, 1}, "scrypt parameter r is 33, want 1 to 32"},
      {{1024, std::uint64_t{1} << 40, 1}, "scrypt parameter r is 1099511627776, want 1 to 32"},
      {{1024, 8, 0}, "scrypt parameter p is 0, want 1 to 16"},
      {{1024, 8, 17}, "scrypt parameter p is 17, want 1 to 16"},
      {{1024, 8, 1000000}, "scrypt parameter p is 1000000, want 1 to 16"},
      {{1 << 16, 1, 1}, "scrypt parameter N is 65536, want below 2^16 for r = 1"},
      {{1 << 19, 8, 1},
       "scrypt memory 128 * r * (N + p + 2) is 536873984 bytes, want at most 268500992"},
      {{1 << 20, 32, 1},
       "scrypt memory 128 * r * (N + p + 2) is 4294979584 bytes, want at most 268500992"},
      {{1 << 17, 8, 16}, "scrypt work N * r * p is 16777216, want at most 4194304"},
      {{1 << 14, 16, 32}, "scrypt parameter p is 32, want 1 to 16"},
  };
  for (const Bound& row : rows) {
    // The binding goes by position, so it depends on the members being declared in the order N, r,
    // p.
    const auto& [n, r, p] = row.parameters;
    SCOPED_TRACE(std::to_string(n) + " " + std::to_string(r) + " " + std::to_string(p));
    const Status checked = check_scrypt_parameters(row.parameters);
    if (row.error.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error();
      // Ties the check to the memory formula: what is accepted must also stay within the limit by
      // scrypt_memory_bytes.
      EXPECT_LE(scrypt_memory_bytes(row.parameters), kMaxScryptMemory);
    } else {
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), row.error);
    }
  }
  // The default costs 128 MiB (and the two blocks of one lane).
  EXPECT_EQ(scrypt_memory_bytes(kDefaultScrypt),
            (std::uint64_t{128} << 20) + std::uint64_t{128} * 8 * 3);
}

// Parameters out of bounds are refused when the file is read, before anything is derived, and the
// writer will not make such a file either.
TEST(ScryptParameters, OutOfBoundsInAFileOrForTheWriter) {
  Json document = encrypted_document();
  // 2^30 is a power of two, so it is the upper bound that refuses it. The document goes straight
  // to parse_encrypted_key, hence no "refused: " prefix in the message.
  document["kdf"]["n"] = std::uint64_t{1} << 30;
  auto key = parse_encrypted_key(document);
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), "scrypt parameter N is 1073741824, want a power of two from 2 to 1048576");
  // The writer must return the wording of the parameter check, the same as for the rows of the
  // table above.
  auto text = encrypted_key_file_text(test_key_pair(), kPassphrase, {1024, 8, 64});
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), "scrypt parameter p is 64, want 1 to 16");
}

// RFC 7914 section 12; the first 32 bytes of each 64-byte output.
TEST(ScryptDerivation, Rfc7914Vectors) {
  struct Vector {
    const char* passphrase;
    const char* salt;
    ScryptParameters parameters;
    const char* key;
  };
  // A shorter output may be compared with the start of the longer one because scrypt ends in
  // PBKDF2 with SHA-256, which produces independent blocks of 32 bytes. The salts here are 0, 4
  // and 14 bytes long, so the minimum of 16 belongs to the reader of the file and not to the
  // derivation.
  const Vector vectors[] = {
      {"", "", {16, 1, 1}, "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"},
      {"password",
       "NaCl",
       {1024, 8, 16},
       "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b373162"},
      {"pleaseletmein",
       "SodiumChloride",
       {16384, 8, 1},
       "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"},
  };
  for (const Vector& vector : vectors) {
    const AeadKey key =
        derive_key_encryption_key(vector.passphrase, as_bytes(vector.salt), vector.parameters);
    EXPECT_EQ(hex_encode(ByteView(key.data(), key.size())), vector.key) << vector.passphrase;
  }
}

// The file as Python reads it: hashlib.scrypt gives the same key, the cryptography package's
// ChaCha20Poly1305 opens the ciphertext with the canonical JSON of the other members as associated
// data, gives the seed back, and encrypts it again to the same ciphertext.
TEST(EncryptedKeyFile, PythonDerivesTheSameKeyAndOpensTheCiphertext) {
  // The three sets vary N, r and p, so a mix-up of r and p between the two sides would show in the
  // second and third.
  for (const ScryptParameters& parameters :
       {kCheap, ScryptParameters{4096, 8, 2}, ScryptParameters{256, 4, 1}}) {
    TempDir dir;
    const std::string text =
        encrypted_key_file_text(test_key_pair(), kPassphrase, parameters).value();
    testing::write_file(dir / "key.json", text);
    // The file holds the bare passphrase with no line break after it; an added one would be part
    // of the passphrase and give another key.
    testing::write_file(dir / "passphrase", kPassphrase);
    // The interpreter comes from QEB_TEST_PYTHON and has to provide the cryptography package that
    // the script uses.
    const testing::ProcessResult python = testing::run_process(
        {QEB_TEST_PYTHON, QEB_TEST_SOURCE_DIR "/tests/keys/encrypted_key_check.py",
         (dir / "key.json").string(), (dir / "passphrase").string()});
    ASSERT_EQ(python.exit_status, 0) << python.standard_error;
    const auto check = nlohmann::json::parse(python.standard_output);
    const Json document = parse_json(text).value();
    const EncryptedKey key = parse_encrypted_key(document).value();
    const AeadKey derived = derive_key_encryption_key(kPassphrase, key.salt, key.scrypt);
    // Comparing the derived key and the associated data separately shows which input is off when
    // the two sides disagree; either one alone would make the tag fail.
    EXPECT_EQ(check["derived_key"], hex_encode(ByteView(derived.data(), derived.size())));
    EXPECT_EQ(check["associated_data"], key.associated_data);
    EXPECT_EQ(check["seed"], kSeedHex);
    EXPECT_EQ(check["public"], kPublicHex);
    // ChaCha20-Poly1305 is deterministic for a given key, nonce, associated data and plaintext, so
    // equal ciphertexts show that no further input goes into the file's encryption.
    EXPECT_EQ(check["reencrypted"], document["ciphertext"]);
  }
}

TEST(ReadAnyKeyFile, TellsTheKindsApartByFormat) {
  TempDir dir;
  const auto path = dir / "key.json";
  const std::string encrypted =
      encrypted_key_file_text(test_key_pair(), kPassphrase, kCheap).value();

  testing::write_file(path, encrypted);
  // Reading an encrypted file needs no passphrase: the result holds the EncryptedKey still locked,
  // with its public key already available.
  auto contents = read_any_key_file(path);
  ASSERT_TRUE(contents.ok()) << contents.error();
  ASSERT_TRUE(std::holds_alternative<EncryptedKey>(contents->key));
  EXPECT_EQ(hex_encode(std::get<EncryptedKey>(contents->key).public_key), kPublicHex);
  // A caller that can take only a plain key gets an error asking for the passphrase, not a
  // complaint about the format.
  auto plain_only = testing::load_key_file(path);
  ASSERT_FALSE(plain_only.ok());
  EXPECT_EQ(plain_only.error(), "key file is encrypted: its passphrase is needed");

  // A plain key file reads as ever, also with a "format" member of its own.
  for (const std::string& text :
       {std::string(key_file_text(test_key_pair()).view()),
        std::string(R"({"format": "mine", "private": ")") + kSeedHex + R"("})"}) {
    // Replaces the encrypted file under the same path. The second text has a foreign "format" and
    // no "public" member; the seed in "private" is enough for it to be read as a plain key.
    testing::write_file(path, text);
    contents = read_any_key_file(path);
    ASSERT_TRUE(contents.ok()) << contents.error();
    ASSERT_TRUE(std::holds_alternative<KeyPair>(contents->key));
    EXPECT_EQ(seed_hex(std::get<KeyPair>(contents->key)), kSeedHex);
  }

  // A "format" without a seed in clear: a damaged encrypted key file, reported as such.
  Json damaged = parse_json(encrypted).value();
  // One changed letter means the format is no longer recognised, and the document has no "private"
  // member to make it a plain key.
  damaged["format"] = "qeb_pack_v5 encrypted kee";
  testing::write_file(path, damaged.dump());
  contents = read_any_key_file(path);
  ASSERT_FALSE(contents.ok());
  // The message carries the path and the reader's own reason, so the user sees which file is
  // damaged and where.
  EXPECT_EQ(contents.error(),
            "cannot decrypt key file " + path.string() +
                ": \"format\" is not \"qeb_pack_v5 encrypted key\" (unsupported)");
}

}  // namespace
}  // namespace qeb
