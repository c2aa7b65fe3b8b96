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
  // The same layout pretty_json gives; written by hand so that the seed's hex is written straight
  // into the secret text and exists nowhere else.
  SecretText text;
  text.append("{\n  \"fingerprint\": \"");
  text.append(key_fingerprint(key_pair.public_key));
  text.append("\",\n  \"private\": \"");
  hex_encode_into(ByteView(key_pair.seed.data(), key_pair.seed.size()),
                  text.extend(2 * Ed25519Seed::size()));
  text.append("\",\n  \"public\": \"");
  text.append(hex_encode(key_pair.public_key));
  text.append("\"\n}");
  return text;
}

namespace {

// The key pair from a plain key file's "private" member; the error is what is wrong with it,
// without the file's name.
Result<KeyPair> plain_key_pair(const Json& document) {
  if (!document.is_object()) return fail("has no \"private\" member");
  const auto member = document.find("private");
  if (member == document.end()) return fail("has no \"private\" member");
  if (!member->is_string()) return fail("has a \"private\" member that is not a string");

  // The decoder's own message names the offending character, which is part of the secret; the
  // text is checked first so that the message is this file's own.
  const std::string& seed_hex = member->get_ref<const std::string&>();
  if (!is_hex(seed_hex)) return fail("has a \"private\" member that is not valid hex");
  if (seed_hex.size() != 2 * Ed25519Seed::size()) {
    return fail("has a \"private\" member of " + std::to_string(seed_hex.size() / 2) +
                " bytes, want 32");
  }
  Ed25519Seed seed;
  if (!hex_decode_into(seed_hex, std::span<std::uint8_t>(seed.data(), seed.size()))) {
    return fail("has a \"private\" member that is not valid hex");
  }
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
  // Every fault names the file, with its control characters escaped.
  const std::string name = escape_control_characters(path.string());
  auto read = read_secret_file(path);
  if (!read) return fail("cannot read key file " + name + ": " + read.error());
  const mode_t permissions = read->permissions;
  const FileSnapshot snapshot = read->snapshot;
  const SecretText& text = read->text;
  if (!is_valid_utf8(text.view())) return fail("key file " + name + " is not valid UTF-8");

  JsonReadOptions secret;
  secret.holds_secret = true;
  // The reader's error names the fault and its position and never quotes the text.
  auto parsed = parse_json(text.view(), secret);
  if (!parsed) return fail("key file " + name + " is not JSON: " + parsed.error());
  WipedJson document{std::move(parsed.value())};
  if (is_encrypted_key_file(document.value)) {
    auto encrypted = parse_encrypted_key(document.value);
    if (!encrypted) return fail(cannot_decrypt_key_file(path.string(), encrypted.error()));
    return KeyFileContents{std::move(encrypted.value()), permissions, snapshot};
  }
  auto key_pair = plain_key_pair(document.value);
  if (!key_pair) return fail("key file " + name + " " + key_pair.error());
  return KeyFileContents{std::move(key_pair.value()), permissions, snapshot};
}

bool key_file_exposed(mode_t permissions) { return (permissions & 077) != 0; }

}  // namespace qeb
