// Key files: {"fingerprint", "private", "public"} as JSON in the pretty layout. Only "private" is
// ever read back; the public key and fingerprint are derived from it again.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "keys/ed25519.hpp"

namespace qeb {

// The first 16 lowercase hex characters of SHA-256 over the 32 raw public-key bytes.
std::string key_fingerprint(const Ed25519PublicKey& public_key);

// The key file's text for a key pair. It holds the seed, so the caller wipes it after use.
SecretText key_file_text(const KeyPair& key_pair);

// Reads a key file and rebuilds the key pair from its "private" seed. The error names the file
// fault (unreadable, not UTF-8, not JSON, no string "private", bad hex, wrong length) and never
// contains key material.
Result<KeyPair> load_key_file(const std::filesystem::path& path);

// Writes the key file owner-only, replacing any file at `path` atomically.
Status write_key_file(const std::filesystem::path& path, const KeyPair& key_pair);

}  // namespace qeb
