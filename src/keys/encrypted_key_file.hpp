// Encrypted key files: the Ed25519 seed sealed with ChaCha20-Poly1305 (RFC 8439) under a key that
// scrypt (RFC 7914) derives from a passphrase. The public key, its fingerprint and every parameter
// stay in clear and are bound to the ciphertext as associated data: the canonical JSON of every
// member of the file but "ciphertext". Layout (docs/encrypted-key-file.md):
//
//   {"aead": {"name": "chacha20-poly1305", "nonce": <12 bytes hex>},
//    "ciphertext": <the 32 seed bytes encrypted, then the 16-byte tag, hex>,
//    "fingerprint": <16 hex>, "format": "qeb_pack_v5 encrypted key",
//    "kdf": {"n": N, "name": "scrypt", "p": p, "r": r, "salt": <16..64 bytes hex>},
//    "public": <64 hex>, "version": 1}
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "keys/ed25519.hpp"

namespace qeb {

inline constexpr const char* kEncryptedKeyFormat = "qeb_pack_v5 encrypted key";
inline constexpr std::uint64_t kEncryptedKeyVersion = 1;
inline constexpr const char* kScryptName = "scrypt";
inline constexpr const char* kAeadName = "chacha20-poly1305";

inline constexpr std::size_t kAeadKeyBytes = 32;
inline constexpr std::size_t kAeadNonceBytes = 12;
inline constexpr std::size_t kAeadTagBytes = 16;
inline constexpr std::size_t kSealedSeedBytes = 32 + kAeadTagBytes;
inline constexpr std::size_t kSaltBytes = 16;  // written
inline constexpr std::size_t kMinSaltBytes = 16;
inline constexpr std::size_t kMaxSaltBytes = 64;

struct ScryptParameters {
  std::uint64_t n = 0;  // cost: a power of two, at least 2
  std::uint64_t r = 0;  // block size
  std::uint64_t p = 0;  // parallelisation
};

// What every new encrypted key file gets: about 0.4 s and 128 MiB on the 2-core machine the
// project is measured on (README, Key files).
inline constexpr ScryptParameters kDefaultScrypt{std::uint64_t{1} << 17, 8, 1};

// Bounds on what a key file may ask for, so that a hostile file cannot make a run spend minutes or
// gigabytes: N a power of two from 2 to 2^20, r from 1 to 32, p from 1 to 16, N below 2^(16 r) as
// RFC 7914 demands, the memory 128 * r * (N + p + 2) bytes at most kMaxScryptMemory, and the work
// N * r * p at most kMaxScryptWork (four times the default's).
inline constexpr std::uint64_t kMaxScryptN = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMaxScryptR = 32;
inline constexpr std::uint64_t kMaxScryptP = 16;
inline constexpr std::uint64_t kMaxScryptMemory = (std::uint64_t{256} << 20) + (64 << 10);
inline constexpr std::uint64_t kMaxScryptWork = std::uint64_t{1} << 22;

// The bytes scrypt allocates for these parameters (libcrypto's B and V arrays).
std::uint64_t scrypt_memory_bytes(const ScryptParameters& parameters);

// Refuses parameters outside the bounds above; the message names the parameter, its value and
// what is allowed.
Status check_scrypt_parameters(const ScryptParameters& parameters);

using AeadKey = SecretBytes<kAeadKeyBytes>;

// scrypt of the passphrase and salt, 32 bytes. The parameters must have passed
// check_scrypt_parameters; a failure of libcrypto is an InternalError.
AeadKey derive_key_encryption_key(std::string_view passphrase, ByteView salt,
                                  const ScryptParameters& parameters);

// An encrypted key file as read: every member checked, nothing derived or decrypted yet.
struct EncryptedKey {
  ScryptParameters scrypt;
  Bytes salt;
  std::array<std::uint8_t, kAeadNonceBytes> nonce{};
  std::array<std::uint8_t, kSealedSeedBytes> ciphertext{};
  Ed25519PublicKey public_key{};
  std::string associated_data;  // canonical JSON of every member but "ciphertext"
};

// True when the top-level value names the encrypted format in its "format" member.
bool is_encrypted_key_document(const Json& document);

// Checks an encrypted key file's members before any work is done: exactly the members above, of
// their types; "format" and "version" as written; lowercase hex of the right lengths; the
// fingerprint that belongs to the public key; the scrypt parameters within their bounds. The
// error names the member and the fault.
Result<EncryptedKey> parse_encrypted_key(const Json& document);

// Derives the key and opens the ciphertext; the seed must give the stored public key. The error
// is "wrong passphrase or damaged file" when the tag does not verify (a wrong passphrase and a
// changed member cannot be told apart).
Result<KeyPair> decrypt_key(const EncryptedKey& key, std::string_view passphrase);

// The text of an encrypted key file for the key pair (the pretty layout of pack files), with a
// fresh random salt and nonce. Tests choose cheap parameters here; the program always uses
// kDefaultScrypt. Before the text is returned it is read back and decrypted with `passphrase` (a
// second scrypt run), and it must give `key_pair` again. Fails when the parameters are out of
// bounds, when the random source fails, or with "the encrypted key just made does not decrypt
// back to the key (<why>)".
Result<std::string> encrypted_key_file_text(const KeyPair& key_pair, std::string_view passphrase,
                                            const ScryptParameters& parameters = kDefaultScrypt);

// "cannot decrypt key file <path>: <detail>": every fault of an encrypted key file, from its
// members to a wrong passphrase, is reported in this form.
std::string cannot_decrypt_key_file(std::string_view path, std::string_view detail);

}  // namespace qeb
