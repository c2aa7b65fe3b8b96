// Key files: {"fingerprint", "private", "public"} as JSON in the pretty layout. Only "private" is
// ever read back; the public key and fingerprint are derived from it again. A key file whose
// "format" member names the encrypted format holds the seed encrypted instead
// (keys/encrypted_key_file.hpp).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <variant>

#include "base/file_io.hpp"
#include "base/result.hpp"
#include "keys/ed25519.hpp"
#include "keys/encrypted_key_file.hpp"

namespace qeb {

// The first 16 lowercase hex characters of SHA-256 over the 32 raw public-key bytes.
std::string key_fingerprint(const Ed25519PublicKey& public_key);

// The key file's text for a key pair. It holds the seed, so the caller wipes it after use.
SecretText key_file_text(const KeyPair& key_pair);

// Either kind of key file as read, before any passphrase is asked for.
struct KeyFileContents {
  std::variant<KeyPair, EncryptedKey> key;  // a plain file's key pair, or the encrypted key
  mode_t permissions = 0;
  FileSnapshot snapshot;  // the file that was read, as fstat saw it
};

// Reads a key file of either kind. A file whose "format" member is the encrypted format, or that
// has a "format" member and no "private" one, is an encrypted key file: its members are checked
// (parse_encrypted_key) and a fault is "cannot decrypt key file <path>: ...". Any other file is a
// plain key file, whose key pair is rebuilt from its "private" seed; its error names the file
// fault (unreadable, not UTF-8, not JSON, no string "private", bad hex, wrong length) and never
// contains key material.
Result<KeyFileContents> read_any_key_file(const std::filesystem::path& path);

// True when the group or others may read, write or run the key file: its seed is then exposed to
// other users (ssh refuses a private key in that state; sealing warns and goes on).
bool key_file_exposed(mode_t permissions);

}  // namespace qeb
