// SHA-256 and SHA-512 (FIPS 180-4) through libcrypto.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/openssl_handles.hpp"

namespace qeb {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(ByteView bytes);

// SHA-256 of exactly these bytes as 64 lowercase hex characters.
std::string sha256_hex(ByteView bytes);
inline std::string sha256_hex(std::string_view text) { return sha256_hex(as_bytes(text)); }

// Incremental SHA-256 for inputs read in pieces (content files of any size).
using Sha512Digest = std::array<std::uint8_t, 64>;

// SHA-512, for the re-hashed links of a renewal chain (docs/renewal.md).
Sha512Digest sha512(ByteView bytes);

// SHA-256 and SHA-512 of one input read in pieces, both in one pass over it.
class ContentDigestStream {
 public:
  ContentDigestStream();
  void update(ByteView bytes);
  struct Digests {
    Sha256Digest sha256{};
    Sha512Digest sha512{};
  };
  Digests finish();

 private:
  EvpMdCtxPtr sha256_;
  EvpMdCtxPtr sha512_;
};

class Sha256Stream {
 public:
  Sha256Stream();
  void update(ByteView bytes);
  Sha256Digest finish();

 private:
  EvpMdCtxPtr context_;
};

}  // namespace qeb
