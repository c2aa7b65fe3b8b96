/*
 * Checks Ed25519 signing, verification and key decoding against published vectors, hand-built edge
 * cases and a separate Python script. Vector files are parsed as JSON, and their hex text goes
 * through from_hex and fixed into the fixed-size arrays that the functions under test take. Most
 * refusals are compared with a precise SignatureCheck, so the tests also pin which check speaks
 * when an input has two defects. encode_y builds key encodings that no seed yields. Two of the
 * tests start python3 and fail if it or its script cannot run.
 */
#include "keys/ed25519.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

#include "base/hex.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qeb {
namespace {

// Malformed JSON makes parse throw, which gtest reports as a failure of the calling test. The same
// holds for a missing member, because the tests read members with at().
nlohmann::json load_vectors(const std::string& name) {
  return nlohmann::json::parse(testing::read_file(std::string(QEB_TEST_VECTOR_DIR) + "/" + name));
}

// Uses EXPECT and not ASSERT, because a fatal assertion needs a function that returns void. Text
// that does not decode is recorded as a failure and the test goes on with an empty value.
Bytes from_hex(const std::string& text) {
  auto decoded = hex_decode(text);
  EXPECT_TRUE(decoded.ok()) << text;
  return decoded.ok() ? decoded.value() : Bytes{};
}

// Turns hex into an array of exactly N bytes. A wrong length is recorded as a failure, and the
// copy is cut to the shorter of the two sizes, so neither buffer is overrun and missing bytes stay
// zero: 31 bytes for N = 32 leave out[31] at 0.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(const std::string& text) {
  const Bytes bytes = from_hex(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N) << text;
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

Ed25519Seed seed_from_hex(const std::string& text) {
  const auto bytes = fixed<32>(text);
  Ed25519Seed seed;
  std::copy(bytes.begin(), bytes.end(), seed.data());
  return seed;
}

// WycheproofVerdicts uses these words as map keys, so a changed word must be changed in its table
// of expected counts too. A value outside the enumerators falls through to "?", which matches no
// entry there.
const char* name_of(SignatureCheck check) {
  switch (check) {
    case SignatureCheck::kValid:
      return "valid";
    case SignatureCheck::kPointNotDecodable:
      return "point not decodable";
    case SignatureCheck::kPublicKeyNotCanonical:
      return "public key not canonical";
    case SignatureCheck::kPublicKeySmallOrder:
      return "public key of small order";
    case SignatureCheck::kScalarNotCanonical:
      return "scalar not canonical";
    case SignatureCheck::kEquationNotSatisfied:
      return "equation not satisfied";
  }
  return "?";
}

TEST(Ed25519, Rfc8032Vectors) {
  const auto document = load_vectors("rfc8032_ed25519.json");
  // The exact count keeps a shortened vector file from passing with fewer rounds of the loop.
  ASSERT_EQ(document.at("vectors").size(), 5u);
  for (const auto& vector : document.at("vectors")) {
    const std::string name = vector.at("name");
    auto pair = key_pair_from_seed(seed_from_hex(vector.at("secret_key")));
    ASSERT_TRUE(pair.ok()) << name;
    EXPECT_EQ(hex_encode(pair->public_key), vector.at("public_key").get<std::string>()) << name;

    const Bytes message = from_hex(vector.at("message"));
    ASSERT_EQ(message.size(), vector.at("message_length").get<std::size_t>()) << name;
    // Ed25519 signatures are deterministic, so the signature can be compared byte for byte with
    // the vector and need not merely verify.
    auto signature = ed25519_sign(pair.value(), message);
    ASSERT_TRUE(signature.ok()) << name;
    EXPECT_EQ(hex_encode(signature.value()), vector.at("signature").get<std::string>()) << name;
    EXPECT_EQ(ed25519_verify(pair->public_key, signature.value(), message), SignatureCheck::kValid)
        << name;
  }
}

TEST(Ed25519, ScalarPlusGroupOrderIsRefused) {
  const auto document = load_vectors("rfc8032_ed25519.json");
  // An empty list would skip the loop and let the test pass without checking a thing.
  ASSERT_FALSE(document.at("extra_negative").empty());
  for (const auto& vector : document.at("extra_negative")) {
    const auto signature = fixed<64>(vector.at("signature"));
    // The range check is asked directly first, then through ed25519_verify, which must name the
    // scalar as the cause and not a failed equation.
    EXPECT_FALSE(has_canonical_scalar(signature));
    EXPECT_EQ(ed25519_verify(fixed<32>(vector.at("public_key")), signature,
                             from_hex(vector.at("message"))),
              SignatureCheck::kScalarNotCanonical);
  }
}

TEST(Ed25519, CanonicalScalarBoundary) {
  // L = 2^252 + 27742317777372353535851937790883648493, little-endian in the S half.
  const std::string l_hex = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  // The 64 zero digits are the 32 bytes of R, which the range check does not concern; S fills
  // bytes 32 to 63. In l_hex the last byte is the most significant one: 0x10 in byte 31 stands for
  // 2^252.
  auto signature_with_s = [](const std::string& s_hex) {
    return fixed<64>(std::string(64, '0') + s_hex);
  };
  EXPECT_FALSE(has_canonical_scalar(signature_with_s(l_hex)));  // S = L
  EXPECT_TRUE(has_canonical_scalar(signature_with_s(            // S = L - 1
      "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010")));
  EXPECT_FALSE(has_canonical_scalar(signature_with_s(  // S = L + 1
      "eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010")));
  // Zero is the lowest S and counts as canonical; the all-ones value after it, 2^256 - 1, is the
  // largest that 32 bytes can hold.
  EXPECT_TRUE(has_canonical_scalar(signature_with_s(std::string(64, '0'))));
  EXPECT_FALSE(has_canonical_scalar(signature_with_s(std::string(64, 'f'))));
  // Lower bytes all zero but the top byte above L's: the most significant byte decides.
  EXPECT_FALSE(has_canonical_scalar(
      signature_with_s("0000000000000000000000000000000000000000000000000000000000000011")));
}

// Every Wycheproof case through ed25519_verify. A signature that is not 64 bytes never reaches
// Ed25519: verification refuses it by its length first.
TEST(Ed25519, WycheproofVerdicts) {
  const auto document = load_vectors("ed25519_wycheproof.json");
  // Counts verdicts per flag of the vector file: the outer key is the flag, the inner one the
  // verdict's text.
  std::map<std::string, std::map<std::string, int>> by_flag;
  int cases = 0;
  for (const auto& group : document.at("testGroups")) {
    const auto public_key = fixed<32>(group.at("publicKey").at("pk"));
    for (const auto& test : group.at("tests")) {
      ++cases;
      const int id = test.at("tcId");
      const Bytes signature_bytes = from_hex(test.at("sig"));
      const Bytes message = from_hex(test.at("msg"));
      // This text stays as the verdict when the length is not 64, so such cases are counted as
      // refused without a call to ed25519_verify.
      std::string verdict = "not 64 bytes";
      if (signature_bytes.size() == 64) {
        Ed25519Signature signature{};
        std::copy(signature_bytes.begin(), signature_bytes.end(), signature.begin());
        verdict = name_of(ed25519_verify(public_key, signature, message));
      }
      const bool expect_valid = test.at("result") == "valid";
      EXPECT_EQ(verdict == "valid", expect_valid) << "tcId " << id << ": " << verdict;
      // A case is counted once under each of its flags. The expected counts add up to 150, the
      // same as the number of cases.
      for (const auto& flag : test.at("flags")) ++by_flag[flag.get<std::string>()][verdict];
    }
  }
  EXPECT_EQ(cases, 150);
  // Which check stops each kind of case: R that does not re-encode fails the equation, S >= L is
  // caught before it, and the public keys of the file are all curve points.
  const std::map<std::string, std::map<std::string, int>> expected = {
      {"Valid", {{"valid", 18}}},
      {"Ktv", {{"valid", 38}}},
      {"TinkOverflow", {{"valid", 32}}},
      {"InvalidEncoding", {{"equation not satisfied", 21}}},
      {"InvalidSignature", {{"equation not satisfied", 12}, {"scalar not canonical", 8}}},
      {"InvalidKtv", {{"scalar not canonical", 1}}},
      {"SignatureMalleability", {{"scalar not canonical", 8}}},
      {"CompressedSignature", {{"not 64 bytes", 4}}},
      {"SignatureWithGarbage", {{"not 64 bytes", 5}}},
      {"TruncatedSignature", {{"not 64 bytes", 3}}},
  };
  // Comparing the whole maps also catches a case that is still refused but by another check, and a
  // flag that the table does not know; the valid or invalid comparison in the loop would miss
  // both.
  EXPECT_EQ(by_flag, expected);
}

TEST(Ed25519, MutationsFailTheEquation) {
  const auto document = load_vectors("rfc8032_ed25519.json");
  for (const auto& vector : document.at("vectors")) {
    const std::string name = vector.at("name");
    const auto public_key = fixed<32>(vector.at("public_key"));
    const auto signature = fixed<64>(vector.at("signature"));
    Bytes message = from_hex(vector.at("message"));

    // Appending a zero byte also works for an empty message, which has no first byte to flip,
    // hence the guard on the next mutation.
    Bytes other_message = message;
    other_message.push_back(0x00);
    EXPECT_EQ(ed25519_verify(public_key, signature, other_message),
              SignatureCheck::kEquationNotSatisfied)
        << name;
    if (!message.empty()) {
      Bytes flipped_message = message;
      flipped_message[0] ^= 0x01;
      EXPECT_EQ(ed25519_verify(public_key, signature, flipped_message),
                SignatureCheck::kEquationNotSatisfied)
          << name;
    }
    // Byte 0 belongs to R, so S stays in range and the refusal has to come from the equation.
    for (const std::uint8_t bit : {0x01, 0x80}) {
      auto flipped = signature;
      flipped[0] ^= bit;
      EXPECT_EQ(ed25519_verify(public_key, flipped, message), SignatureCheck::kEquationNotSatisfied)
          << name << " first byte ^ " << int{bit};
    }
    // The last byte is the top of S: its low bit keeps S below L, its high bit pushes it over.
    auto low = signature;
    // With a top byte of 0x0f or less the flipped S stays below 2^252 and so below L: 0x0b becomes
    // 0x0a. Setting the high bit instead gives 0x8b, at least 2^255 and far above L.
    low[63] ^= 0x01;
    EXPECT_EQ(ed25519_verify(public_key, low, message), SignatureCheck::kEquationNotSatisfied)
        << name;
    auto high = signature;
    high[63] ^= 0x80;
    EXPECT_EQ(ed25519_verify(public_key, high, message), SignatureCheck::kScalarNotCanonical)
        << name;
    // Someone else's key.
    auto other_key = fixed<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    // The key above belongs to RFC 8032 TEST 2; for a vector that has this very key the signature
    // would verify, so it is left out.
    if (other_key != public_key) {
      EXPECT_EQ(ed25519_verify(other_key, signature, message),
                SignatureCheck::kEquationNotSatisfied)
          << name;
    }
  }
}

// y as a 32-byte little-endian encoding plus `k` (no reduction), with the sign bit as given.
Ed25519PublicKey encode_y(unsigned k, bool plus_p, bool sign_bit) {
  // Starts from y = 0, or from p when plus_p is set, and then adds k at the low end.
  Ed25519PublicKey bytes{};
  if (plus_p) {  // p = 2^255 - 19
    bytes.fill(0xff);
    bytes[0] = 0xed;
    bytes[31] = 0x7f;
  }
  // Adds k with carry from the least significant byte. With plus_p, k must stay below 19: p + 18
  // turns the low byte 0xed into 0xff without a carry, while p + 19 would be 2^255 and run into
  // the sign bit.
  unsigned carry = k;
  for (std::size_t i = 0; i < bytes.size() && carry != 0; ++i) {
    const unsigned sum = bytes[i] + carry;
    bytes[i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // The top bit of byte 31 is not part of y but holds the sign of x, so it is set after the
  // addition.
  if (sign_bit) bytes[31] |= 0x80;
  return bytes;
}

TEST(DecodesToCurvePoint, SmallYValues) {
  // (y^2 - 1) / (d y^2 + 1) is a square mod p for these y below 19 and for no other (computed
  // with Python's pow over p = 2^255 - 19, d = -121665/121666).
  const std::set<unsigned> points = {0, 1, 3, 4, 5, 6, 9, 10, 14, 15, 16, 18};
  // The values 0 to 18 are the ones with a second encoding in 255 bits, since p + 18 = 2^255 - 1
  // is the largest number that fits.
  for (unsigned y = 0; y < 19; ++y) {
    const bool expected = points.count(y) == 1;
    EXPECT_EQ(decodes_to_curve_point(encode_y(y, false, false)), expected) << "y = " << y;
    // y >= p is read modulo p.
    EXPECT_EQ(decodes_to_curve_point(encode_y(y, true, false)), expected) << "y = p + " << y;
    if (expected) {
      EXPECT_TRUE(decodes_to_curve_point(encode_y(y, false, true))) << "y = " << y << ", sign";
    } else {
      // Where no x exists for y, the sign bit cannot help: it merely chooses between x and -x.
      EXPECT_FALSE(decodes_to_curve_point(encode_y(y, false, true))) << "y = " << y << ", sign";
      Ed25519Signature signature{};
      // The zero signature has S = 0, which is in range, so the verdict here is owed to the key
      // alone.
      EXPECT_EQ(ed25519_verify(encode_y(y, false, false), signature, Bytes{}),
                SignatureCheck::kPointNotDecodable)
          << "y = " << y;
    }
  }
  // All bits set: y = 2^255 - 1 = p + 18, sign bit set.
  Ed25519PublicKey all_ones;
  all_ones.fill(0xff);
  // Read modulo p this is y = 18, which is in the set above, and the sign bit selects the other x.
  EXPECT_TRUE(decodes_to_curve_point(all_ones));
}

TEST(DecodesToCurvePoint, SignBitWithXZeroDecodes) {
  // y = 1 and y = -1 give x = 0; a set sign bit decodes as in the reference decoder (verification
  // then refuses such a key as a second encoding).
  EXPECT_TRUE(decodes_to_curve_point(encode_y(1, false, true)));
  // The low byte 0xec is one less than that of p, so y = p - 1, which is -1. The top byte 0xff is
  // 0x7f with the sign bit set.
  EXPECT_TRUE(decodes_to_curve_point(
      fixed<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")));
}

// A key with the verdict that ed25519_verify must give. The answer expected from Python follows
// from the same field: "small" for small order, "invalid" for the others.
struct KeyCase {
  const char* name;
  Ed25519PublicKey key;
  SignatureCheck check;
};

// Keys that decode to points but that no seed gives. The identity in any encoding with the
// signature R = identity, S = 0 would satisfy the plain equation for every message; such keys are
// refused before it. Python's independent decoder agrees on each verdict.
TEST(Ed25519, RefusesSmallOrderAndNonCanonicalKeys) {
  Ed25519Signature identity_signature{};
  // Byte 0 is the low byte of R, so R encodes y = 1 with sign 0, the identity; the bytes left at
  // zero make S = 0.
  identity_signature[0] = 0x01;
  // A key that has both defects must be reported as non-canonical: the identity written as y = p +
  // 1 is of small order and still expects kPublicKeyNotCanonical. Swapping the two checks in
  // verification would break these rows.
  const KeyCase cases[] = {
      {"identity", encode_y(1, false, false), SignatureCheck::kPublicKeySmallOrder},
      {"identity, sign bit set", encode_y(1, false, true), SignatureCheck::kPublicKeyNotCanonical},
      {"identity as y = p + 1", encode_y(1, true, false), SignatureCheck::kPublicKeyNotCanonical},
      {"order 2 (y = -1)",
       fixed<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
       SignatureCheck::kPublicKeySmallOrder},
      {"order 2, sign bit set",
       fixed<32>("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"),
       SignatureCheck::kPublicKeyNotCanonical},
      {"order 4 (y = 0)", encode_y(0, false, false), SignatureCheck::kPublicKeySmallOrder},
      {"order 4, other x", encode_y(0, false, true), SignatureCheck::kPublicKeySmallOrder},
      {"order 4 as y = p", encode_y(0, true, false), SignatureCheck::kPublicKeyNotCanonical},
      {"order 8", fixed<32>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
       SignatureCheck::kPublicKeySmallOrder},
      {"order 8, other x",
       fixed<32>("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
       SignatureCheck::kPublicKeySmallOrder},
      {"order 8, third",
       fixed<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
       SignatureCheck::kPublicKeySmallOrder},
      {"order 8, fourth",
       fixed<32>("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
       SignatureCheck::kPublicKeySmallOrder},
      {"y = p + 3, a point of full order read modulo p", encode_y(3, true, false),
       SignatureCheck::kPublicKeyNotCanonical},
      {"all bits set (y = p + 18, sign)", fixed<32>(std::string(64, 'f')),
       SignatureCheck::kPublicKeyNotCanonical},
  };
  std::vector<std::string> arguments = {
      "python3", std::string(QEB_TEST_SOURCE_DIR) + "/tests/keys/small_order_points.py"};
  // All keys go to one run of the script, which answers with one line per key in the order of the
  // arguments.
  for (const KeyCase& c : cases) arguments.push_back(hex_encode(c.key));
  const auto python = testing::run_process(arguments);
  ASSERT_EQ(python.exit_status, 0) << python.standard_error;
  std::istringstream python_verdicts(python.standard_output);
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Shows that the refusal that follows is not a decoding failure.
    EXPECT_TRUE(decodes_to_curve_point(c.key));
    EXPECT_EQ(ed25519_verify(c.key, identity_signature, as_bytes("anything")), c.check);
    std::string python_verdict;
    // Lines are taken in the order of the cases, so this loop must run over the same array as the
    // one that built the arguments. If the output is too short, the string stays empty and the
    // comparison fails.
    std::getline(python_verdicts, python_verdict);
    EXPECT_EQ(python_verdict,
              c.check == SignatureCheck::kPublicKeySmallOrder ? "small" : "invalid");
  }
}

// Keys made from seeds are canonical and of full order; Python agrees.
TEST(Ed25519, KeysFromSeedsHaveNoDefect) {
  const auto document = load_vectors("rfc8032_ed25519.json");
  std::vector<std::string> arguments = {
      "python3", std::string(QEB_TEST_SOURCE_DIR) + "/tests/keys/small_order_points.py"};
  std::vector<Ed25519PublicKey> keys;
  for (const auto& vector : document.at("vectors"))
    keys.push_back(fixed<32>(vector.at("public_key")));
  // These keys differ from run to run, which is why the failure message below carries the key in
  // hex.
  for (int i = 0; i < 20; ++i) keys.push_back(generate_key_pair().value().public_key);
  for (const auto& key : keys) {
    EXPECT_EQ(public_key_defect(key), PublicKeyDefect::kNone) << hex_encode(key);
    arguments.push_back(hex_encode(key));
  }
  const auto python = testing::run_process(arguments);
  ASSERT_EQ(python.exit_status, 0) << python.standard_error;
  std::string expected;
  // The full output is compared, so a missing or an extra line fails as well as a wrong word.
  for (std::size_t i = 0; i < keys.size(); ++i) expected += "ok\n";
  EXPECT_EQ(python.standard_output, expected);
}

TEST(DecodesToCurvePoint, RealKeysAndTheirNegations) {
  for (const char* key : {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
                          "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
                          "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"}) {
    auto bytes = fixed<32>(key);
    EXPECT_TRUE(decodes_to_curve_point(bytes)) << key;
    // Flipping the sign bit leaves y unchanged, so both encodings share the same y.
    bytes[31] ^= 0x80;  // -x is on the curve too
    EXPECT_TRUE(decodes_to_curve_point(bytes)) << key;
  }
}

TEST(Ed25519, GeneratedKeysDifferAndSign) {
  auto first = generate_key_pair();
  auto second = generate_key_pair();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(first->public_key, second->public_key);
  // Compares the seeds byte by byte through their pointers; a failure prints the expression and
  // not the seeds.
  EXPECT_FALSE(std::equal(first->seed.data(), first->seed.data() + 32, second->seed.data()));
  // The public key is the one the seed derives.
  auto rebuilt = key_pair_from_seed(first->seed);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(rebuilt->public_key, first->public_key);

  const Bytes message(32, 0xab);
  auto signature = ed25519_sign(first.value(), message);
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ(ed25519_verify(first->public_key, signature.value(), message), SignatureCheck::kValid);
  // The second key is a good one, so the signature passes the key and scalar checks and fails at
  // the equation.
  EXPECT_EQ(ed25519_verify(second->public_key, signature.value(), message),
            SignatureCheck::kEquationNotSatisfied);
  // Deterministic: the same key and message give the same bytes.
  EXPECT_EQ(ed25519_sign(first.value(), message).value(), signature.value());
}

}  // namespace
}  // namespace qeb
