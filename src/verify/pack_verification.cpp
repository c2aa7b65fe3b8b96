#include "verify/pack_verification.hpp"

#include <algorithm>

#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "keys/ed25519.hpp"
#include "keys/key_file.hpp"
#include "keys/trusted_issuer.hpp"
#include "pack/pack_document.hpp"

namespace qeb {
namespace {

Failure<VerificationFailure> failure(std::string code, std::string reason) {
  return fail(VerificationFailure{std::move(code), std::move(reason)});
}

// A member of an object; absent when it is missing or `value` is not an object.
const Json* member(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(name);
  return found == value.end() ? nullptr : &*found;
}

const std::string* text_member(const Json& value, const char* name) {
  const Json* found = member(value, name);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

bool is_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool is_version_five(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return false;
  return value->is_number_unsigned() ? value->get<std::uint64_t>() == 5
                                     : value->get<std::int64_t>() == 5;
}

template <std::size_t N>
std::array<std::uint8_t, N> to_array(const Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

}  // namespace

VerifyOptions parse_verify_options(const Arguments& arguments) {
  VerifyOptions options;
  options.pack_path = arguments.at(2);
  options.content_path = option_value(arguments, "--content");
  options.strict = has_flag(arguments, "--strict");
  options.trusted_keys = option_values(arguments, "--trusted-key");
  return options;
}

Result<VerificationReport, VerificationFailure> verify_pack_text(std::string_view pack_text,
                                                                 const VerifyOptions& options,
                                                                 const VerifyContext& context) {
  JsonReadOptions limits;
  limits.max_values = kMaxPackJsonValues;
  auto parsed = parse_json(pack_text, limits);
  if (!parsed) return failure("PACK_CORRUPT", parsed.error());
  Json& pack = parsed.value();

  if (!is_version_five(member(pack, "version")) || !is_text(member(pack, "pack_version"), "5.1")) {
    return failure("UNSUPPORTED_VERSION", "expected version 5 / pack_version 5.1");
  }

  const Json* content_hash = member(pack, "content_hash");
  const std::string* digest = content_hash ? text_member(*content_hash, "digest") : nullptr;
  if (digest == nullptr || digest->size() != 64 || content_hash == nullptr ||
      !is_text(member(*content_hash, "alg"), "sha256") || !is_hex(*digest)) {
    return failure("CONTENT_HASH_INVALID", "expected a SHA-256 digest");
  }

  bool content_hash_valid = false;
  if (options.content_path) {
    const auto content_digest = sha256_of_file(*options.content_path);
    if (!content_digest) return failure("CONTENT_READ_FAILED", content_digest.error());
    // Character by character against lowercase hex: an upper-case stored digest does not match.
    if (hex_encode(*content_digest) != *digest) {
      return failure("CONTENT_HASH_MISMATCH", "artifact bytes do not match pack content_hash");
    }
    content_hash_valid = true;
  } else if (options.strict) {
    return failure("CONTENT_REQUIRED", "--strict requires --content <path>");
  }

  const Json* signatures = member(pack, "signatures");
  if (signatures == nullptr || !signatures->is_array()) {
    return failure("SIGNATURES_INVALID", "signatures must be an array");
  }
  if (signatures->size() != 1) {
    return failure("SIGNATURE_COUNT_INVALID", "exactly one signature is required");
  }
  const Json& entry = signatures->front();
  if (!is_text(member(entry, "alg"), "ed25519")) {
    return failure("SIGNATURE_ALGORITHM_INVALID", "expected Ed25519");
  }

  // The pack becomes its own unsigned view here: what the view empties or drops is moved out and
  // read from `signed_parts` from now on, and the tree is hashed in place, never copied. `entry`
  // stays valid: only its "signature" value changes.
  const PackSignedParts signed_parts = strip_to_unsigned_view(pack);
  const std::string recomputed_root = canonical_sha256_hex(pack);
  const std::string* stored_root =
      signed_parts.root.is_string() ? &signed_parts.root.get_ref<const std::string&>() : nullptr;
  if (stored_root == nullptr || stored_root->size() != 64 || !is_hex(*stored_root)) {
    return failure("ROOT_INVALID", "root must be a SHA-256 digest");
  }
  if (*stored_root != recomputed_root) {
    return failure("ROOT_MISMATCH", "stored:" + *stored_root + " recomputed:" + recomputed_root);
  }

  for (const std::string& key : options.trusted_keys) {
    if (key.size() != 64 || !is_hex(key)) {
      return failure("TRUSTED_KEY_INVALID",
                     "--trusted-key must be a 32-byte Ed25519 public key in hex");
    }
  }
  const std::string* public_key_member = text_member(entry, "public_key");
  const std::string public_key_text = public_key_member ? *public_key_member : std::string();
  const bool issuer_trusted =
      is_trusted_vantorine_issuer(public_key_text, context.trusted_issuer_key) ||
      std::any_of(
          options.trusted_keys.begin(), options.trusted_keys.end(),
          [&](const std::string& key) { return equals_ignoring_ascii_case(public_key_text, key); });

  const auto public_key_bytes = hex_decode(public_key_text);
  if (!public_key_bytes) return failure("PUBLIC_KEY_INVALID", "public key is not valid hex");
  if (public_key_bytes->size() != 32) {
    return failure("PUBLIC_KEY_INVALID", "Ed25519 public key must be 32 bytes");
  }
  const auto public_key = to_array<32>(*public_key_bytes);

  const std::string* fingerprint = text_member(entry, "fingerprint");
  if (fingerprint == nullptr || *fingerprint != key_fingerprint(public_key)) {
    return failure("FINGERPRINT_MISMATCH", "fingerprint is not bound to the public key");
  }

  if (options.strict && !issuer_trusted) {
    return failure("UNTRUSTED_ISSUER", "signing key is not in the trusted issuer set");
  }

  const std::string* signature_member = signed_parts.signature.is_string()
                                            ? &signed_parts.signature.get_ref<const std::string&>()
                                            : nullptr;
  const auto signature_bytes = hex_decode(signature_member ? *signature_member : std::string());
  if (!signature_bytes) return failure("SIGNATURE_INVALID", "signature is not valid hex");
  if (signature_bytes->size() != 64) {
    return failure("SIGNATURE_INVALID", "Ed25519 signature must be 64 bytes");
  }
  const auto signature = to_array<64>(*signature_bytes);

  const Bytes root_bytes = hex_decode(recomputed_root).value();
  switch (ed25519_verify(public_key, signature, root_bytes)) {
    case SignatureCheck::kValid:
      break;
    case SignatureCheck::kPointNotDecodable:
      return failure("PUBLIC_KEY_INVALID", "signature error: Cannot decompress Edwards point");
    case SignatureCheck::kPublicKeyNotCanonical:
      return failure("PUBLIC_KEY_INVALID", "public key is not the canonical encoding of a point");
    case SignatureCheck::kPublicKeySmallOrder:
      return failure("PUBLIC_KEY_INVALID", "public key is a point of small order");
    case SignatureCheck::kScalarNotCanonical:
      return failure("SIGNATURE_INVALID", "signature error: Cannot use scalar with high-bit set");
    case SignatureCheck::kEquationNotSatisfied:
      return failure("SIGNATURE_INVALID",
                     "signature error: Verification equation was not satisfied");
  }

  TsaVerifyResult tsa_result =
      signed_parts.tsa ? context.verify_token(*signed_parts.tsa, *stored_root) : tsa_not_present();
  if (tsa_result.status == TsaVerifyStatus::kInvalid ||
      (options.strict && tsa_result.status != TsaVerifyStatus::kVerified)) {
    return failure(std::string(tsa_result.code), tsa_result.detail);
  }

  VerificationReport report;
  const std::string* content_id = text_member(pack, "content_id");
  report.content_id = content_id ? *content_id : std::string();
  report.root = *stored_root;
  report.fingerprint = *fingerprint;
  report.content_hash_valid = content_hash_valid;
  report.issuer_trusted = issuer_trusted;
  report.tsa = std::move(tsa_result);
  report.strict = options.strict;
  return report;
}

}  // namespace qeb
