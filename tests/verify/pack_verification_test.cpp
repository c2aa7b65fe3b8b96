// verify_pack_text over a pack sealed in memory with a fixed key, then altered one way per check.
// The time-stamp check is a recording stub, so these tests see exactly when and with what it is
// called. Root digests below were computed independently with Python's json and hashlib modules.
#include "verify/pack_verification.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "keys/ed25519.hpp"
#include "keys/key_file.hpp"
#include "pack/pack_document.hpp"
#include "support/pack_verdict.hpp"
#include "support/temp_dir.hpp"

namespace qeb {
namespace {

using testing::TempDir;
using testing::VerificationReport;
using testing::verify_pack_text;

// RFC 8032 section 7.1, test 1.
constexpr const char* kSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// Belongs to kSeedHex: fixture_key derives the signing key from the seed, while this text goes
// into the pack and the trusted-key lists. The two must change together, or the sealed fixture
// itself stops verifying.
constexpr const char* kPublicKeyHex =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
// First 16 hex characters of SHA-256 over the 32 public-key bytes.
constexpr const char* kFingerprint = "21fe31dfa154a261";
// SHA-256("abc"), FIPS 180-4.
constexpr const char* kAbcDigest =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Root of the fixture pack, and of the same pack with one member changed or added.
constexpr const char* kRoot = "bcd1ac5ae42c1f3c0388b38d28c0f1af81d91b44286e6de3fa83d8c9abfe18db";
// Expected as the "recomputed:" half of ROOT_MISMATCH, with kRoot as the "stored:" half. A change
// to any covered field of the fixture makes this root, kRoot and kRootWithExtraMember stale
// together.
constexpr const char* kRootWithContentId0043 =
    "a3fe121889f1fa5e44a62bb0a0b36c1881e474488f52e63def5ca858c0dad698";
constexpr const char* kRootWithExtraMember =
    "284b0b799431c5df62018ecd5a34753a163fd82bf1b3b6ae9401cd3dc821eb55";
// y = 2 is not the y coordinate of any point of edwards25519 ((y^2-1)/(d*y^2+1) is no square).
constexpr const char* kNotAPointHex =
    "0200000000000000000000000000000000000000000000000000000000000000";
// Fingerprint of the bytes in kNotAPointHex. A row with that key needs it to get past the
// fingerprint check and reach the curve-point check; beside the real key it serves as a
// well-formed but wrong fingerprint.
constexpr const char* kNotAPointFingerprint = "5778f985db754c66";
// The group order L and L + 1, little-endian.
constexpr const char* kOrderHex =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// Little-endian, so adding one changes the first byte, ed to ee, with no carry.
constexpr const char* kOrderPlusOneHex =
    "eed3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
// Some other valid key, trusted by the context unless a test says otherwise.
constexpr const char* kOtherKeyHex =
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

// Expected when S is in range and the signature is well formed, but the equation does not hold for
// this key and root.
constexpr const char* kEquationCause = "signature error: Verification equation was not satisfied";
// Expected for an S at or above the group order, not just for one with its top bit set: the order
// itself ends in byte 10 hex, whose top three bits are clear, and its row expects this same text.
constexpr const char* kScalarCause = "signature error: Cannot use scalar with high-bit set";

// Builds the signing key from kSeedHex. The copy into the seed has no length check, so the
// constant must decode to exactly the 32 bytes of an Ed25519 seed. value() is used on both results
// because a failure here would be a broken constant, not a test outcome.
KeyPair fixture_key() {
  Ed25519Seed seed;
  const Bytes bytes = hex_decode(kSeedHex).value();
  std::copy(bytes.begin(), bytes.end(), seed.data());
  return key_pair_from_seed(seed).value();
}

// Used to turn lower-case hex into an equal value with different text. Digits come through
// unchanged.
std::string upper(std::string text) {
  // The parameter is unsigned char because toupper is undefined for a negative value other than
  // EOF, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// Returns a reference into the caller's pack, so assigning or erasing through it edits that pack
// in place. It needs "signatures" to be an array; rows that change the array's shape work on the
// pack directly.
Json& signature_entry(Json& pack) { return pack["signatures"][0]; }

// Stores the root of the pack as it now is, so that a change to a covered member gets past the
// root comparison and reaches the check it is aimed at.
void reroot(Json& pack) { pack["root"] = pack_root_hex(pack); }

// Rebuilds root and signature with `key`.
void reseal(Json& pack, const KeyPair& key) {
  // The root has to be stored first because the signature is made over it. The signature text is
  // not covered by the root, so writing it afterwards leaves the root valid.
  reroot(pack);
  // The signed message is the 32 decoded bytes, not the 64 characters of hex. The
  // SignedOverRootHexText row signs the characters and must fail for that reason.
  const Bytes root = hex_decode(pack["root"].get<std::string>()).value();
  signature_entry(pack)["signature"] = hex_encode(ed25519_sign(key, root).value());
}

// Decodes the signature, replaces one byte and encodes it again, leaving the length and the root
// as they were. Bytes 0 to 31 are R and bytes 32 to 63 are S in little-endian order, so index 63
// is the most significant byte of S. An index beyond the signature makes at() throw.
void set_signature_byte(Json& pack, std::size_t index, std::uint8_t value) {
  Bytes signature = hex_decode(signature_entry(pack)["signature"].get<std::string>()).value();
  signature.at(index) = value;
  signature_entry(pack)["signature"] = hex_encode(signature);
}

// Keeps R, the first 64 of the 128 hex characters, and replaces S. The scalar must also be 64
// characters, or the length check would refuse the signature before the scalar is looked at.
void set_signature_scalar(Json& pack, const char* scalar_hex) {
  const std::string signature = signature_entry(pack)["signature"].get<std::string>();
  signature_entry(pack)["signature"] = signature.substr(0, 64) + scalar_hex;
}

// Which path the verification gets as its content: none at all, the file whose bytes hash to the
// pack's digest, a file that differs in its last letter, a path that does not exist, or a
// directory.
enum class Content { kNone, kMatching, kOther, kMissing, kDirectory };

// Command-line options and the built-in key for one verification.
struct Conditions {
  // The defaults let a table row name just the leading conditions it cares about, as in {} or
  // {Content::kMissing}. The constructor must stay non-explicit, since the rows initialise a
  // Conditions member from a braced list.
  Conditions(Content content_in = Content::kNone, bool strict_in = false,
             std::vector<std::string> trusted_keys_in = {}, bool builtin_trusts_signer_in = false)
      : content(content_in),
        strict(strict_in),
        trusted_keys(std::move(trusted_keys_in)),
        builtin_trusts_signer(builtin_trusts_signer_in) {}
  Content content;
  bool strict;
  // Not a constructor parameter, so a test that wants it sets it on a finished object.
  bool require_ltv = false;
  std::vector<std::string> trusted_keys;
  // When false, the built-in key is kOtherKeyHex, a valid key that did not sign the pack. Trust
  // can then come from trusted_keys alone.
  bool builtin_trusts_signer;
};

// The sealed pack, its content file and a stub token check that records every call.
class VerifyBench {
 public:
  // Writes the content files and seals the pack. content.bin holds "abc" because kAbcDigest is the
  // digest of exactly those three bytes; a trailing newline would already break the match.
  VerifyBench() : key_(fixture_key()) {
    testing::write_file(directory_ / "content.bin", "abc");
    testing::write_file(directory_ / "other.bin", "abd");
    std::filesystem::create_directory(directory_ / "folder");

    PackFields fields;
    fields.content_digest_hex = kAbcDigest;
    fields.content_id = "case/0042";
    fields.profile = "court-evidence";
    fields.sealed_at = "2024-03-05T07:08:09Z";
    // Taken from the constant and not from key_, so a seed that gave a different public key would
    // show up as a failed verification and not go unnoticed.
    fields.public_key_hex = kPublicKeyHex;
    fields.fingerprint = key_fingerprint(key_.public_key);
    pack_ = build_unsigned_pack(fields);
    reseal(pack_, key_);
    // Added after sealing, which works because the root leaves "tsa" out. The stub does not look
    // inside the tokens, so their content has no influence on these tests.
    pack_["tsa"] = Json{{"present", true}, {"token_b64", "AAAA"}, {"request_b64", "AAAA"}};
  }

  const Json& pack() const { return pack_; }
  const KeyPair& key() const { return key_; }

  // Sets the answer for every later token check of this bench, so it has to be called before the
  // verification it is meant for.
  void answer_token_check(TsaVerifyResult result) { answer_ = std::move(result); }

  // Translates the conditions into options and a context and verifies the text. Each call builds
  // both afresh, while the recorded calls and the stub's answer carry over from one verification
  // to the next on the same bench.
  Result<VerificationReport, VerificationFailure> verify_text(std::string_view text,
                                                              const Conditions& setup) {
    VerifyOptions options;
    // No file of this name is created: the pack reaches the verifier as the text argument.
    options.pack_path = "unused.json";
    switch (setup.content) {
      case Content::kNone:
        break;
      case Content::kMatching:
        options.content_path = (directory_ / "content.bin").string();
        break;
      case Content::kOther:
        options.content_path = (directory_ / "other.bin").string();
        break;
      case Content::kMissing:
        options.content_path = (directory_ / "absent.bin").string();
        break;
      case Content::kDirectory:
        options.content_path = (directory_ / "folder").string();
        break;
    }
    options.strict = setup.strict;
    options.require_ltv = setup.require_ltv;
    options.trusted_keys = setup.trusted_keys;
    // The signer's key is given in upper case, so a row that relies on the built-in key also shows
    // that trust does not depend on the case of the hex. The string is a named local so that it
    // outlives the verification below, whichever way the context holds it.
    const std::string builtin = setup.builtin_trusts_signer ? upper(kPublicKeyHex) : kOtherKeyHex;
    // The stub records its arguments before answering, so a test can tell a skipped step from one
    // that ran. The root arrives as a view and is copied into the record, which is read after the
    // verifier has returned.
    const VerifyContext context{builtin, [this](const Json& tsa, std::string_view root) {
                                  calls_.push_back({tsa, std::string(root)});
                                  return answer_;
                                }};
    return verify_pack_text(text, options, context);
  }

  // Goes through text on purpose: an altered pack is serialised and parsed again, as one from a
  // file would be. A row such as VersionAsFloat therefore relies on 5.0 staying distinct from 5 in
  // the written form.
  Result<VerificationReport, VerificationFailure> verify(const Json& pack,
                                                         const Conditions& setup) {
    return verify_text(pretty_json(pack), setup);
  }

  // One token check as the stub saw it. Both members are copies, so later changes to a test's pack
  // do not alter the record.
  struct Call {
    Json tsa;
    std::string root;
  };
  const std::vector<Call>& calls() const { return calls_; }

 private:
  TempDir directory_;
  KeyPair key_;
  Json pack_;
  // A verified answer by default, so a test that is not about the token gets a passing time-stamp
  // step without setting anything.
  TsaVerifyResult answer_ =
      tsa_result(TsaCode::kCryptoVerified, "provider: stub | time: 20240305070809Z");
  std::vector<Call> calls_;
};

// Meets each demand of --strict: matching content, the signer among the trusted keys and, with the
// bench's default answer, a verified token. A strict test that starts from here and fails does so
// because of the one thing it changed.
const Conditions kStrictAndComplete{Content::kMatching, true, {kPublicKeyHex}, false};

// Ties the fixture to values computed outside this program. If sealing and verifying shared the
// same mistake in the root, the other tests could still pass; this one would not. When it fails,
// look here before the rows that quote kRoot.
TEST(PackVerificationFixture, SealedPackHasTheIndependentlyComputedRoot) {
  VerifyBench bench;
  EXPECT_EQ(bench.pack()["signatures"][0]["fingerprint"], kFingerprint);
  EXPECT_EQ(bench.pack()["root"], kRoot);
}

// ---------------------------------------------------------------------------------------------
// One row per way to fail a check before the time-stamp step.

struct FailureCase {
  // Becomes the last part of the test's name in GoogleTest, so it must be unique in the table and
  // made of letters, digits and underscores.
  const char* name;
  // Edits the test's own copy of the pack. It gets the signing key as well, for rows that must
  // sign again after their change.
  std::function<void(Json& pack, const KeyPair& key)> alter;
  Conditions setup;
  const char* code;
  // Compared in full, not by prefix. It is a std::string because some rows build it from digests
  // when the table is initialised.
  std::string reason;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failing row would be
// printed as the raw bytes of the structure.
void PrintTo(const FailureCase& row, std::ostream* out) { *out << row.name; }

class PackCheckFailure : public ::testing::TestWithParam<FailureCase> {};

// Alters a fresh copy, verifies it and compares code and reason. The final expectation shows that
// the failure came before the time-stamp step, since the bench records each call of that step.
TEST_P(PackCheckFailure, ReportsCodeAndReasonWithoutCallingTheTokenCheck) {
  const FailureCase& row = GetParam();
  VerifyBench bench;
  Json pack = bench.pack();
  row.alter(pack, bench.key());
  const auto result = bench.verify(pack, row.setup);
  // Must stop the test here: the lines below read error(), which a successful result does not
  // have.
  ASSERT_FALSE(result.ok()) << pretty_json(pack);
  EXPECT_EQ(code_text(result.error().code), row.code);
  EXPECT_EQ(result.error().reason, row.reason);
  EXPECT_TRUE(bench.calls().empty());
}

// These strings have to stand above kFailureCases. Objects of one source file are initialised from
// top to bottom, and the table copies them during that phase, before main runs.
const std::string kVersionReason = "expected version 5 / pack_version 5.1";
const std::string kDigestReason = "expected a SHA-256 digest";
const std::string kRootReason = "root must be a SHA-256 digest";
const std::string kTrustedKeyReason = "--trusted-key must be a 32-byte Ed25519 public key in hex";
const std::string kFingerprintReason = "fingerprint is not bound to the public key";
const std::string kNotHexReason = "public key is not valid hex";
const std::string kKeyLengthReason = "Ed25519 public key must be 32 bytes";
const std::string kSignatureHexReason = "signature is not valid hex";
const std::string kSignatureLengthReason = "Ed25519 signature must be 64 bytes";

// Turns hex into a key object for key_fingerprint, including for keys that no seed can produce and
// key_pair_from_seed therefore cannot supply. The text must decode to 32 bytes; a longer one would
// be copied past the end. Some table rows call this while the table is being initialised, before
// any test runs.
Ed25519PublicKey fixed_key(const std::string& hex) {
  Ed25519PublicKey key{};
  const Bytes bytes = hex_decode(hex).value();
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Replaces the public key (and its fingerprint, so only the key itself is wrong) and re-roots.
std::function<void(Json&, const KeyPair&)> with_public_key(const Json& key,
                                                           const Json& fingerprint) {
  // Captures copies, because both arguments are often temporaries of the table's initialisation
  // while the returned function runs much later, inside the test.
  return [key, fingerprint](Json& pack, const KeyPair&) {
    // A null key stands for a missing member. It is erased and not stored as null, which would be
    // a different case.
    if (key.is_null()) {
      signature_entry(pack).erase("public_key");
    } else {
      signature_entry(pack)["public_key"] = key;
    }
    signature_entry(pack)["fingerprint"] = fingerprint;
    // Comes last so that the root covers the new key and fingerprint. Otherwise the pack would be
    // refused with ROOT_MISMATCH and the key check would not be reached.
    reroot(pack);
  };
}

// Rows that need a check behind the root comparison call reroot or reseal; the others are caught
// sooner or aim at the root itself. DigestAlgUpperCase, for example, changes a covered member
// without a new root and still expects CONTENT_HASH_INVALID, which fixes that check ahead of the
// root comparison. A new row must make every check before its target pass.
const FailureCase kFailureCases[] = {
    // Format version.
    {"VersionAsFloat",
     [](Json& p, const KeyPair&) { p["version"] = 5.0; },
     {},
     "UNSUPPORTED_VERSION",
     kVersionReason},
    {"VersionAsText",
     [](Json& p, const KeyPair&) { p["version"] = "5"; },
     {},
     "UNSUPPORTED_VERSION",
     kVersionReason},
    {"VersionNegative",
     [](Json& p, const KeyPair&) { p["version"] = -5; },
     {},
     "UNSUPPORTED_VERSION",
     kVersionReason},
    {"VersionMissing",
     [](Json& p, const KeyPair&) { p.erase("version"); },
     {},
     "UNSUPPORTED_VERSION",
     kVersionReason},
    {"PackVersionFiveTen",
     [](Json& p, const KeyPair&) { p["pack_version"] = "5.10"; },
     {},
     "UNSUPPORTED_VERSION",
     kVersionReason},
    {"VersionTypesSwapped",
     [](Json& p, const KeyPair&) {
       // Both values would look right if compared as text or as numbers after conversion. They are
       // refused because "version" has to be an integer and "pack_version" a string.
       p["version"] = "5";
       p["pack_version"] = 5.1;
     },
     {},
     "UNSUPPORTED_VERSION",
     kVersionReason},
    // Content hash shape.
    {"DigestAlgUpperCase",
     [](Json& p, const KeyPair&) { p["content_hash"]["alg"] = "SHA256"; },
     {},
     "CONTENT_HASH_INVALID",
     kDigestReason},
    {"DigestAlgMissing",
     [](Json& p, const KeyPair&) { p["content_hash"].erase("alg"); },
     {},
     "CONTENT_HASH_INVALID",
     kDigestReason},
    {"Digest63Characters",
     [](Json& p, const KeyPair&) { p["content_hash"]["digest"] = std::string(kAbcDigest, 63); },
     {},
     "CONTENT_HASH_INVALID",
     kDigestReason},
    {"DigestNotHex",
     [](Json& p, const KeyPair&) {
       // Swaps the first character and keeps the other 63, so the length is still right and the
       // hex test alone can refuse it.
       p["content_hash"]["digest"] = "g" + std::string(kAbcDigest).substr(1);
     },
     {},
     "CONTENT_HASH_INVALID",
     kDigestReason},
    {"ContentHashNotObject",
     [](Json& p, const KeyPair&) { p["content_hash"] = kAbcDigest; },
     {},
     "CONTENT_HASH_INVALID",
     kDigestReason},
    // Content file.
    {"ContentMissing",
     [](Json&, const KeyPair&) {},
     {Content::kMissing},
     "CONTENT_READ_FAILED",
     "No such file or directory (os error 2)"},
    {"ContentIsDirectory",
     [](Json&, const KeyPair&) {},
     {Content::kDirectory},
     "CONTENT_READ_FAILED",
     "Is a directory (os error 21)"},
    {"ContentDiffers",
     [](Json&, const KeyPair&) {},
     {Content::kOther},
     "CONTENT_HASH_MISMATCH",
     "artifact bytes do not match pack content_hash"},
    {"UpperCaseDigestAgainstItsContent",
     [](Json& p, const KeyPair&) { p["content_hash"]["digest"] = upper(kAbcDigest); },
     {Content::kMatching},
     "CONTENT_HASH_MISMATCH",
     "artifact bytes do not match pack content_hash"},
    {"StrictWithoutContent",
     [](Json&, const KeyPair&) {},
     {Content::kNone, true},
     "CONTENT_REQUIRED",
     "--strict requires --content <path>"},
    // Signatures array.
    {"SignaturesObject",
     [](Json& p, const KeyPair&) { p["signatures"] = p["signatures"][0]; },
     {},
     "SIGNATURES_INVALID",
     "signatures must be an array"},
    {"SignaturesMissing",
     [](Json& p, const KeyPair&) { p.erase("signatures"); },
     {},
     "SIGNATURES_INVALID",
     "signatures must be an array"},
    {"SignaturesEmpty",
     [](Json& p, const KeyPair&) { p["signatures"] = Json::array(); },
     {},
     "SIGNATURE_COUNT_INVALID",
     "exactly one signature is required"},
    {"TwoSignatures",
     [](Json& p, const KeyPair&) { p["signatures"].push_back(p["signatures"][0]); },
     {},
     "SIGNATURE_COUNT_INVALID",
     "exactly one signature is required"},
    {"AlgCapitalised",
     [](Json& p, const KeyPair&) { signature_entry(p)["alg"] = "Ed25519"; },
     {},
     "SIGNATURE_ALGORITHM_INVALID",
     "expected Ed25519"},
    {"AlgMissing",
     [](Json& p, const KeyPair&) { signature_entry(p).erase("alg"); },
     {},
     "SIGNATURE_ALGORITHM_INVALID",
     "expected Ed25519"},
    // Root.
    {"Root63Characters",
     [](Json& p, const KeyPair&) { p["root"] = std::string(kRoot, 63); },
     {},
     "ROOT_INVALID",
     kRootReason},
    {"RootNotHex",
     [](Json& p, const KeyPair&) { p["root"] = "x" + std::string(kRoot).substr(1); },
     {},
     "ROOT_INVALID",
     kRootReason},
    {"RootMissing",
     [](Json& p, const KeyPair&) { p.erase("root"); },
     {},
     "ROOT_INVALID",
     kRootReason},
    {"RootUpperCase",
     [](Json& p, const KeyPair&) { p["root"] = upper(kRoot); },
     {},
     "ROOT_MISMATCH",
     "stored:" + upper(kRoot) + " recomputed:" + kRoot},
    {"ContentIdChanged",
     [](Json& p, const KeyPair&) { p["content_id"] = "case/0043"; },
     {},
     "ROOT_MISMATCH",
     std::string("stored:") + kRoot + " recomputed:" + kRootWithContentId0043},
    {"UnknownMemberAdded",
     [](Json& p, const KeyPair&) { p["zz_note"] = "x"; },
     {},
     "ROOT_MISMATCH",
     std::string("stored:") + kRoot + " recomputed:" + kRootWithExtraMember},
    // Trusted keys are checked whether or not they are needed.
    {"TrustedKey63Characters",
     [](Json&, const KeyPair&) {},
     {Content::kNone, false, {std::string(kPublicKeyHex, 63)}, true},
     "TRUSTED_KEY_INVALID",
     kTrustedKeyReason},
    {"TrustedKeyWithG",
     [](Json&, const KeyPair&) {},
     {Content::kNone, false, {"g" + std::string(kPublicKeyHex).substr(1)}, true},
     "TRUSTED_KEY_INVALID",
     kTrustedKeyReason},
    {"SecondTrustedKeyBad",
     [](Json&, const KeyPair&) {},
     {Content::kNone, false, {kPublicKeyHex, std::string(kOtherKeyHex) + "00"}},
     "TRUSTED_KEY_INVALID",
     kTrustedKeyReason},
    // Public key and fingerprint.
    {"PublicKeyNotHex",
     with_public_key("z" + std::string(kPublicKeyHex).substr(1), kFingerprint),
     {},
     "PUBLIC_KEY_INVALID",
     kNotHexReason},
    {"PublicKeyOddLength",
     with_public_key(std::string(kPublicKeyHex, 63), kFingerprint),
     {},
     "PUBLIC_KEY_INVALID",
     kNotHexReason},
    {"PublicKey62Characters",
     with_public_key(std::string(kPublicKeyHex, 62), kFingerprint),
     {},
     "PUBLIC_KEY_INVALID",
     kKeyLengthReason},
    {"PublicKeyMissing",
     with_public_key(nullptr, kFingerprint),
     {},
     "PUBLIC_KEY_INVALID",
     kKeyLengthReason},
    {"PublicKeyNotText",
     with_public_key(32, kFingerprint),
     {},
     "PUBLIC_KEY_INVALID",
     kKeyLengthReason},
    {"FingerprintUpperCase",
     with_public_key(kPublicKeyHex, upper(kFingerprint)),
     {},
     "FINGERPRINT_MISMATCH",
     kFingerprintReason},
    {"FingerprintOfAnotherKey",
     with_public_key(kPublicKeyHex, kNotAPointFingerprint),
     {},
     "FINGERPRINT_MISMATCH",
     kFingerprintReason},
    {"FingerprintLonger",
     with_public_key(kPublicKeyHex, std::string(kFingerprint) + "0"),
     {},
     "FINGERPRINT_MISMATCH",
     kFingerprintReason},
    {"FingerprintMissing",
     [](Json& p, const KeyPair&) {
       // Done by hand because with_public_key stores whatever fingerprint it is given: passing
       // null there would leave a null member in place of a missing one.
       signature_entry(p).erase("fingerprint");
       reroot(p);
     },
     {},
     "FINGERPRINT_MISMATCH",
     kFingerprintReason},
    {"StrictUntrustedSigner",
     [](Json&, const KeyPair&) {},
     {Content::kMatching, true, {kOtherKeyHex}},
     "UNTRUSTED_ISSUER",
     "signing key is not in the trusted issuer set"},
    // Signature format.
    {"SignatureNotHex",
     [](Json& p, const KeyPair&) {
       std::string text = signature_entry(p)["signature"];
       // Overwrites one of the 128 characters, so the length stays correct and the failure has to
       // come from the hex test.
       text[10] = 'x';
       signature_entry(p)["signature"] = text;
     },
     {},
     "SIGNATURE_INVALID",
     kSignatureHexReason},
    {"Signature63Bytes",
     [](Json& p, const KeyPair&) {
       // Drops the first two characters, that is one byte. The remaining 126 are valid hex and
       // decode to 63 bytes, so the length test answers and not the hex test.
       signature_entry(p)["signature"] =
           signature_entry(p)["signature"].get<std::string>().substr(2);
     },
     {},
     "SIGNATURE_INVALID",
     kSignatureLengthReason},
    {"SignatureMissing",
     [](Json& p, const KeyPair&) { signature_entry(p).erase("signature"); },
     {},
     "SIGNATURE_INVALID",
     kSignatureLengthReason},
    {"SignatureNotText",
     [](Json& p, const KeyPair&) { signature_entry(p)["signature"] = 7; },
     {},
     "SIGNATURE_INVALID",
     kSignatureLengthReason},
    // The curve point is tested only once the signature's format is right.
    {"KeyNotAPoint",
     with_public_key(kNotAPointHex, kNotAPointFingerprint),
     {},
     "PUBLIC_KEY_INVALID",
     "signature error: Cannot decompress Edwards point"},
    {"KeyNotAPointAndSignatureNotHex",
     [](Json& p, const KeyPair& k) {
       // Puts two faults into one pack: the key is no curve point and the signature is not hex.
       // The expected reason shows which is tested first. The helper returns a function, called
       // here at once on this pack.
       with_public_key(kNotAPointHex, kNotAPointFingerprint)(p, k);
       signature_entry(p)["signature"] = std::string(128, 'q');
     },
     {},
     "SIGNATURE_INVALID",
     kSignatureHexReason},
    {"KeyNotAPointAndSignatureShort",
     [](Json& p, const KeyPair& k) {
       with_public_key(kNotAPointHex, kNotAPointFingerprint)(p, k);
       // Valid hex for 63 bytes, so the length test has to answer before the curve point is tried.
       signature_entry(p)["signature"] = std::string(126, 'a');
     },
     {},
     "SIGNATURE_INVALID",
     kSignatureLengthReason},
    // Keys that no seed gives: with the identity as key, R = identity and S = 0 satisfy the plain
    // equation for any root, so without these checks a pack "verifies" with no private key.
    {"IdentityKeyWithIdentitySignature",
     [](Json& p, const KeyPair& k) {
       // The identity has y = 1, which little-endian is byte 01 followed by 31 zero bytes: 2 + 62
       // = 64 characters. The fingerprint in the next step is computed from these bytes, so the
       // binding check passes and the key itself is judged.
       const std::string identity = "01" + std::string(62, '0');
       with_public_key(identity, key_fingerprint(fixed_key(identity)))(p, k);
       // R is the identity's encoding in the first 32 bytes and S is zero in the last 32, 128
       // characters in all.
       signature_entry(p)["signature"] = "01" + std::string(126, '0');
     },
     {},
     "PUBLIC_KEY_INVALID",
     "public key is a point of small order"},
    {"KeyOfOrderEight",
     with_public_key("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
                     key_fingerprint(fixed_key(
                         "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"))),
     {},
     "PUBLIC_KEY_INVALID",
     "public key is a point of small order"},
    {"IdentityKeyWithSignBitSet",
     [](Json& p, const KeyPair& k) {
       // The top bit of the last byte carries the sign of x. The identity has x = 0, so its one
       // canonical encoding has that bit clear; 80 hex in the last byte sets it. The row expects
       // the encoding to be named as the cause, not the small order of the point.
       const std::string identity = "01" + std::string(60, '0') + "80";
       with_public_key(identity, key_fingerprint(fixed_key(identity)))(p, k);
       signature_entry(p)["signature"] = "01" + std::string(126, '0');
     },
     {},
     "PUBLIC_KEY_INVALID",
     "public key is not the canonical encoding of a point"},
    {"KeyWithYAbovePrime",  // y = p + 3: the point with y = 3, encoded a second way
     with_public_key("f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                     key_fingerprint(fixed_key(
                         "f0ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"))),
     {},
     "PUBLIC_KEY_INVALID",
     "public key is not the canonical encoding of a point"},
    // The signature itself.
    {"FirstByteChanged",
     [](Json& p, const KeyPair&) {
       const Bytes s = hex_decode(signature_entry(p)["signature"].get<std::string>()).value();
       // Touches R and leaves S as it was, so the scalar stays in range and the failure must come
       // from the equation.
       set_signature_byte(p, 0, static_cast<std::uint8_t>(s[0] ^ 0x01));
     },
     {},
     "SIGNATURE_INVALID",
     kEquationCause},
    {"LastByteTopBitSet",
     [](Json& p, const KeyPair&) {
       const Bytes s = hex_decode(signature_entry(p)["signature"].get<std::string>()).value();
       // A valid S is below the group order, which is less than 2^253, so this bit was clear.
       // Setting it pushes S out of range, and the equation is not the reported cause.
       set_signature_byte(p, 63, static_cast<std::uint8_t>(s[63] | 0x80));
     },
     {},
     "SIGNATURE_INVALID",
     kScalarCause},
    {"ScalarEqualsOrder",
     [](Json& p, const KeyPair&) { set_signature_scalar(p, kOrderHex); },
     {},
     "SIGNATURE_INVALID",
     kScalarCause},
    {"ScalarOrderPlusOne",
     [](Json& p, const KeyPair&) { set_signature_scalar(p, kOrderPlusOneHex); },
     {},
     "SIGNATURE_INVALID",
     kScalarCause},
    {"SignedByAnotherKey",
     [](Json& p, const KeyPair&) {
       Ed25519Seed seed;
       seed.data()[0] = 1;
       // Signs with a different key but leaves the fixture's public key and fingerprint in the
       // pack. Root, fingerprint and format are then all in order, and the equation is what
       // refuses it.
       reseal(p, key_pair_from_seed(seed).value());
     },
     {},
     "SIGNATURE_INVALID",
     kEquationCause},
    {"SignedOverRootHexText",
     [](Json& p, const KeyPair& k) {
       const std::string root = p["root"];
       // The right key signs the 64 characters of the root in place of its 32 bytes. The signature
       // is well formed, so nothing but the equation can tell the difference.
       signature_entry(p)["signature"] = hex_encode(ed25519_sign(k, as_bytes(root)).value());
     },
     {},
     "SIGNATURE_INVALID",
     kEquationCause},
    {"CoveredMemberChangedAndRerootedOnly",
     [](Json& p, const KeyPair&) {
       // Plays a change to the content of a sealed pack by someone without the key: the root can
       // be recomputed to match, but the old signature still belongs to the old root.
       p["parent"] = "earlier-pack";
       reroot(p);
     },
     {},
     "SIGNATURE_INVALID",
     kEquationCause},
};

// Uses the row names as test names, so a failing or selected case reads as its name and not as an
// index into the table.
INSTANTIATE_TEST_SUITE_P(Steps, PackCheckFailure, ::testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A changed last byte breaks the signature either through the scalar range or the equation,
// depending on the new value; both are reported as SIGNATURE_INVALID.
TEST(PackCheckFailureSignature, AnyChangeOfTheLastByteFails) {
  // A valid S has a last byte of at most 10 hex. Flipping 20, 40, 80 or ff gives at least 20,
  // which is out of range. Flipping 01, 02 or 10 can stay in range, for example 05 to 04, and then
  // the equation fails. Each flip starts from the original byte, not from the previous result.
  VerifyBench bench;
  const Bytes original =
      hex_decode(bench.pack()["signatures"][0]["signature"].get<std::string>()).value();
  for (const std::uint8_t flip : {0x01, 0x02, 0x10, 0x20, 0x40, 0x80, 0xff}) {
    Json pack = bench.pack();
    set_signature_byte(pack, 63, static_cast<std::uint8_t>(original[63] ^ flip));
    const auto result = bench.verify(pack, {});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(code_text(result.error().code), "SIGNATURE_INVALID");
    EXPECT_TRUE(result.error().reason == kEquationCause || result.error().reason == kScalarCause)
        << result.error().reason;
  }
  EXPECT_TRUE(bench.calls().empty());
}

TEST(PackCheckFailureText, TextThatIsNotOneJsonValueIsCorrupt) {
  VerifyBench bench;
  const std::string valid = pretty_json(bench.pack());
  // Newlines plus one gives the line of the closing brace, as the pretty text has no newline after
  // it. Text appended after one newline thus stands on last_line + 1, and after two on last_line +
  // 2.
  const int last_line = static_cast<int>(std::count(valid.begin(), valid.end(), '\n')) + 1;
  // Has to match the whole reason, so each message needs some wording, then a line and a column at
  // its very end. The wording and the column are left open; the line is compared below.
  const std::regex position(".+ at line ([0-9]+) column ([0-9]+)");
  struct Row {
    std::string text;
    int line;
  };
  const Row rows[] = {
      {"", 1},
      {"   ", 1},
      {"not json", 1},
      {valid + "\n}", last_line + 1},
      {valid + "\n\n{}", last_line + 2},
      {"{\n  \"version\": 5,\n  \"root\": }", 3},
  };
  for (const Row& row : rows) {
    const auto result = bench.verify_text(row.text, {});
    ASSERT_FALSE(result.ok()) << row.text;
    EXPECT_EQ(code_text(result.error().code), "PACK_CORRUPT");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(result.error().reason, match, position)) << result.error().reason;
    EXPECT_EQ(std::stoi(match[1]), row.line) << result.error().reason;
  }
  EXPECT_TRUE(bench.calls().empty());
}

// Texts that a lenient reader would take for the sealed pack: it kept the last of two equal names,
// stopped at a NUL byte, or read a huge integer as a double. Each passed every check, even under
// --strict; the reader refuses each at its position before any check runs.
TEST(PackCheckFailureText, AmbiguousTextIsCorruptAtItsPosition) {
  VerifyBench bench;
  const std::string valid = pretty_json(bench.pack());
  // Shows that the unaltered text passes even with every strict demand in force, so each refusal
  // below is due to the edit. This is also the one token check counted at the end.
  ASSERT_TRUE(bench.verify_text(valid, kStrictAndComplete).ok());
  // Gives the one-based line of the first match. The search text carries the opening quote, so
  // looking for "version" does not stop at "pack_version".
  const auto line_of = [&valid](const std::string& needle) {
    const std::size_t at = valid.find(needle);
    EXPECT_NE(at, std::string::npos) << needle;
    return std::count(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(at), '\n') + 1;
  };
  // Edits the first match in a fresh copy of the valid text, so the rows do not build on each
  // other. A search text that is absent makes replace throw and does not pass unnoticed.
  const auto replaced = [&valid](const std::string& from, const std::string& to) {
    std::string text = valid;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const long content_id_line = line_of("  \"content_id\"");
  const long version_line = line_of("  \"version\"");
  const long last_line = std::count(valid.begin(), valid.end(), '\n') + 1;
  struct Row {
    std::string why;
    std::string text;
    std::string reason;
  };
  // Positions are one-based and follow from the two-space indentation. A second content_id stands
  // one line below the first, its quote in column 3. After two spaces, the nine characters of
  // "version" in quotes, a colon and a space, the number starts in column 14; with "x" it starts
  // in column 8. The escape 0069 is the letter i, so names are compared after unescaping. The NUL
  // text is built with its length, 12, because a plain C string would end at the NUL.
  const Row rows[] = {
      {"content_id inserted before the real one",
       replaced("  \"content_id\"", "  \"content_id\": \"case/0043\",\n  \"content_id\""),
       "duplicate member name at line " + std::to_string(content_id_line + 1) + " column 3"},
      {"content_id inserted after the real one, written with an escape",
       replaced("  \"content_id\": \"case/0042\",",
                "  \"content_id\": \"case/0042\",\n  \"content_\\u0069d\": \"case/0043\","),
       "duplicate member name at line " + std::to_string(content_id_line + 1) + " column 3"},
      {"NUL and junk after the pack", valid + std::string("\0{\"junk\": 1}", 12),
       "unexpected characters after the JSON value at line " + std::to_string(last_line) +
           " column 2"},
      {"version 2^64 + 5, which wraps to 5 in 64 bits",
       replaced("\"version\": 5", "\"version\": 18446744073709551621"),
       "integer outside the 64-bit range at line " + std::to_string(version_line) + " column 14"},
      {"an extra member below -2^63",
       replaced("  \"version\"", "  \"x\": -9223372036854775809,\n  \"version\""),
       "integer outside the 64-bit range at line " + std::to_string(version_line) + " column 8"},
      {"a number too large for a double", replaced("\"claims\": []", "\"claims\": [1e400]"),
       "number too large for a double at line 2 column 14"},
  };
  for (const Row& row : rows) {
    const auto result = bench.verify_text(row.text, kStrictAndComplete);
    ASSERT_FALSE(result.ok()) << row.why;
    EXPECT_EQ(code_text(result.error().code), "PACK_CORRUPT") << row.why;
    EXPECT_EQ(result.error().reason, row.reason) << row.why;
  }
  EXPECT_EQ(bench.calls().size(), 1u);  // the valid text's alone
}

// Counts as the reader's limit does: a container is one value and so is each element inside it,
// while member names are not counted. {"a": [1, 2]} gives 4: the object, the array and two
// numbers.
std::size_t count_values(const Json& value) {
  std::size_t count = 1;
  if (value.is_structured()) {
    for (const Json& element : value) count += count_values(element);
  }
  return count;
}

TEST(PackCheckFailureText, AtMostTheValueLimit) {
  VerifyBench bench;
  Json pack = bench.pack();
  // The fixture already has an empty "claims" array, which counts as one value, so replacing it
  // with another empty array changes nothing. Each zero pushed into it adds one, and this many
  // bring the total exactly to the limit.
  const std::size_t room = kMaxPackJsonValues - count_values(pack);
  pack["claims"] = Json::array();
  for (std::size_t i = 0; i < room; ++i) pack["claims"].push_back(0);
  // "claims" is covered by the root, so root and signature are renewed; otherwise the pack at the
  // limit would fail for a reason that has nothing to do with its size.
  reseal(pack, bench.key());
  // Checks the arithmetic above before the limit is tested. Resealing replaces existing strings
  // and adds no value.
  ASSERT_EQ(count_values(pack), kMaxPackJsonValues);
  const auto at_limit = bench.verify(pack, {});
  EXPECT_TRUE(at_limit.ok()) << at_limit.error().code << ": " << at_limit.error().reason;

  pack["claims"].push_back(0);
  reseal(pack, bench.key());
  const auto over = bench.verify(pack, {});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(code_text(over.error().code), "PACK_CORRUPT");
  // Values are counted in the order of the text: the one too many is the last, "version" (5) on
  // the line before the closing brace.
  const std::string text = pretty_json(pack);
  // No plus one here, unlike the line counts above: n newlines make n + 1 lines, the brace is on
  // the last of them and "version" on line n.
  const long version_line = std::count(text.begin(), text.end(), '\n');
  EXPECT_EQ(over.error().reason, "more than " + std::to_string(kMaxPackJsonValues) +
                                     " JSON values at line " + std::to_string(version_line) +
                                     " column 14");
}

// ---------------------------------------------------------------------------------------------
// The time-stamp step and the verdict.

TEST(PackVerificationVerdict, PassesAndHandsTheTsaMemberAndStoredRootToTheTokenCheck) {
  VerifyBench bench;
  const auto result = bench.verify(bench.pack(), {});
  ASSERT_TRUE(result.ok()) << result.error().code << ": " << result.error().reason;
  const VerificationReport& report = *result;
  EXPECT_EQ(report.content_id, "case/0042");
  EXPECT_EQ(report.root, kRoot);
  EXPECT_EQ(report.fingerprint, kFingerprint);
  // False means that no content was given to compare, not that a comparison failed: a mismatch
  // ends the verification with an error and yields no report. The next two flags are equally a
  // record of what was asked for and found.
  EXPECT_FALSE(report.content_hash_valid);
  EXPECT_FALSE(report.issuer_trusted);
  EXPECT_FALSE(report.strict);
  EXPECT_EQ(render(report.tsa),
            "VERIFIED | code: TSA_CRYPTO_VERIFIED | provider: stub | time: 20240305070809Z");
  ASSERT_EQ(bench.calls().size(), 1u);
  EXPECT_EQ(bench.calls()[0].tsa, bench.pack()["tsa"]);
  EXPECT_EQ(bench.calls()[0].root, kRoot);
}

TEST(PackVerificationVerdict, StrictWithContentTrustedKeyAndVerifiedTokenPasses) {
  VerifyBench bench;
  const auto result = bench.verify(bench.pack(), kStrictAndComplete);
  ASSERT_TRUE(result.ok()) << result.error().code;
  EXPECT_TRUE(result->content_hash_valid);
  EXPECT_TRUE(result->issuer_trusted);
  EXPECT_TRUE(result->strict);
}

// Without --strict an untrusted signer does not fail the pack; it shows in the report's flag, so
// each row must pass and differ just there. The same untrusted signer under --strict is the
// StrictUntrustedSigner row.
TEST(PackVerificationVerdict, IssuerTrust) {
  struct Row {
    const char* name;
    Conditions setup;
    bool trusted;
  };
  const Row rows[] = {
      {"no trusted keys", {}, false},
      {"other key only", {Content::kNone, false, {kOtherKeyHex}}, false},
      {"trusted key in upper case",
       {Content::kNone, false, {kOtherKeyHex, upper(kPublicKeyHex)}},
       true},
      {"built-in key in upper case", {Content::kNone, false, {}, true}, true},
  };
  for (const Row& row : rows) {
    VerifyBench bench;
    const auto result = bench.verify(bench.pack(), row.setup);
    ASSERT_TRUE(result.ok()) << row.name << ": " << result.error().code;
    EXPECT_EQ(result->issuer_trusted, row.trusted) << row.name;
  }
}

TEST(PackVerificationVerdict, TheTsaMemberIsOutsideEverythingBeforeTheTokenStep) {
  // None of these changes is followed by a new root or signature. The pack still passes with the
  // same root, so neither covers "tsa". The malformed shapes pass because the stub's default
  // answer accepts what it is given.
  const std::function<void(Json&)> changes[] = {
      [](Json& p) { p.erase("tsa"); },
      [](Json& p) { p["tsa"] = nullptr; },
      [](Json& p) { p["tsa"] = "anything"; },
      [](Json& p) {
        p["tsa"] = Json{{"present", false}, {"error", "HTTP: http status: 503"}};
      },
  };
  for (const auto& change : changes) {
    VerifyBench bench;
    Json pack = bench.pack();
    change(pack);
    const auto result = bench.verify(pack, {Content::kMatching});
    ASSERT_TRUE(result.ok()) << pretty_json(pack) << "\n" << result.error().code;
    EXPECT_EQ(result->root, kRoot);
  }
}

TEST(PackVerificationVerdict, NoTsaMemberIsUnavailableAndSkipsTheTokenCheck) {
  VerifyBench bench;
  Json pack = bench.pack();
  pack.erase("tsa");

  // Content and trust are in order here too, so strictness is what separates this call from the
  // next.
  const auto lenient = bench.verify(pack, {Content::kMatching, false, {kPublicKeyHex}});
  ASSERT_TRUE(lenient.ok()) << lenient.error().code;
  EXPECT_EQ(render(lenient->tsa), "UNAVAILABLE | code: TSA_NOT_PRESENT");

  const auto strict = bench.verify(pack, kStrictAndComplete);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(code_text(strict.error().code), "TSA_NOT_PRESENT");
  // The code says everything in this case, so the reason is empty and not a sentence repeating it.
  EXPECT_EQ(strict.error().reason, "");

  EXPECT_TRUE(bench.calls().empty());
}

// A null member counts as present and goes to the token check, which decides what it means; an
// absent one is settled without that call. The stub has to be told to answer kNotPresent, since
// its default would report a verified token.
TEST(PackVerificationVerdict, NullTsaIsHandedToTheTokenCheck) {
  VerifyBench bench;
  bench.answer_token_check(tsa_result(TsaCode::kNotPresent));
  Json pack = bench.pack();
  pack["tsa"] = nullptr;
  const auto result = bench.verify(pack, {});
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(bench.calls().size(), 1u);
  EXPECT_TRUE(bench.calls()[0].tsa.is_null());
  EXPECT_EQ(render(result->tsa), "UNAVAILABLE | code: TSA_NOT_PRESENT");
}

TEST(PackVerificationVerdict, TokenResultDecidesByStatusAndStrictness) {
  struct Row {
    TsaVerifyResult answer;
    bool strict;
    bool passes;
  };
  const TsaVerifyResult invalid_bare = tsa_result(TsaCode::kImprintMismatch);
  const TsaVerifyResult invalid_detail =
      tsa_result(TsaCode::kTimeMismatch, "stored:20240305070809Z token:20240305070810Z");
  const TsaVerifyResult unavailable =
      tsa_result(TsaCode::kOpensslUnavailable, "No such file or directory (os error 2)");
  const TsaVerifyResult verified =
      tsa_result(TsaCode::kCryptoVerified, "provider: stub | time: 20240305070809Z");
  // The three kinds of result decide differently: an invalid token fails the pack with or without
  // --strict, an unavailable check fails it under --strict alone, and a verified token passes both
  // ways.
  const Row rows[] = {
      {invalid_bare, false, false}, {invalid_bare, true, false}, {invalid_detail, false, false},
      {unavailable, false, true},   {unavailable, true, false},  {verified, false, true},
      {verified, true, true},
  };
  for (const Row& row : rows) {
    VerifyBench bench;
    bench.answer_token_check(row.answer);
    // The strict rows use conditions that are otherwise complete, so that the token's answer is
    // the one thing left that can fail the pack.
    const Conditions setup = row.strict ? kStrictAndComplete : Conditions{};
    const auto result = bench.verify(bench.pack(), setup);
    EXPECT_EQ(bench.calls().size(), 1u);
    const std::string label = render(row.answer) + (row.strict ? " strict" : "");
    if (row.passes) {
      ASSERT_TRUE(result.ok()) << label;
      EXPECT_EQ(render(result->tsa), render(row.answer)) << label;
    } else {
      ASSERT_FALSE(result.ok()) << label;
      // The token check's own code and detail become the failure unchanged, with no general
      // "time-stamp failed" code in between. For the bare mismatch the detail is whatever
      // tsa_result leaves when given none.
      EXPECT_EQ(code_text(result.error().code), code_text(row.answer.code)) << label;
      EXPECT_EQ(result.error().reason, row.answer.detail) << label;
    }
  }
}

// --require-ltv turns a verified token without "validation" beside it into TSA_LTV_MISSING, only
// under --strict; any other result of the token check stands as it was.
TEST(PackVerificationVerdict, RequireLtvFailsAVerifiedTokenWithoutMaterialUnderStrict) {
  const TsaVerifyResult verified =
      tsa_result(TsaCode::kCryptoVerified, "provider: stub | time: 20240305070809Z");
  const TsaVerifyResult at_signing_time =
      tsa_result(TsaCode::kVerifiedAtSigningTime, "provider: stub | time: 20240305070809Z");
  const TsaVerifyResult unavailable = tsa_result(TsaCode::kOpensslUnavailable, "gone");
  const TsaVerifyResult revoked = tsa_result(TsaCode::kRevoked, "CN=x revoked");
  const struct Row {
    const char* name;
    TsaVerifyResult answer;
    bool strict;
    // An optional and not a plain Json, because a missing member and a null one are different
    // cases: Json(nullptr) still counts as material being present and passes.
    std::optional<Json> validation;  // the "tsa" member's "validation", when there is one
    const char* failure;             // the code, or nullptr when the pack passes
  } rows[] = {
      {"verified, no material", verified, true, std::nullopt, "TSA_LTV_MISSING"},
      {"verified at signing time, no material", at_signing_time, true, std::nullopt,
       "TSA_LTV_MISSING"},
      {"verified, material", verified, true, Json::object(), nullptr},
      {"verified, material null", verified, true, Json(nullptr), nullptr},
      {"not strict", verified, false, std::nullopt, nullptr},
      {"unavailable stands", unavailable, true, std::nullopt, "TSA_OPENSSL_UNAVAILABLE"},
      {"invalid stands", revoked, true, std::nullopt, "TSA_REVOKED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VerifyBench bench;
    bench.answer_token_check(row.answer);
    Json pack = bench.pack();
    // Needs no new root or signature, as "tsa" lies outside both.
    if (row.validation) pack["tsa"]["validation"] = *row.validation;
    Conditions setup = row.strict ? kStrictAndComplete : Conditions{};
    setup.require_ltv = true;
    const auto result = bench.verify(pack, setup);
    if (row.failure == nullptr) {
      ASSERT_TRUE(result.ok()) << result.error().code;
      EXPECT_EQ(render(result->tsa), render(row.answer));
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(code_text(result.error().code), row.failure);
    // The missing-material failure has its own sentence, since the token check had reported
    // success and its detail would describe a verified token. For the other failures the token's
    // detail is passed on.
    EXPECT_EQ(result.error().reason, std::string(row.failure) == "TSA_LTV_MISSING"
                                         ? "the time-stamp carries no validation material"
                                         : row.answer.detail);
  }

  // A pack without any "tsa" member keeps its own code.
  VerifyBench bench;
  Json pack = bench.pack();
  pack.erase("tsa");
  Conditions setup = kStrictAndComplete;
  setup.require_ltv = true;
  const auto result = bench.verify(pack, setup);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(code_text(result.error().code), "TSA_NOT_PRESENT");
}

// The root is recomputed from the parsed members, never from the file's bytes.
TEST(PackVerificationVerdict, LayoutOfThePackTextDoesNotMatter) {
  // Writes the same members in reverse order, with a space before each comma, a newline and a tab
  // after it, and a CRLF at the end. The signature covers the root of the parsed values, so any
  // such layout must verify under full strictness.
  VerifyBench bench;
  const Json& pack = bench.pack();
  std::string reversed = "{";
  std::vector<std::string> members;
  for (const auto& member : pack.items()) {
    members.push_back(json_quote(member.key()) + ":" + member.value().dump());
  }
  std::reverse(members.begin(), members.end());
  // The separator goes in front of each member but the first, so no comma is left before the
  // closing brace, where JSON does not allow one.
  for (std::size_t i = 0; i < members.size(); ++i) reversed += (i ? " ,\n\t" : "") + members[i];
  reversed += "}\r\n";

  // Covers the compact canonical text, a four-space indentation and the reversed text behind two
  // blank lines. The root must come out the same for each.
  for (const std::string& text : {canonical_json(pack), pack.dump(4), "\n\n" + reversed}) {
    const auto result = bench.verify_text(text, kStrictAndComplete);
    ASSERT_TRUE(result.ok()) << text << "\n" << result.error().code;
    EXPECT_EQ(result->root, kRoot);
  }
  EXPECT_EQ(bench.calls().size(), 3u);
}

}  // namespace
}  // namespace qeb
