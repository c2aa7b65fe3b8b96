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

// A key pair as read from its key file, with the file's permission bits (st_mode & 07777).
struct LoadedKeyFile {
  KeyPair key_pair;
  mode_t permissions = 0;
};

// Either kind of key file as read, before any passphrase is asked for.
struct KeyFileContents {
  std::variant<KeyPair, EncryptedKey> key;  // a plain file's key pair, or the encrypted key
  mode_t permissions = 0;
  FileSnapshot snapshot;  // the file that was read, as fstat saw it
};

// Reads a key file of either kind. A file whose "format" member is the encrypted format, or that
// has a "format" member and no "private" one, is an encrypted key file: its members are checked
// (parse_encrypted_key) and a fault is "cannot decrypt key file <path>: ...". Any other file is a
// plain key file, read exactly as read_key_file reads it, with the same errors.
Result<KeyFileContents> read_any_key_file(const std::filesystem::path& path);

// Reads a plain key file and rebuilds the key pair from its "private" seed. The error names the
// file fault (unreadable, not UTF-8, not JSON, no string "private", bad hex, wrong length) and
// never contains key material. An encrypted key file is refused ("key file is encrypted").
Result<LoadedKeyFile> read_key_file(const std::filesystem::path& path);

// read_key_file without the permission bits.
Result<KeyPair> load_key_file(const std::filesystem::path& path);

// True when the group or others may read, write or run the key file: its seed is then exposed to
// other users (ssh refuses a private key in that state; sealing warns and goes on).
bool key_file_exposed(mode_t permissions);

// Writes the key file owner-only, replacing the file that `path` leads to atomically.
Status write_key_file(const std::filesystem::path& path, const KeyPair& key_pair);

// Creates the key file owner-only without ever replacing one: kNameTaken, with nothing written,
// when a file already stands at `path` (also when another process creates it at the same moment).
Result<CreateOutcome> create_key_file(const std::filesystem::path& path, const KeyPair& key_pair);

}  // namespace qeb
