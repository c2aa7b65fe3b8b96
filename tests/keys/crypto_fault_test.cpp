// libcrypto failing under the Ed25519 checks, SHA-256 and the decryption of key files: its
// allocations are made to fail from a chosen moment on, and every check must stop with an
// InternalError instead of returning a verdict ("not a curve point", "equation not satisfied",
// "wrong passphrase") or ending the process.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "base/result.hpp"
#include "keys/ed25519.hpp"
#include "keys/encrypted_key_file.hpp"

namespace {

bool g_fail_allocations = false;

void* counting_malloc(std::size_t size, const char*, int) {
  return g_fail_allocations ? nullptr : std::malloc(size);
}
void* counting_realloc(void* pointer, std::size_t size, const char*, int) {
  return g_fail_allocations ? nullptr : std::realloc(pointer, size);
}
void counting_free(void* pointer, const char*, int) { std::free(pointer); }

// While alive, every libcrypto allocation fails.
class AllocationsFail {
 public:
  AllocationsFail() { g_fail_allocations = true; }
  ~AllocationsFail() { g_fail_allocations = false; }
};

qeb::Ed25519PublicKey rfc8032_test1_key() {
  const qeb::Bytes bytes =
      qeb::hex_decode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a").value();
  qeb::Ed25519PublicKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

TEST(CryptoFaults, FailedAllocationsAreInternalErrorsNotVerdicts) {
  const qeb::Ed25519PublicKey key = rfc8032_test1_key();
  const qeb::Ed25519Signature signature{};
  const qeb::Bytes message(32, 0x11);
  // Sanity: without faults the key decodes and a zero signature fails the equation.
  ASSERT_TRUE(qeb::decodes_to_curve_point(key));
  ASSERT_EQ(qeb::ed25519_verify(key, signature, message),
            qeb::SignatureCheck::kEquationNotSatisfied);

  AllocationsFail failing;
  EXPECT_THROW((void)qeb::decodes_to_curve_point(key), qeb::InternalError);
  EXPECT_THROW((void)qeb::ed25519_verify(key, signature, message), qeb::InternalError);
  EXPECT_THROW((void)qeb::sha256(qeb::as_bytes("abc")), qeb::InternalError);
  EXPECT_THROW(qeb::Sha256Stream stream, qeb::InternalError);
}

// scrypt and ChaCha20-Poly1305 without memory: a stop of the run, never a wrong passphrase.
TEST(CryptoFaults, FailedAllocationsAreNeverAWrongPassphrase) {
  qeb::Ed25519Seed seed;
  seed.data()[0] = 1;
  const qeb::KeyPair key_pair = qeb::key_pair_from_seed(seed).value();
  const std::string text =
      qeb::encrypted_key_file_text(key_pair, "passphrase", {1024, 1, 1}).value();
  const qeb::EncryptedKey key = qeb::parse_encrypted_key(qeb::parse_json(text).value()).value();
  ASSERT_TRUE(qeb::decrypt_key(key, "passphrase").ok());

  AllocationsFail failing;
  EXPECT_THROW((void)qeb::decrypt_key(key, "passphrase"), qeb::InternalError);
  EXPECT_THROW((void)qeb::derive_key_encryption_key("passphrase", key.salt, key.scrypt),
               qeb::InternalError);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before libcrypto allocates anything.
  if (CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) != 1) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
