// The trusted issuer test applied to a pack's signer.
#pragma once

#include <string_view>

namespace qeb {

// True exactly when `public_key_text` is 64 characters and equals `trusted_issuer_key` with ASCII
// letters compared without regard to case. Takes the key as text, as the pack holds it.
bool is_trusted_vantorine_issuer(std::string_view public_key_text,
                                 std::string_view trusted_issuer_key);

// ASCII case-insensitive equality of two texts of the same length.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace qeb
