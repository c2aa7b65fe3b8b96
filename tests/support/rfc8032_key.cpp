/*
 * Decodes the hex seed into the fixed-size seed array and derives the key pair from it.
 */
#include "support/rfc8032_key.hpp"

#include <algorithm>

#include "base/bytes.hpp"
#include "base/hex.hpp"

namespace qeb::testing {

KeyPair test_key_pair() {
  const Bytes bytes = hex_decode(kSeedHex).value();
  Ed25519Seed seed;
  std::copy(bytes.begin(), bytes.end(), seed.data());
  return key_pair_from_seed(seed).value();
}

}  // namespace qeb::testing
