/*
 * Writes and opens key files protected by a passphrase: scrypt turns the passphrase into a key,
 * and ChaCha20-Poly1305 seals the seed under it. Reading has two stages, a parse that checks the
 * members and bounds the scrypt cost, then the decryption, so a malformed document costs no key
 * derivation. Writing builds the document, seals the seed and puts the finished text through the
 * reader. Both directions must arrive at the same canonical JSON of the document without its
 * ciphertext, because the tag covers those bytes.
 */
#include "keys/encrypted_key_file.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <initializer_list>

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "base/openssl_handles.hpp"
#include "keys/key_file.hpp"

namespace qeb {
namespace {

// An empty text passes, so hex_member has to check the length itself. Refusing uppercase leaves
// one spelling for each byte string.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A member name from the file as a message may show it: short names of the format's own
// alphabet only, so that a hostile file cannot fill or drive the terminal through the message.
std::string shown_name(const std::string& name) {
  const bool plain = name.size() <= 32 && std::all_of(name.begin(), name.end(), [](char c) {
                       return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                     });
  // The fallback wording completes the sentence in check_members: "has an unexpected member with
  // another name".
  return plain ? "\"" + name + "\"" : "with another name";
}

// `object` (named `where` in messages) has exactly the members `names`.
Status check_members(const Json& object, std::initializer_list<const char*> names,
                     const std::string& where) {
  if (!object.is_object()) return fail(where + " is not an object");
  // The first loop finds missing names and the second finds extra ones, so success means an exact
  // match. After it, at() on a listed name finds its member, which integer_member and
  // parse_encrypted_key rely on.
  for (const char* name : names) {
    if (!object.contains(name)) return fail(where + " has no \"" + name + "\" member");
  }
  for (const auto& item : object.items()) {
    const bool known = std::any_of(names.begin(), names.end(),
                                   [&](const char* name) { return item.key() == name; });
    if (!known) return fail(where + " has an unexpected member " + shown_name(item.key()));
  }
  return ok_status();
}

// The bytes of a member that must be lowercase hex of `min_bytes` to `max_bytes` bytes.
Result<Bytes> hex_member(const Json& object, const char* name, const std::string& where,
                         std::size_t min_bytes, std::size_t max_bytes) {
  // `where` brings its own trailing space, as in "kdf" member "salt", and is empty for members at
  // the top level.
  const std::string member = where + "\"" + name + "\"";
  const std::string* text = json_text_member(object, name);
  if (text == nullptr) return fail(member + " is not a string");
  if (text->size() % 2 != 0 || !is_lower_hex(*text)) return fail(member + " is not lowercase hex");
  // Exact, because odd lengths were refused above: 24 digits are the 12 bytes of a nonce.
  const std::size_t bytes = text->size() / 2;
  if (bytes < min_bytes || bytes > max_bytes) {
    // Equal bounds read as one number, "want 12" for the nonce, and a range reads as "want 16 to
    // 64" for the salt.
    const std::string wanted = min_bytes == max_bytes
                                   ? std::to_string(min_bytes)
                                   : std::to_string(min_bytes) + " to " + std::to_string(max_bytes);
    return fail(member + " is " + std::to_string(bytes) + " bytes, want " + wanted);
  }
  return hex_decode(*text);
}

// The member must exist, since at() throws otherwise; read_kdf runs check_members first. Negative
// and fractional numbers are refused, not converted.
Result<std::uint64_t> integer_member(const Json& object, const char* name,
                                     const std::string& where) {
  const Json& value = object.at(name);
  if (!value.is_number_unsigned()) {
    return fail(where + "\"" + name + "\" is not an unsigned integer");
  }
  return value.get<std::uint64_t>();
}

Status check_text_member(const Json& object, const char* name, const char* expected,
                         const std::string& where) {
  const std::string* text = json_text_member(object, name);
  if (text == nullptr) return fail(where + "\"" + name + "\" is not a string");
  if (*text != expected) {
    return fail(where + "\"" + name + "\" is not \"" + expected + "\" (unsupported)");
  }
  return ok_status();
}

// `bytes` must hold no more than N bytes, or the copy runs past the array. The callers ensure this
// by passing hex_member the same minimum and maximum, N.
template <std::size_t N>
std::array<std::uint8_t, N> to_array(const Bytes& bytes) {
  std::array<std::uint8_t, N> array{};
  std::copy(bytes.begin(), bytes.end(), array.begin());
  return array;
}

// The "kdf" member: scrypt, its parameters within bounds, and the salt.
Status read_kdf(const Json& kdf, EncryptedKey& key) {
  const std::string where = "\"kdf\" member ";
  if (Status members = check_members(kdf, {"n", "name", "p", "r", "salt"}, "\"kdf\""); !members) {
    return members;
  }
  if (Status name = check_text_member(kdf, "name", kScryptName, where); !name) return name;
  const auto n = integer_member(kdf, "n", where);
  if (!n) return fail(n.error());
  const auto r = integer_member(kdf, "r", where);
  if (!r) return fail(r.error());
  const auto p = integer_member(kdf, "p", where);
  if (!p) return fail(p.error());
  // The braces follow the field order n, r, p, while the file lists n, p, r. All three are 64-bit
  // integers, so a swap would still compile.
  key.scrypt = ScryptParameters{*n, *r, *p};
  // Bounds are settled here so that a file with bad parameters gives an ordinary error;
  // derive_key_encryption_key would throw on them.
  if (Status bounded = check_scrypt_parameters(key.scrypt); !bounded) return bounded;
  auto salt = hex_member(kdf, "salt", where, kMinSaltBytes, kMaxSaltBytes);
  if (!salt) return fail(salt.error());
  key.salt = std::move(salt.value());
  return ok_status();
}

// The "aead" member: ChaCha20-Poly1305 and its nonce.
Status read_aead(const Json& aead, EncryptedKey& key) {
  const std::string where = "\"aead\" member ";
  if (Status members = check_members(aead, {"name", "nonce"}, "\"aead\""); !members) {
    return members;
  }
  if (Status name = check_text_member(aead, "name", kAeadName, where); !name) return name;
  const auto nonce = hex_member(aead, "nonce", where, kAeadNonceBytes, kAeadNonceBytes);
  if (!nonce) return fail(nonce.error());
  key.nonce = to_array<kAeadNonceBytes>(*nonce);
  return ok_status();
}

// Public key and fingerprint: the fingerprint must belong to the key.
Status read_public_key(const Json& document, EncryptedKey& key) {
  const auto public_key = hex_member(document, "public", "", 32, 32);
  if (!public_key) return fail(public_key.error());
  key.public_key = to_array<32>(*public_key);
  const std::string* fingerprint = json_text_member(document, "fingerprint");
  if (fingerprint == nullptr) return fail("\"fingerprint\" is not a string");
  // The fingerprint is computed afresh from the key, so a change to either member alone shows
  // before any scrypt run. Whether the seed belongs to the key is found out only in decrypt_key.
  if (*fingerprint != key_fingerprint(key.public_key)) {
    return fail("\"fingerprint\" is not the fingerprint of \"public\"");
  }
  return ok_status();
}

// ChaCha20-Poly1305 of RFC 8439 section 2.8 over `input` with `associated_data`. Encrypting
// appends the tag to the output; decrypting takes it from the end of the input and returns false
// when it does not verify. Any other failure is libcrypto's and is thrown.
bool chacha20_poly1305(bool encrypt, const AeadKey& key,
                       const std::array<std::uint8_t, kAeadNonceBytes>& nonce,
                       std::string_view associated_data, ByteView input, std::uint8_t* output) {
  EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
  const int direction = encrypt ? 1 : 0;
  // Decrypting needs an input of at least 16 bytes, or the subtraction wraps round. decrypt_key
  // passes 48, which leaves 32 bytes of text.
  const std::size_t text_size = encrypt ? input.size() : input.size() - kAeadTagBytes;
  int length = 0;
  // The order matters: choose the cipher, set the nonce length, then load key and nonce. The
  // associated data goes in before the text, with a null output that tells libcrypto to
  // authenticate it without producing any bytes.
  if (!context ||
      EVP_CipherInit_ex(context.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr,
                        direction) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, kAeadNonceBytes, nullptr) != 1 ||
      EVP_CipherInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data(), direction) !=
          1 ||
      EVP_CipherUpdate(context.get(), nullptr, &length,
                       reinterpret_cast<const std::uint8_t*>(associated_data.data()),
                       static_cast<int>(associated_data.size())) != 1 ||
      EVP_CipherUpdate(context.get(), output, &length, input.data(), static_cast<int>(text_size)) !=
          1) {
    throw_libcrypto_failure("ChaCha20-Poly1305");
  }
  std::array<std::uint8_t, kAeadTagBytes> tag{};
  // The expected tag, bytes 32 to 47 of a sealed seed, must be in place before EVP_CipherFinal_ex,
  // which does the comparison.
  if (!encrypt) {
    std::copy(input.end() - kAeadTagBytes, input.end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagBytes, tag.data()) != 1) {
      throw_libcrypto_failure("ChaCha20-Poly1305");
    }
  }
  // ChaCha20 is a stream cipher, so the text has been written in full by now and the final call
  // adds nothing. The block only gives it a valid destination.
  std::uint8_t final_block[16];
  if (EVP_CipherFinal_ex(context.get(), final_block, &length) != 1) {
    // When decrypting, a failure here is read as a tag that does not match. `output` already holds
    // unverified text at that point, so the caller must discard it on false.
    if (encrypt) throw_libcrypto_failure("ChaCha20-Poly1305");
    drain_openssl_errors();
    return false;
  }
  // libcrypto has the tag ready only after the final call. When encrypting, `output` therefore
  // needs room for the text and 16 bytes more, 48 for a seed.
  if (encrypt &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagBytes, tag.data()) != 1) {
    throw_libcrypto_failure("ChaCha20-Poly1305");
  }
  if (encrypt) std::copy(tag.begin(), tag.end(), output + text_size);
  return true;
}

