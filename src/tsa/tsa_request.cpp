/*
 * Encodes a time-stamp request in DER from a message digest and a nonce. The nonce depends on the
 * given time alone, so two requests need different times to get different nonces. The SHA-256
 * overload passes its digest on as an imprint, and the elements are built from the inside out
 * because each header holds its content's length.
 */
#include "tsa/tsa_request.hpp"

#include "tsa/der.hpp"

namespace qeb {
namespace {

// id-sha256 and id-sha512 (RFC 5758 section 2: 2.16.840.1.101.3.4.2.1 and .3).
constexpr std::uint8_t kSha256Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
constexpr std::uint8_t kSha512Oid[] = {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03};

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (const ByteView part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

std::uint64_t tsa_nonce(EpochNanos since_epoch) {
  std::uint8_t little_endian[16];
  for (std::size_t i = 0; i < sizeof little_endian; ++i) {
    // The shift reaches 120 bits at i = 15, so EpochNanos must be wider than that.
    little_endian[i] = static_cast<std::uint8_t>(since_epoch >> (8 * i));
  }
  const Sha256Digest digest = sha256(ByteView(little_endian, sizeof little_endian));
  std::uint64_t nonce = 0;
  for (int i = 7; i >= 0; --i) nonce = nonce << 8 | digest[static_cast<std::size_t>(i)];
  return nonce;
}

Bytes build_timestamp_request(const Sha256Digest& digest, std::uint64_t nonce) {
  return build_timestamp_request(sha256_imprint_of(digest), nonce);
}

Bytes build_timestamp_request(const MessageImprint& imprint, std::uint64_t nonce) {
  // Any algorithm but kSha512 is labelled SHA-256: a further ImprintAlgorithm would need its own
  // OID here.
  const ByteView oid =
      imprint.algorithm == ImprintAlgorithm::kSha512 ? ByteView(kSha512Oid) : ByteView(kSha256Oid);
  const Bytes algorithm =
      der_wrap(0x30, concat({der_wrap(0x06, oid), der_wrap(0x05, {})}));  // AlgorithmIdentifier
  const Bytes message_imprint = der_wrap(0x30, concat({algorithm, der_wrap(0x04, imprint.digest)}));
  static constexpr std::uint8_t kCertReqTrue[] = {0x01, 0x01, 0xFF};
  return der_wrap(0x30,
                  concat({der_integer(1), message_imprint, der_integer(nonce), kCertReqTrue}));
}

}  // namespace qeb
