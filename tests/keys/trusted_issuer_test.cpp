/*
 * Checks the issuer key comparison against one 64-digit key and variants of it: changes of letter
 * case must match, changes of length or digits must not. The helper beneath it is then tested
 * alone, on short strings.
 */
#include "keys/trusted_issuer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qeb {
namespace {

constexpr const char* kTrusted = "806a8eade3275e52cc5bbe6697536776a2c31a9e37eba030387aa6647a087245";

TEST(TrustedIssuer, CaseInsensitiveExactLengthMatch) {
  const std::string key = kTrusted;
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string mixed = key;
  for (std::size_t i = 0; i < mixed.size(); i += 2) {
    mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
  }
  std::string one_digit_changed = key;
  // The key ends in 5, so this keeps the length and differs only at the last index, which a
  // comparison stopping early would miss.
  one_digit_changed[63] = '4';
  const std::pair<std::string, bool> cases[] = {
      {key, true},
      {upper, true},
      {mixed, true},
      {key.substr(0, 63), false},
      {key.substr(1), false},
      {key + "0", false},
      {key + " ", false},
      {" " + key.substr(1), false},
      {"", false},
      {one_digit_changed, false},
      {std::string(64, '0'), false},
  };
  for (const auto& [text, trusted] : cases) {
    EXPECT_EQ(is_trusted_vantorine_issuer(text, key), trusted) << "'" << text << "'";
    // The built-in key itself may be configured in either case.
    EXPECT_EQ(is_trusted_vantorine_issuer(text, upper), trusted) << "'" << text << "'";
  }
}

TEST(TrustedIssuer, OnlyAsciiLettersFoldCase) {
  EXPECT_TRUE(equals_ignoring_ascii_case("abcXYZ019", "ABCxyz019"));
  EXPECT_FALSE(equals_ignoring_ascii_case("abc", "abcd"));
  // '@' and '`' sit next to the letters; they are not case variants of anything.
  EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));
  EXPECT_FALSE(equals_ignoring_ascii_case("[", "{"));
  // These pairs differ by 0x20, just as A and a do, so folding by that bit alone would wrongly
  // match them.
  EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\xa9", "\xc3\x89"));  // é and É
}

}  // namespace
}  // namespace qeb
