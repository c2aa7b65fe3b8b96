#include "base/digest.hpp"

#include <openssl/sha.h>

#include <cstdlib>

#include "base/hex.hpp"

namespace qeb {
namespace {

// A failure of SHA-256 itself means libcrypto is unusable (allocation failure); there is no
// sensible result to return, so it ends the process like any allocation failure would.
void check(int rc) {
  if (rc != 1) std::abort();
}

}  // namespace

Sha256Digest sha256(ByteView bytes) {
  Sha256Digest digest{};
  if (SHA256(bytes.data(), bytes.size(), digest.data()) == nullptr) std::abort();
  return digest;
}

std::string sha256_hex(ByteView bytes) { return hex_encode(sha256(bytes)); }

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_) std::abort();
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