// Verify before writing: the text of an encrypted key file just made is read back as a key file
// is read, and decrypted with the passphrase just given; it must give the very key pair it was
// made from. A fault on the encrypting path (libcrypto, memory, the machine) then stops the run
// instead of replacing the only plain copy of a key with a file that no passphrase opens.
Status check_decrypts_to(std::string_view text, const KeyPair& key_pair,
                         std::string_view passphrase) {
  const auto document = parse_json(text);
  if (!document) return fail("it is not JSON: " + document.error());
  const auto key = parse_encrypted_key(*document);
  if (!key) return fail(key.error());
  const auto decrypted = decrypt_key(*key, passphrase);
  if (!decrypted) return fail("it does not open with the passphrase given");
  // CRYPTO_memcmp takes the same time wherever the seeds differ. The public key is no secret, so a
  // plain comparison does for it.
  if (CRYPTO_memcmp(decrypted->seed.data(), key_pair.seed.data(), key_pair.seed.size()) != 0 ||
      decrypted->public_key != key_pair.public_key) {
    return fail("it gives another key");
  }
  return ok_status();
}

}  // namespace

// The default N = 131072, r = 8, p = 1 gives 1024 * 131075 = 134220800 bytes, 3072 above 128 MiB.
// The product is not checked for overflow, so each parameter must be within its own limit first.
std::uint64_t scrypt_memory_bytes(const ScryptParameters& parameters) {
  return 128 * parameters.r * (parameters.n + parameters.p + 2);
}

