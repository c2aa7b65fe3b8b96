// The key pair of RFC 8032 section 7.1, TEST 1, which the key tests write and read back.
#pragma once

#include "keys/ed25519.hpp"

namespace qeb::testing {

inline constexpr const char* kSeedHex =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
inline constexpr const char* kPublicHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// The first 16 hex characters of Python's hashlib.sha256(bytes.fromhex(kPublicHex)).
inline constexpr const char* kFingerprint = "21fe31dfa154a261";

// The key pair made from kSeedHex.
KeyPair test_key_pair();

}  // namespace qeb::testing
