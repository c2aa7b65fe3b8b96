// Preloaded into the program (LD_PRELOAD) by the verify-before-write tests to make libcrypto give
// a wrong answer while reporting success, as a fault of the library, the memory or the machine
// would. QEB_TEST_CRYPTO_FAULT chooses what goes wrong:
//   signature   every Ed25519 signature EVP_DigestSign makes has a bit of R flipped;
//   ciphertext  every piece EVP_CipherUpdate writes while encrypting has its first bit flipped
//               (the AEAD tag still covers what the cipher really produced).
// Every call goes to libcrypto first; decryption and verification are left alone.
#include <dlfcn.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

bool fault_is(const char* what) {
  const char* setting = std::getenv("QEB_TEST_CRYPTO_FAULT");
  return setting != nullptr && std::strcmp(setting, what) == 0;
}

template <typename Function>
Function next(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Function>(found);
}

}  // namespace

// The contexts are opaque here; libcrypto's own headers are not needed to pass them on.
extern "C" int EVP_DigestSign(void* context, unsigned char* signature, std::size_t* length,
                              const unsigned char* message, std::size_t message_length) {
  using Sign = int (*)(void*, unsigned char*, std::size_t*, const unsigned char*, std::size_t);
  static const auto real = next<Sign>("EVP_DigestSign");
  const int result = real(context, signature, length, message, message_length);
  if (result == 1 && signature != nullptr && *length > 0 && fault_is("signature")) {
    signature[0] ^= 0x01;
  }
  return result;
}

extern "C" int EVP_CipherUpdate(void* context, unsigned char* out, int* out_length,
                                const unsigned char* in, int in_length) {
  using Update = int (*)(void*, unsigned char*, int*, const unsigned char*, int);
  using IsEncrypting = int (*)(const void*);
  static const auto real = next<Update>("EVP_CipherUpdate");
  static const auto is_encrypting = next<IsEncrypting>("EVP_CIPHER_CTX_is_encrypting");
  const int result = real(context, out, out_length, in, in_length);
  // A call with no output buffer passes associated data only.
  if (result == 1 && out != nullptr && *out_length > 0 && is_encrypting(context) == 1 &&
      fault_is("ciphertext")) {
    out[0] ^= 0x01;
  }
  return result;
}
