// The messageImprint of an RFC 3161 request or token: a hash algorithm and the digest it gave.
// Packs and their links are time-stamped over SHA-256 digests; a re-hashed renewal link
// (docs/renewal.md) and every link after it over SHA-512 digests. No other algorithm is made or
// accepted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.hpp"
#include "base/digest.hpp"

namespace qeb {

enum class ImprintAlgorithm : std::uint8_t { kSha256, kSha512 };

// "sha256", "sha512": the names of the pack format and of `openssl ts -text`.
std::string_view imprint_algorithm_name(ImprintAlgorithm algorithm);
// "SHA-256", "SHA-512", for messages.
std::string_view imprint_algorithm_label(ImprintAlgorithm algorithm);
// 32 or 64.
std::size_t imprint_length(ImprintAlgorithm algorithm);
// The OpenSSL NID of the algorithm.
int imprint_algorithm_nid(ImprintAlgorithm algorithm);
// The algorithm of an OpenSSL NID, when it is one of the two.
std::optional<ImprintAlgorithm> imprint_algorithm_of_nid(int nid);

struct MessageImprint {
  ImprintAlgorithm algorithm = ImprintAlgorithm::kSha256;
  Bytes digest;  // imprint_length(algorithm) bytes

  bool operator==(const MessageImprint&) const = default;
};

inline MessageImprint sha256_imprint_of(const Sha256Digest& digest) {
  return {ImprintAlgorithm::kSha256, Bytes(digest.begin(), digest.end())};
}

}  // namespace qeb
