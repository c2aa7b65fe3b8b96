// The RFC 3161 TimeStampReq the client sends: version 1, a SHA-256 MessageImprint (SHA-512 for a
// re-hashed renewal) with NULL parameters, a nonce and certReq TRUE; no policy, no extensions.
#pragma once

#include <cstdint>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "tsa/message_imprint.hpp"

namespace qeb {

// The nonce for a request made at `since_epoch`: SHA-256 over the 16 bytes of the nanosecond count,
// least significant first; its first 8 digest bytes, least significant first, form the number.
std::uint64_t tsa_nonce(EpochNanos since_epoch);

// The DER TimeStampReq, 61 + k bytes where k (1 to 9) is the nonce INTEGER's content length.
Bytes build_timestamp_request(const Sha256Digest& digest, std::uint64_t nonce);

// The same over `imprint`, SHA-256 or SHA-512 (id-sha512, NULL parameters; 93 + k bytes).
Bytes build_timestamp_request(const MessageImprint& imprint, std::uint64_t nonce);

}  // namespace qeb