Status check_scrypt_parameters(const ScryptParameters& parameters) {
  const auto& [n, r, p] = parameters;
  const std::string name = "scrypt parameter ";
  // n & (n - 1) clears the lowest set bit, which leaves zero only for a power of two: 8 & 7 is 0,
  // but 12 & 11 is 8.
  if (n < 2 || n > kMaxScryptN || (n & (n - 1)) != 0) {
    return fail(name + "N is " + std::to_string(n) + ", want a power of two from 2 to " +
                std::to_string(kMaxScryptN));
  }
  if (r < 1 || r > kMaxScryptR) {
    return fail(name + "r is " + std::to_string(r) + ", want 1 to " + std::to_string(kMaxScryptR));
  }
  if (p < 1 || p > kMaxScryptP) {
    return fail(name + "p is " + std::to_string(p) + ", want 1 to " + std::to_string(kMaxScryptP));
  }
  // RFC 7914 section 2: N < 2^(128 * r / 8).
  if (16 * r < 64 && n >= (std::uint64_t{1} << (16 * r))) {
    // Given the cap on N, only r = 1 can end here: its limit is 2^16, so 32768 passes and 65536
    // does not. Testing 16 * r < 64 first keeps the shift narrower than the 64-bit type.
    return fail(name + "N is " + std::to_string(n) + ", want below 2^" + std::to_string(16 * r) +
                " for r = " + std::to_string(r));
  }
  // Each factor is bounded above, so neither product overflows.
  if (scrypt_memory_bytes(parameters) > kMaxScryptMemory) {
    return fail("scrypt memory 128 * r * (N + p + 2) is " +
                std::to_string(scrypt_memory_bytes(parameters)) + " bytes, want at most " +
                std::to_string(kMaxScryptMemory));
  }
  // Memory alone does not limit the time, since p hardly adds to it. N = 2^17, r = 8, p = 16 needs
  // about 128 MiB and passes the test above, but its work is 2^24 against a limit of 2^22.
  if (n * r * p > kMaxScryptWork) {
    return fail("scrypt work N * r * p is " + std::to_string(n * r * p) + ", want at most " +
                std::to_string(kMaxScryptWork));
  }
  return ok_status();
}

