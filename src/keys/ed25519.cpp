/*
 * Derives Ed25519 key pairs from seeds, signs and verifies through libcrypto, and adds its own
 * arithmetic on public keys and signatures so that a refusal carries its exact cause. Signing
 * loads the seed again and does not read the stored public key. Verification tests curve
 * membership, key defects, the range of S and then the equation, and stops at the first that
 * fails. Key making and signing return libcrypto failures as errors, while the verifying side
 * throws them.
 */
#include "keys/ed25519.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "base/openssl_handles.hpp"

namespace qeb {
namespace {

// p = 2^255 - 19 and d = -121665/121666 mod p, in decimal (RFC 8032 section 5.1).
constexpr const char* kFieldPrime =
    "57896044618658097711785492504343953926634992332820282019728792003956564819949";
constexpr const char* kCurveD =
    "37095705934669439343138083508754565189542113879843219016388785533085940283555";

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::uint8_t kGroupOrder[32] = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// The canonical encodings of the eight points of small order (the torsion subgroup): the identity
// (y = 1), the point of order 2 (y = -1), the two of order 4 (y = 0) and the four of order 8.
constexpr std::uint8_t kSmallOrderPoints[8][32] = {
    {0x01},
    {0xec, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
     0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f},
    {0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x05},
    {0x26, 0xe8, 0x95, 0x8f, 0xc2, 0xb2, 0x27, 0xb0, 0x45, 0xc3, 0xf4,
     0x89, 0xf2, 0xef, 0x98, 0xf0, 0xd5, 0xdf, 0xac, 0x05, 0xd3, 0xc6,
     0x33, 0x39, 0xb1, 0x38, 0x02, 0x88, 0x6d, 0x53, 0xfc, 0x85},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0x7a},
    {0xc7, 0x17, 0x6a, 0x70, 0x3d, 0x4d, 0xd8, 0x4f, 0xba, 0x3c, 0x0b,
     0x76, 0x0d, 0x10, 0x67, 0x0f, 0x2a, 0x20, 0x53, 0xfa, 0x2c, 0x39,
     0xcc, 0xc6, 0x4e, 0xc7, 0xfd, 0x77, 0x92, 0xac, 0x03, 0xfa},
};

// p = 2^255 - 19, little-endian.
constexpr std::uint8_t kFieldPrimeBytes[32] = {
    0xed, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f};

// Little-endian comparison of the low 255 bits of `encoding` (y) with p.
bool y_below_p(const Ed25519PublicKey& encoding) {
  // Byte 31 is the most significant, so the first difference from the top decides. p - 1 starts
  // with 0xec against 0xed and gives true; p + 1 starts with 0xee and gives false.
  for (int i = 31; i >= 0; --i) {
    // The sign of x sits in the top bit of byte 31. Left in, it would put every key with that bit
    // set above p.
    const std::uint8_t y = i == 31 ? static_cast<std::uint8_t>(encoding[31] & 0x7F)
                                   : encoding[static_cast<std::size_t>(i)];
    if (y != kFieldPrimeBytes[i]) return y < kFieldPrimeBytes[i];
  }
  return false;  // y == p
}

// BN_dec2bn allocates the number when handed a null pointer, and the handle returned owns it. On
// failure the pointer stays null, so the caller must test the handle before use.
BignumPtr decimal(const char* text) {
  BIGNUM* number = nullptr;
  BN_dec2bn(&number, text);
  return BignumPtr(number);
}

}  // namespace

Result<KeyPair> key_pair_from_seed(const Ed25519Seed& seed) {
  EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail("cannot load Ed25519 seed: " + drain_openssl_errors());
  KeyPair pair;
  pair.seed = seed;
  // Capacity on the way in, bytes written on the way out. A call that succeeds with another length
  // is refused too.
  std::size_t length = pair.public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &length) != 1 ||
      length != pair.public_key.size()) {
    return fail("cannot derive Ed25519 public key: " + drain_openssl_errors());
  }
  return pair;
}

Result<KeyPair> generate_key_pair() {
  Ed25519Seed seed;
  // Seeds use libcrypto's private generator, which is separate from the one behind RAND_bytes.
  // Only a return of 1 means that the seed was filled.
  if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    return fail("random source failed: " + drain_openssl_errors());
  }
  return key_pair_from_seed(seed);
}

Result<Ed25519Signature> ed25519_sign(const KeyPair& key_pair, ByteView message) {
  EvpPkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key_pair.seed.data(),
                                              key_pair.seed.size()));
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  Ed25519Signature signature{};
  std::size_t length = signature.size();
  // The handles are tested first, so no later call in the chain gets a null one. The digest
  // argument stays null because Ed25519 does its own hashing, and the message goes in as one
  // piece.
  if (!key || !context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
          1 ||
      length != signature.size()) {
    return fail(drain_openssl_errors());
  }
  return signature;
}

