// libcrypto failing under the Ed25519 checks and SHA-256: its allocations are made to fail from a
// chosen moment on, and every check must stop with an InternalError instead of returning a
// verdict ("not a curve point", "equation not satisfied") or ending the process.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/result.hpp"
#include "keys/ed25519.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  // Must come before libcrypto allocates anything.
  if (CRYPTO_set_mem_functions(counting_malloc, counting_realloc, counting_free) != 1) return 2;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