AeadKey derive_key_encryption_key(std::string_view passphrase, ByteView salt,
                                  const ScryptParameters& parameters) {
  // Reaching this throw is a mistake in the calling code, because both the reader and the writer
  // check the parameters earlier. It also stops a default ScryptParameters, whose fields are all
  // zero.
  if (!check_scrypt_parameters(parameters).ok()) {
    throw InternalError("scrypt parameters out of bounds reached the key derivation");
  }
  AeadKey key;
  // maxmem is exactly what these parameters need; libcrypto wipes its buffers when it frees them.
  if (EVP_PBE_scrypt(passphrase.data(), passphrase.size(), salt.data(), salt.size(), parameters.n,
                     parameters.r, parameters.p, scrypt_memory_bytes(parameters), key.data(),
                     key.size()) != 1) {
    throw_libcrypto_failure("scrypt");
  }
  return key;
}

// Looks at "format" alone: true says which reader applies, not that the document is well formed.
bool is_encrypted_key_document(const Json& document) {
  const std::string* format = json_text_member(document, "format");
  return format != nullptr && *format == kEncryptedKeyFormat;
}

Result<EncryptedKey> parse_encrypted_key(const Json& document) {
  // What the file says it is comes first: a file of another format or version is refused as such.
  if (Status format = check_text_member(document, "format", kEncryptedKeyFormat, ""); !format) {
    return fail(format.error());
  }
  // The type is tested before the value is read, so a version written as text gets the same
  // refusal as an unknown number.
  const Json* version = json_member(document, "version");
  if (version == nullptr || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() != kEncryptedKeyVersion) {
    return fail("\"version\" is not " + std::to_string(kEncryptedKeyVersion) + " (unsupported)");
  }
  if (Status members = check_members(
          document, {"aead", "ciphertext", "fingerprint", "format", "kdf", "public", "version"},
          "the file");
      !members) {
    return fail(members.error());
  }
  EncryptedKey key;
  if (Status kdf = read_kdf(document.at("kdf"), key); !kdf) return fail(kdf.error());
  if (Status aead = read_aead(document.at("aead"), key); !aead) return fail(aead.error());
  if (Status public_key = read_public_key(document, key); !public_key) {
    return fail(public_key.error());
  }
  const auto ciphertext =
      hex_member(document, "ciphertext", "", kSealedSeedBytes, kSealedSeedBytes);
  if (!ciphertext) return fail(ciphertext.error());
  key.ciphertext = to_array<kSealedSeedBytes>(*ciphertext);

  // Built from the document as read, in a copy because the parameter is const. "ciphertext" has to
  // go, as the writer computes these bytes before that member exists. A change to another member,
  // such as "r", alters them and the tag no longer verifies.
  Json bound = document;
  bound.erase("ciphertext");
  key.associated_data = canonical_json(bound);
  return key;
}

