// The frozen encrypted key files of tests/vectors/encrypted_key_file (made with Python's hashlib
// and the cryptography package; README.md there): every file must keep opening to its seed, or
// keep failing with its error, and stay in the layout the program writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <variant>

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "keys/encrypted_key_file.hpp"
#include "keys/key_file.hpp"
#include "support/temp_dir.hpp"
#include "support/vector_file.hpp"

namespace qeb {
namespace {

struct Tally {
  int keys = 0;
  int errors = 0;
};

// What reading the key file and opening it with the passphrase gives: the key pair, or the message
// a run prints for it.
Result<KeyPair> open_key_file(const std::filesystem::path& file, std::string_view passphrase) {
  auto contents = read_any_key_file(file);
  if (!contents) return fail(contents.error());
  const auto* encrypted = std::get_if<EncryptedKey>(&contents->key);
  if (encrypted == nullptr) return fail(std::string("read as a plain key file"));
  auto key_pair = decrypt_key(*encrypted, passphrase);
  if (!key_pair) return fail(cannot_decrypt_key_file(file.string(), key_pair.error()));
  return std::move(key_pair.value());
}

void check_vector(testing::VectorFile& vector, Tally& tally) {
  const Bytes passphrase = vector.take_hex("passphrase");
  const std::optional<std::string> error = vector.take_if("error");
  std::string seed_hex;
  std::string public_hex;
  if (!error) {
    seed_hex = vector.take("seed");
    public_hex = vector.take("public");
  }
  const std::string& body = vector.take_body();

  // The layout every key file is written in: a member renamed or moved breaks it.
  if (auto parsed = parse_json(body)) {
    EXPECT_EQ(pretty_json(*parsed), body) << "not in the layout the program writes";
  }

  testing::TempDir dir;
  const std::filesystem::path file = dir / "key.json";
  testing::write_file(file, body);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const std::string_view passphrase_text(reinterpret_cast<const char*>(passphrase.data()),
                                         passphrase.size());
  const Result<KeyPair> opened = open_key_file(file, passphrase_text);
  if (error) {
    ++tally.errors;
    ASSERT_FALSE(opened) << "opened, want: " << *error;
    EXPECT_EQ(opened.error(), cannot_decrypt_key_file(file.string(), *error));
    return;
  }
  ++tally.keys;
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(hex_encode(ByteView(opened->seed.data(), 32)), seed_hex);
  EXPECT_EQ(hex_encode(opened->public_key), public_hex);
}

TEST(EncryptedKeyFileVectors, EachOpensOrFailsAsRecorded) {
  const auto files =
      testing::vector_files(std::filesystem::path(QEB_TEST_VECTOR_DIR) / "encrypted_key_file");
  Tally tally;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    try {
      testing::VectorFile vector = testing::VectorFile::read(path);
      check_vector(vector, tally);
      EXPECT_EQ(vector.untaken(), std::vector<std::string>{}) << "parts of the vector not used";
    } catch (const testing::VectorError& fault) {
      ADD_FAILURE() << fault.what();
    }
  }
  EXPECT_GT(tally.keys, 0);
  EXPECT_GT(tally.errors, 0);
}

}  // namespace
}  // namespace qeb
