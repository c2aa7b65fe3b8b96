// Ed25519 of RFC 8032 (no context, no pre-hashing) through libcrypto, plus the two exact checks
// that let verification name why a signature fails.
#pragma once

#include <array>
#include <cstdint>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"

namespace qeb {

using Ed25519Seed = SecretBytes<32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// A key pair rebuilt from its seed; the public key is always derived, never taken from outside.
struct KeyPair {
  Ed25519Seed seed;
  Ed25519PublicKey public_key{};
};

// Derives the public key from the seed (RFC 8032 section 5.1.5). Fails only when libcrypto does.
Result<KeyPair> key_pair_from_seed(const Ed25519Seed& seed);

// A fresh key pair whose seed comes from the operating system's random source.
Result<KeyPair> generate_key_pair();

// Deterministic signature over `message` (RFC 8032 section 5.1.6).
Result<Ed25519Signature> ed25519_sign(const KeyPair& key_pair, ByteView message);

// True when the 32 bytes encode a point of the curve (RFC 8032 section 5.1.3): y is read from the
// low 255 bits and reduced mod p, and (y^2 - 1) / (d*y^2 + 1) must be a square mod p. As in the
// reference decoder, a set sign bit with x = 0 is accepted. Throws InternalError when libcrypto's
// arithmetic itself fails: that is no answer about the key.
bool decodes_to_curve_point(const Ed25519PublicKey& public_key);

// True when the signature's S half is below the group order L (RFC 8032 section 5.1.7).
bool has_canonical_scalar(const Ed25519Signature& signature);

// What is wrong with a public key that decodes to a curve point but that no key pair made from a
// seed can have (RFC 8032 section 5.1.5 always gives a canonical encoding of a point of order L).
enum class PublicKeyDefect {
  kNone,
  kYNotReduced,  // the encoded y is p or more: a second encoding of another y
  kSignOfZeroX,  // x = 0 (y = 1 or y = -1) with the sign bit set
  kSmallOrder,   // one of the eight points of order 1, 2, 4 or 8: [8]A is the identity, so
                 // with such a key a signature of R = -[k]A, S = 0 "verifies" any message
};
PublicKeyDefect public_key_defect(const Ed25519PublicKey& public_key);

enum class SignatureCheck {
  kValid,
  kPointNotDecodable,      // the public key is not a curve point
  kPublicKeyNotCanonical,  // a second encoding of a point (y >= p, or the sign of x = 0)
  kPublicKeySmallOrder,    // a point of small order
  kScalarNotCanonical,     // S >= L
  kEquationNotSatisfied,   // [S]B - [k]A does not re-encode to R
};

// RFC 8032 verification with its cause of failure, checked in the order above; keys that are not
// canonical encodings or that have small order are refused before the equation. Throws
// InternalError when libcrypto fails, so that a failure of the library never reads as a forgery.
SignatureCheck ed25519_verify(const Ed25519PublicKey& public_key, const Ed25519Signature& signature,
                              ByteView message);

}  // namespace qeb
