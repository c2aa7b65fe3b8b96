// The two facts read out of a time-stamp token's raw bytes without decoding its CMS structure.
#pragma once

#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/digest.hpp"

namespace qeb {

// The time of the last well-formed UTCTime (0x17) or GeneralizedTime (0x18) element that starts in
// the bytes, as "YYYY-MM-DDThh:mm:ssZ". Every position is tried, overlapping ones included.
std::optional<std::string> find_generalized_time(ByteView der);

// The hashedMessage of the first SHA-256 MessageImprint in the bytes: the OID 2.16.840.1.101.3.4.2.1,
// optional NULL parameters, then an OCTET STRING of 32 bytes.
std::optional<Sha256Digest> find_message_imprint_hash(ByteView der);

}  // namespace qeb
