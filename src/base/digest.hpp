// SHA-256 (FIPS 180-4) through libcrypto.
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
class Sha256Stream {
 public:
  Sha256Stream();
  void update(ByteView bytes);
  Sha256Digest finish();

 private:
  EvpMdCtxPtr context_;
};

}  // namespace qeb
