#include "base/digest.hpp"

#include <openssl/sha.h>

#include "base/hex.hpp"
#include "base/openssl_handles.hpp"

namespace qeb {
namespace {

// SHA-256 fails only when libcrypto itself does (an allocation, a missing provider): an internal
// fault that stops the run, never a wrong digest.
void check(int rc) {
  if (rc != 1) throw_libcrypto_failure("SHA-256");
}

}  // namespace

Sha256Digest sha256(ByteView bytes) {
  Sha256Digest digest{};
  if (SHA256(bytes.data(), bytes.size(), digest.data()) == nullptr) {
    throw_libcrypto_failure("SHA-256");
  }
  return digest;
}

std::string sha256_hex(ByteView bytes) { return hex_encode(sha256(bytes)); }

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw_libcrypto_failure("SHA-256");
  check(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr));
}

void Sha256Stream::update(ByteView bytes) {
  check(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()));
}

Sha256Digest Sha256Stream::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_.get(), digest.data(), &length));
  return digest;
}

}  // namespace qeb