Result<KeyPair> decrypt_key(const EncryptedKey& key, std::string_view passphrase) {
  const AeadKey derived = derive_key_encryption_key(passphrase, key.salt, key.scrypt);
  Ed25519Seed seed;
  // The text is decrypted straight into the secret buffer, so no second copy of the seed is made
  // here.
  if (!chacha20_poly1305(false, derived, key.nonce, key.associated_data, key.ciphertext,
                         seed.data())) {
    return fail("wrong passphrase or damaged file");
  }
  auto key_pair = key_pair_from_seed(seed);
  if (!key_pair) return fail(key_pair.error());
  // The tag shows that the file was sealed with this passphrase, not that its two key halves
  // match. This comparison refuses a file sealed around a seed of another key.
  if (key_pair->public_key != key.public_key) {
    return fail("the decrypted seed does not give the stored public key");
  }
  return key_pair;
}

Result<std::string> encrypted_key_file_text(const KeyPair& key_pair, std::string_view passphrase,
                                            const ScryptParameters& parameters) {
  if (passphrase.empty()) return fail("empty passphrase");
  // Checked before the random source and scrypt are used, and returned as an error where the
  // derivation would throw.
  if (Status bounded = check_scrypt_parameters(parameters); !bounded) return fail(bounded.error());
  Bytes salt(kSaltBytes);
  std::array<std::uint8_t, kAeadNonceBytes> nonce{};
  // A fresh salt gives a new derived key even for a repeated passphrase, and the fresh nonce keeps
  // a key and nonce pair from recurring.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
      RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
    return fail("random source failed: " + drain_openssl_errors());
  }
  // These members must match the name lists in parse_encrypted_key, read_kdf and read_aead. One
  // added here alone makes the check at the end fail.
  Json document = {
      {"aead", {{"name", kAeadName}, {"nonce", hex_encode(nonce)}}},
      {"fingerprint", key_fingerprint(key_pair.public_key)},
      {"format", kEncryptedKeyFormat},
      {"kdf",
       {{"n", parameters.n},
        {"name", kScryptName},
        {"p", parameters.p},
        {"r", parameters.r},
        {"salt", hex_encode(salt)}}},
      {"public", hex_encode(key_pair.public_key)},
      {"version", kEncryptedKeyVersion},
  };
  // Must be taken before "ciphertext" is added, to equal what the reader gets by erasing that
  // member.
  const std::string associated_data = canonical_json(document);
  const AeadKey derived = derive_key_encryption_key(passphrase, salt, parameters);
  std::array<std::uint8_t, kSealedSeedBytes> sealed{};
  // The result needs no test: when encrypting, the function returns true or throws.
  chacha20_poly1305(true, derived, nonce, associated_data,
                    ByteView(key_pair.seed.data(), key_pair.seed.size()), sealed.data());
  document["ciphertext"] = hex_encode(sealed);
  std::string text = pretty_json(document);
  // Tests the final text and not the document in memory, so the hex, the layout and the member
  // names are covered as well.
  if (const Status reopened = check_decrypts_to(text, key_pair, passphrase); !reopened) {
    return fail("the encrypted key just made does not decrypt back to the key (" +
                reopened.error() + ")");
  }
  return ok(std::move(text));
}

// Only builds the message. The functions above return details without a path, so the caller that
// knows the file adds it here.
std::string cannot_decrypt_key_file(std::string_view path, std::string_view detail) {
  return "cannot decrypt key file " + std::string(path) + ": " + std::string(detail);
}

}  // namespace qeb
