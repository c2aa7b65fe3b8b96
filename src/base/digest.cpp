/*
 * Computes SHA-2 digests through libcrypto, in one call over a complete buffer or piece by piece
 * through EVP contexts. A stream is ready once constructed, takes its input through update in
 * order, and gives its digest at finish. That call finalises the context and nothing here
 * initialises it again, so a stream serves one input.
 */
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

Sha512Digest sha512(ByteView bytes) {
  Sha512Digest digest{};
  if (SHA512(bytes.data(), bytes.size(), digest.data()) == nullptr) {
    throw_libcrypto_failure("SHA-512");
  }
  return digest;
}

ContentDigestStream::ContentDigestStream() : sha256_(EVP_MD_CTX_new()), sha512_(EVP_MD_CTX_new()) {
  if (!sha256_ || !sha512_) throw_libcrypto_failure("SHA-256");
  check(EVP_DigestInit_ex(sha256_.get(), EVP_sha256(), nullptr));
  check(EVP_DigestInit_ex(sha512_.get(), EVP_sha512(), nullptr));
}

// Feeds the same piece to both contexts, so the two digests describe the same bytes and the input
// is read once.
void ContentDigestStream::update(ByteView bytes) {
  check(EVP_DigestUpdate(sha256_.get(), bytes.data(), bytes.size()));
  check(EVP_DigestUpdate(sha512_.get(), bytes.data(), bytes.size()));
}

ContentDigestStream::Digests ContentDigestStream::finish() {
  Digests digests;
  // Receives the byte count that libcrypto writes, 32 and then 64; it goes unread because the
  // array types already fix both sizes.
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(sha256_.get(), digests.sha256.data(), &length));
  check(EVP_DigestFinal_ex(sha512_.get(), digests.sha512.data(), &length));
  return digests;
}

std::string sha256_hex(ByteView bytes) { return hex_encode(sha256(bytes)); }

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_) throw_libcrypto_failure("SHA-256");
  check(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr));
}

void Sha256Stream::update(ByteView bytes) {
  check(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()));
}

// With no update before it, this yields the digest of empty input.
Sha256Digest Sha256Stream::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(context_.get(), digest.data(), &length));
  return digest;
}

}  // namespace qeb
