/*
 * Tells whether a signer's public key text is the trusted issuer's, treating upper and lower case
 * ASCII letters as equal.
 */
#include "keys/trusted_issuer.hpp"

namespace qeb {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool is_trusted_vantorine_issuer(std::string_view public_key_text,
                                 std::string_view trusted_issuer_key) {
  // Without the length test, two empty texts would count as a match.
  return public_key_text.size() == 64 &&
         equals_ignoring_ascii_case(public_key_text, trusted_issuer_key);
}

}  // namespace qeb
