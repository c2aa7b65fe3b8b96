#include "keys/key_file.hpp"

#include "base/digest.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"

namespace qeb {
namespace {

// A parsed key file whose strings are wiped before the tree is released.
struct WipedJson {
  Json value;
  ~WipedJson() { wipe_json_strings(value); }
};

}  // namespace

std::string key_fingerprint(const Ed25519PublicKey& public_key) {
  return sha256_hex(ByteView(public_key)).substr(0, 16);
}

SecretText key_file_text(const KeyPair& key_pair) {
  SecretText seed_hex(hex_encode(ByteView(key_pair.seed.data(), key_pair.seed.size())));
  // The same layout pretty_json gives; written by hand so that no other copy of the seed is made.
  SecretText text;
  std::string& out = text.get();
  out.reserve(200);
  out += "{\n  \"fingerprint\": \"";
  out += key_fingerprint(key_pair.public_key);
  out += "\",\n  \"private\": \"";
  out += seed_hex.get();
  out += "\",\n  \"public\": \"";
  out += hex_encode(key_pair.public_key);
  out += "\"\n}";
  return text;
}

namespace {

// The key pair from a plain key file's "private" member.
Result<KeyPair> plain_key_pair(const Json& document) {
  if (!document.is_object()) return fail("key file has no \"private\" member");
  const auto member = document.find("private");
  if (member == document.end()) return fail("key file has no \"private\" member");
  if (!member->is_string()) return fail("key file \"private\" member is not a string");

  // The decoder's own message names the offending character, which is part of the secret.
  auto decoded = hex_decode(member->get_ref<const std::string&>());
  if (!decoded) return fail("key file \"private\" member is not valid hex");
  Bytes& seed_bytes = decoded.value();
  if (seed_bytes.size() != Ed25519Seed::size()) {
    const std::size_t length = seed_bytes.size();
    OPENSSL_cleanse(seed_bytes.data(), seed_bytes.size());
    return fail("key file \"private\" member is " + std::to_string(length) + " bytes, want 32");
  }
  Ed25519Seed seed;
  std::copy(seed_bytes.begin(), seed_bytes.end(), seed.data());
  OPENSSL_cleanse(seed_bytes.data(), seed_bytes.size());
  return key_pair_from_seed(seed);
}

// Encrypted key files name their format; a file that names some format and has no seed in clear
// is taken for one too, so that a damaged "format" is reported as such.
bool is_encrypted_key_file(const Json& document) {
  return is_encrypted_key_document(document) || (json_member(document, "format") != nullptr &&
                                                 json_member(document, "private") == nullptr);
}

}  // namespace

Result<KeyFileContents> read_any_key_file(const std::filesystem::path& path) {
  auto read = read_regular_file(path);
  if (!read) return fail("cannot read key file: " + read.error());
  const mode_t permissions = read->permissions;
  const FileSnapshot snapshot = read->snapshot;
  const SecretText text(std::move(read->bytes));
  if (!is_valid_utf8(text.get())) return fail("key file is not valid UTF-8");

  JsonReadOptions secret;
  secret.holds_secret = true;
  // The reader's error names the fault and its position and never quotes the text.
  auto parsed = parse_json(text.get(), secret);
  if (!parsed) return fail("key file is not JSON: " + parsed.error());
  WipedJson document{std::move(parsed.value())};
  if (is_encrypted_key_file(document.value)) {
    auto encrypted = parse_encrypted_key(document.value);
    if (!encrypted) return fail(cannot_decrypt_key_file(path.string(), encrypted.error()));
    return KeyFileContents{std::move(encrypted.value()), permissions, snapshot};
  }
  auto key_pair = plain_key_pair(document.value);
  if (!key_pair) return fail(key_pair.error());
  return KeyFileContents{std::move(key_pair.value()), permissions, snapshot};
}

bool key_file_exposed(mode_t permissions) { return (permissions & 077) != 0; }

}  // namespace qeb