// Decides whether some x exists for this y without computing it, which is why the sign bit plays
// no part in the answer.
bool decodes_to_curve_point(const Ed25519PublicKey& public_key) {
  BnCtxPtr context(BN_CTX_new());
  BignumPtr p = decimal(kFieldPrime);
  BignumPtr d = decimal(kCurveD);
  std::array<std::uint8_t, 32> y_bytes = public_key;
  y_bytes[31] &= 0x7F;  // the top bit is the sign of x
  BignumPtr y(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
  BignumPtr y2(BN_new()), u(BN_new()), v(BN_new()), v_inverse(BN_new()), w(BN_new()),
      exponent(BN_new()), legendre(BN_new());
  if (!context || !p || !d || !y || !y2 || !u || !v || !v_inverse || !w || !exponent || !legendre) {
    throw_libcrypto_failure("Ed25519 point decoding");
  }
  // Reducing y first lets encodings of p or more through: the bytes of p read as y = 0. Refusing
  // them is left to public_key_defect.
  BN_CTX* ctx = context.get();
  // u = y^2 - 1, v = d*y^2 + 1 (mod p); x^2 = u / v.
  if (BN_mod(y.get(), y.get(), p.get(), ctx) != 1 ||
      BN_mod_sqr(y2.get(), y.get(), p.get(), ctx) != 1 ||
      BN_mod_sub(u.get(), y2.get(), BN_value_one(), p.get(), ctx) != 1 ||
      BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx) != 1 ||
      BN_mod_add(v.get(), v.get(), BN_value_one(), p.get(), ctx) != 1) {
    throw_libcrypto_failure("Ed25519 point decoding");
  }
  // Without this return, y = 1 and y = p - 1 would be refused: u = 0 makes w zero, and its power
  // is 0, not 1.
  if (BN_is_zero(u.get())) return true;  // x = 0
  // v is never 0: d y^2 = -1 has no solution because -1/d is not a square mod p.
  if (BN_mod_inverse(v_inverse.get(), v.get(), p.get(), ctx) == nullptr) {
    throw_libcrypto_failure("Ed25519 point decoding");
  }
  // Euler's criterion: w is a non-zero square mod p exactly when w^((p-1)/2) = 1.
  if (BN_mod_mul(w.get(), u.get(), v_inverse.get(), p.get(), ctx) != 1 ||
      BN_sub(exponent.get(), p.get(), BN_value_one()) != 1 ||
      BN_rshift1(exponent.get(), exponent.get()) != 1 ||
      BN_mod_exp(legendre.get(), w.get(), exponent.get(), p.get(), ctx) != 1) {
    throw_libcrypto_failure("Ed25519 point decoding");
  }
  // For a non-square the power is p - 1, so the answer is false. With y = 0, u is p - 1, v is 1
  // and w is p - 1; the exponent is even because p is 1 mod 4, so the power is 1 and the point is
  // accepted.
  return BN_is_one(legendre.get());
}

bool has_canonical_scalar(const Ed25519Signature& signature) {
  // Compare S (bytes 32..63, little-endian) with L from the most significant byte down.
  for (int i = 31; i >= 0; --i) {
    // The first differing byte settles it: S = L - 1 has 0xec against 0xed in the lowest byte and
    // passes. Without this bound, S and S + L would both satisfy the equation for one message.
    const std::uint8_t s = signature[32 + static_cast<std::size_t>(i)];
    if (s < kGroupOrder[i]) return true;
    if (s > kGroupOrder[i]) return false;
  }
  return false;  // S == L
}

// Does not test curve membership, so kNone alone does not mean that the key decodes. The reduced
// form of y is settled first because the table below holds canonical encodings only: p + 1 stands
// for y = 1 but matches no row.
PublicKeyDefect public_key_defect(const Ed25519PublicKey& public_key) {
  if (!y_below_p(public_key)) return PublicKeyDefect::kYNotReduced;
  // x = 0 exactly for y = 1 and y = -1, whose canonical encodings have the sign bit clear.
  Ed25519PublicKey unsigned_y = public_key;
  // Clearing the sign bit lets the first two rows match y = 1 and y = -1 in their signed form,
  // such as 0x01 followed by zeros and a last byte of 0x80.
  unsigned_y[31] &= 0x7F;
  if ((public_key[31] & 0x80) != 0 &&
      (std::equal(unsigned_y.begin(), unsigned_y.end(), kSmallOrderPoints[0]) ||
       std::equal(unsigned_y.begin(), unsigned_y.end(), kSmallOrderPoints[1]))) {
    return PublicKeyDefect::kSignOfZeroX;
  }
  // The whole 32 bytes are compared, sign bit included, since the rows for y = 0 and for order 8
  // come in pairs that differ in that bit alone.
  for (const auto& point : kSmallOrderPoints) {
    if (std::equal(public_key.begin(), public_key.end(), point)) {
      return PublicKeyDefect::kSmallOrder;
    }
  }
  return PublicKeyDefect::kNone;
}

SignatureCheck ed25519_verify(const Ed25519PublicKey& public_key, const Ed25519Signature& signature,
                              ByteView message) {
  if (!decodes_to_curve_point(public_key)) return SignatureCheck::kPointNotDecodable;
  // Each defect needs a case here: a value without one would leave the switch and go on to the
  // equation as kNone does.
  switch (public_key_defect(public_key)) {
    case PublicKeyDefect::kNone:
      break;
    case PublicKeyDefect::kYNotReduced:
    case PublicKeyDefect::kSignOfZeroX:
      return SignatureCheck::kPublicKeyNotCanonical;
    case PublicKeyDefect::kSmallOrder:
      return SignatureCheck::kPublicKeySmallOrder;
  }
  if (!has_canonical_scalar(signature)) return SignatureCheck::kScalarNotCanonical;
  EvpPkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  EvpMdCtxPtr context(EVP_MD_CTX_new());
  if (!key || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    throw_libcrypto_failure("Ed25519 verification");
  }
  // 1: valid; 0: the equation does not hold; below 0: libcrypto failed, which is no verdict.
  const int verdict = EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                       message.data(), message.size());
  if (verdict < 0) throw_libcrypto_failure("Ed25519 verification");
  // A refused signature can leave entries in libcrypto's error queue. Emptying it keeps them out
  // of the message of a later, unrelated failure.
  drain_openssl_errors();
  return verdict == 1 ? SignatureCheck::kValid : SignatureCheck::kEquationNotSatisfied;
}

}  // namespace qeb
