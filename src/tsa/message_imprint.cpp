/*
 * Maps the two imprint algorithms to their names, digest lengths and OpenSSL NIDs, and a NID back
 * to its algorithm.
 */
#include "tsa/message_imprint.hpp"

#include <openssl/obj_mac.h>

namespace qeb {

std::string_view imprint_algorithm_name(ImprintAlgorithm algorithm) {
  return algorithm == ImprintAlgorithm::kSha512 ? "sha512" : "sha256";
}

std::string_view imprint_algorithm_label(ImprintAlgorithm algorithm) {
  return algorithm == ImprintAlgorithm::kSha512 ? "SHA-512" : "SHA-256";
}

std::size_t imprint_length(ImprintAlgorithm algorithm) {
  // Only SHA-512 is tested for here, so another enum value would be given SHA-256's 32 bytes.
  return algorithm == ImprintAlgorithm::kSha512 ? 64 : 32;
}

int imprint_algorithm_nid(ImprintAlgorithm algorithm) {
  return algorithm == ImprintAlgorithm::kSha512 ? NID_sha512 : NID_sha256;
}

std::optional<ImprintAlgorithm> imprint_algorithm_of_nid(int nid) {
  if (nid == NID_sha256) return ImprintAlgorithm::kSha256;
  if (nid == NID_sha512) return ImprintAlgorithm::kSha512;
  return std::nullopt;
}

}  // namespace qeb
