#include "verify/pack_verification.hpp"

#include <algorithm>

#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "keys/ed25519.hpp"
#include "keys/key_file.hpp"
#include "keys/trusted_issuer.hpp"
#include "pack/pack_document.hpp"
#include "verify/renewal_chain.hpp"

namespace qeb {
namespace {

Failure<VerificationFailure> failure(PackCheckCode code, std::string reason) {
  return fail(VerificationFailure{code, std::move(reason)});
}

template <typename T>
using Stage = Result<T, VerificationFailure>;

bool is_text(const Json* value, std::string_view expected) {
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool is_integer(const Json* value, int expected) {
  if (value == nullptr || !value->is_number_integer()) return false;
  return value->is_number_unsigned() ? value->get<std::uint64_t>() == std::uint64_t(expected)
                                     : value->get<std::int64_t>() == expected;
}

template <std::size_t N>
std::array<std::uint8_t, N> to_array(const Bytes& bytes) {
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

// Step 2: one JSON value, read by the strict reader with the pack's value limit.
Stage<Json> parse_pack(std::string_view pack_text) {
  JsonReadOptions limits;
  limits.max_values = kMaxPackJsonValues;
  auto parsed = parse_json(pack_text, limits);
  if (!parsed) return failure(PackCheckCode::kPackCorrupt, parsed.error());
  return ok(std::move(parsed.value()));
}

Stage<Json> parse_pack(std::string&& pack_text) {
  JsonReadOptions limits;
  limits.max_values = kMaxPackJsonValues;
  auto parsed = parse_json_releasing(std::move(pack_text), limits);
  if (!parsed) return failure(PackCheckCode::kPackCorrupt, parsed.error());
  return ok(std::move(parsed.value()));
}

// Step 3.
Stage<Unit> check_format(const Json& pack) {
  if (!is_integer(json_member(pack, "version"), kPackVersion) ||
      !is_text(json_member(pack, "pack_version"), kPackFormatVersion)) {
    return failure(PackCheckCode::kUnsupportedVersion, "expected version 5 / pack_version 5.1");
  }
  return Unit{};
}

// Step 4: the stored content digest, 64 hex characters of SHA-256.
Stage<std::string> stored_content_digest(const Json& pack) {
  const Json* content_hash = json_member(pack, "content_hash");
  const std::string* digest = content_hash ? json_text_member(*content_hash, "digest") : nullptr;
  if (digest == nullptr || digest->size() != 64 ||
      !is_text(json_member(*content_hash, "alg"), "sha256") || !is_hex(*digest)) {
    return failure(PackCheckCode::kContentHashInvalid, "expected a SHA-256 digest");
  }
  return ok(*digest);
}

// Steps 5 to 7: true when a content file (or the content's digest) was given and matched.
Stage<bool> check_content(const std::string& digest, const VerifyOptions& options,
                          const VerifyContext& context) {
  std::optional<Sha256Digest> content_digest = options.content_digest;
  if (!content_digest && options.content_path) {
    Bytes buffer(kHashReadSize);
    const auto hashed = sha256_of_file(*options.content_path, buffer, context.on_content_bytes);
    if (!hashed) return failure(PackCheckCode::kContentReadFailed, hashed.error());
    content_digest = *hashed;
  }
  if (!content_digest) {
    if (options.strict && !options.for_renewal) {
      return failure(PackCheckCode::kContentRequired, "--strict requires --content <path>");
    }
    return ok(false);
  }
  // Character by character against lowercase hex: an upper-case stored digest does not match.
  if (hex_encode(*content_digest) != digest) {
    return failure(PackCheckCode::kContentHashMismatch,
                   "artifact bytes do not match pack content_hash");
  }
  return ok(true);
}

// Steps 8 to 10: the one signature entry, of Ed25519.
Stage<const Json*> signature_entry(const Json& pack) {
  const Json* signatures = json_member(pack, "signatures");
  if (signatures == nullptr || !signatures->is_array()) {
    return failure(PackCheckCode::kSignaturesInvalid, "signatures must be an array");
  }
  if (signatures->size() != 1) {
    return failure(PackCheckCode::kSignatureCountInvalid, "exactly one signature is required");
  }
  const Json& entry = signatures->front();
  if (!is_text(json_member(entry, "alg"), "ed25519")) {
    return failure(PackCheckCode::kSignatureAlgorithmInvalid, "expected Ed25519");
  }
  return &entry;
}

struct Root {
  std::string stored_hex;
  Sha256Digest recomputed{};
};

// Steps 11 and 12. `view` is the pack turned into its unsigned view, `stored` the "root" it had.
Stage<Root> check_root(const Json& view, const Json& stored) {
  const Sha256Digest recomputed = canonical_sha256(view);
  const std::string* stored_hex =
      stored.is_string() ? &stored.get_ref<const std::string&>() : nullptr;
  if (stored_hex == nullptr || stored_hex->size() != 64 || !is_hex(*stored_hex)) {
    return failure(PackCheckCode::kRootInvalid, "root must be a SHA-256 digest");
  }
  // Compared as text: a stored root in upper case does not match.
  const std::string recomputed_hex = hex_encode(recomputed);
  if (*stored_hex != recomputed_hex) {
    return failure(PackCheckCode::kRootMismatch,
                   "stored:" + *stored_hex + " recomputed:" + recomputed_hex);
  }
  return Root{*stored_hex, recomputed};
}

// Step 13, then the issuer verdict: the built-in issuer or one of the trusted keys, letters
// compared without regard to case.
Stage<bool> issuer_trusted(const std::string& public_key_text, const VerifyOptions& options,
                           const VerifyContext& context) {
  for (const std::string& key : options.trusted_keys) {
    if (key.size() != 64 || !is_hex(key)) {
      return failure(PackCheckCode::kTrustedKeyInvalid,
                     "--trusted-key must be a 32-byte Ed25519 public key in hex");
    }
  }
  return ok(is_trusted_vantorine_issuer(public_key_text, context.trusted_issuer_key) ||
            std::any_of(options.trusted_keys.begin(), options.trusted_keys.end(),
                        [&](const std::string& key) {
                          return equals_ignoring_ascii_case(public_key_text, key);
                        }));
}

// Steps 14 to 16: the public key's bytes, bound to the stored fingerprint.
Stage<Ed25519PublicKey> bound_public_key(const std::string& public_key_text, const Json& entry) {
  const auto bytes = hex_decode(public_key_text);
  if (!bytes) return failure(PackCheckCode::kPublicKeyInvalid, "public key is not valid hex");
  if (bytes->size() != 32) {
    return failure(PackCheckCode::kPublicKeyInvalid, "Ed25519 public key must be 32 bytes");
  }
  const auto public_key = to_array<32>(*bytes);
  const std::string* fingerprint = json_text_member(entry, "fingerprint");
  if (fingerprint == nullptr || *fingerprint != key_fingerprint(public_key)) {
    return failure(PackCheckCode::kFingerprintMismatch,
                   "fingerprint is not bound to the public key");
  }
  return public_key;
}

// Step 17.
Stage<Unit> check_issuer(bool trusted, const VerifyOptions& options) {
  if (options.strict && !options.for_renewal && !trusted) {
    return failure(PackCheckCode::kUntrustedIssuer, "signing key is not in the trusted issuer set");
  }
  return Unit{};
}

// Steps 18 to 21: the signature's form, the key as a point, then RFC 8032 over the root's bytes.
Stage<Unit> check_signature(const Json& stored_signature, const Ed25519PublicKey& public_key,
                            const Sha256Digest& root) {
  const std::string* text =
      stored_signature.is_string() ? &stored_signature.get_ref<const std::string&>() : nullptr;
  const auto bytes = hex_decode(text ? *text : std::string());
  if (!bytes) return failure(PackCheckCode::kSignatureInvalid, "signature is not valid hex");
  if (bytes->size() != 64) {
    return failure(PackCheckCode::kSignatureInvalid, "Ed25519 signature must be 64 bytes");
  }
  switch (ed25519_verify(public_key, to_array<64>(*bytes), root)) {
    case SignatureCheck::kValid:
      return Unit{};
    case SignatureCheck::kPointNotDecodable:
      return failure(PackCheckCode::kPublicKeyInvalid,
                     "signature error: Cannot decompress Edwards point");
    case SignatureCheck::kPublicKeyNotCanonical:
      return failure(PackCheckCode::kPublicKeyInvalid,
                     "public key is not the canonical encoding of a point");
    case SignatureCheck::kPublicKeySmallOrder:
      return failure(PackCheckCode::kPublicKeyInvalid, "public key is a point of small order");
    case SignatureCheck::kScalarNotCanonical:
      return failure(PackCheckCode::kSignatureInvalid,
                     "signature error: Cannot use scalar with high-bit set");
    case SignatureCheck::kEquationNotSatisfied:
      break;
  }
  return failure(PackCheckCode::kSignatureInvalid,
                 "signature error: Verification equation was not satisfied");
}

// Step 22: INVALID always fails, anything but VERIFIED fails under --strict.
std::optional<VerificationFailure> time_stamp_failure(const TsaVerifyResult& result,
                                                      const VerifyOptions& options) {
  if (result.status == TsaVerifyStatus::kInvalid ||
      (options.strict && result.status != TsaVerifyStatus::kVerified)) {
    return VerificationFailure{result.code, result.detail};
  }
  return std::nullopt;
}

// --require-ltv under --strict: a token that verified without validation material beside it is
// TSA_LTV_MISSING, which --strict rejects as it rejects every check that could not be made.
// In a renewed pack every link must carry material; the first without names its index.
std::optional<TsaVerifyResult> validation_material_missing(const TsaVerifyResult& result,
                                                           const std::optional<Json>& tsa,
                                                           const std::vector<LinkRecord>& links,
                                                           const VerifyOptions& options) {
  if (!options.strict || !options.require_ltv || result.status != TsaVerifyStatus::kVerified) {
    return std::nullopt;
  }
  std::string detail = "the time-stamp carries no validation material";
  if (links.empty()) {
    if (tsa && json_member(*tsa, "validation") != nullptr) return std::nullopt;
  } else {
    const auto bare = std::find_if(links.begin(), links.end(),
                                   [](const LinkRecord& link) { return !link.has_material; });
    if (bare == links.end()) return std::nullopt;
    detail = "link " + std::to_string(bare->index) + ": " + detail;
  }
  TsaVerifyResult missing = tsa_result(TsaCode::kLtvMissing, std::move(detail));
  missing.token = result.token;
  missing.provider = result.provider;
  return missing;
}

// What the pack says of itself, as far as it can be read: for reports, checked or not.
PackFacts read_facts(const Json& pack) {
  const auto text = [](const Json* object, std::string_view name) -> std::optional<std::string> {
    const std::string* value = object ? json_text_member(*object, name) : nullptr;
    return value ? std::optional<std::string>(*value) : std::nullopt;
  };
  const Json* signatures = json_member(pack, "signatures");
  const Json* entry = signatures != nullptr && signatures->is_array() && !signatures->empty()
                          ? &signatures->front()
                          : nullptr;
  return PackFacts{text(&pack, "content_id"), text(&pack, "profile"), text(&pack, "parent"),
                   text(&pack, "sealed_at"),  text(&pack, "root"),    text(entry, "fingerprint"),
                   text(entry, "public_key")};
}

// The token check begun before the content is hashed (VerifyContext::start_token), when the
// pack's "tsa" member and "root" make it the same check as at the token step: the root must be
// of the form the root check accepts, and a re-hashed chain needs the unsigned view first.
std::unique_ptr<PendingTimeStamp> start_token_early(const Json& pack,
                                                    const VerifyContext& context) {
  if (!context.start_token) return nullptr;
  const Json* tsa = json_member(pack, "tsa");
  const Json* root = json_member(pack, "root");
  if (tsa == nullptr || root == nullptr || !root->is_string()) return nullptr;
  const std::string& root_hex = root->get_ref<const std::string&>();
  if (root_hex.size() != 64 || !is_hex(root_hex)) return nullptr;
  if (context.verify_token_with_view && has_rehashed_link(*tsa)) return nullptr;
  return context.start_token(*tsa, root_hex);
}

// Marks each check as it ends; the first failure is kept and ends the run.
class CheckTrace {
 public:
  explicit CheckTrace(VerificationOutcome& outcome) : outcome_(outcome) {}

  template <typename T>
  bool record(CheckName name, const Stage<T>& stage, bool skipped = false) {
    if (!stage) {
      fail(name, stage.error());
      return false;
    }
    outcome_.checks[static_cast<std::size_t>(name)].outcome =
        skipped ? CheckOutcome::kSkipped : CheckOutcome::kPassed;
    return true;
  }
  void fail(CheckName name, VerificationFailure failure) {
    outcome_.checks[static_cast<std::size_t>(name)].outcome = CheckOutcome::kFailed;
    outcome_.failure = std::move(failure);
  }

 private:
  VerificationOutcome& outcome_;
};

}  // namespace

std::string_view check_name_text(CheckName name) {
  static constexpr std::string_view kNames[kCheckCount] = {
      "json",       "format_version", "content_hash_format", "content",
      "signatures", "root",           "trusted_keys",        "public_key",
      "issuer",     "signature",      "time_stamp"};
  return kNames[static_cast<std::size_t>(name)];
}

std::string_view check_outcome_text(CheckOutcome outcome) {
  switch (outcome) {
    case CheckOutcome::kPassed:
      return "passed";
    case CheckOutcome::kFailed:
      return "failed";
    case CheckOutcome::kNotRun:
      return "not_run";
    case CheckOutcome::kSkipped:
      return "skipped";
  }
  return "not_run";
}

// The checks in their fixed order; each stage returns what later stages need, or the failure
// that ends the run, and the trace records what became of each check.
namespace {

VerificationOutcome verify_read_pack(Stage<Json> pack, const VerifyOptions& options,
                                     const VerifyContext& context) {
  VerificationOutcome outcome;
  outcome.strict = options.strict;
  for (std::size_t i = 0; i < kCheckCount; ++i) {
    outcome.checks.push_back(CheckRecord{static_cast<CheckName>(i), CheckOutcome::kNotRun});
  }
  CheckTrace trace(outcome);
  if (!trace.record(CheckName::kJson, pack)) return outcome;
  outcome.facts = read_facts(*pack);
  if (!trace.record(CheckName::kFormatVersion, check_format(*pack))) {
    if (const std::string* format = json_text_member(*pack, "format")) {
      outcome.other_format = *format;
    }
    return outcome;
  }
  const auto digest = stored_content_digest(*pack);
  if (!trace.record(CheckName::kContentHashFormat, digest)) return outcome;
  // From here the token check may run beside the content and signature checks; leaving early
  // stops it.
  std::unique_ptr<PendingTimeStamp> early_token = start_token_early(*pack, context);
  const auto content = check_content(*digest, options, context);
  const bool content_skipped =
      !options.content_path && !options.content_digest && (!options.strict || options.for_renewal);
  if (!trace.record(CheckName::kContent, content, content_skipped)) return outcome;
  outcome.content_hash_valid = *content;
  const auto entry = signature_entry(*pack);
  if (!trace.record(CheckName::kSignatures, entry)) return outcome;

  // The pack becomes its own unsigned view here: what the view empties or drops is moved out and
  // read from `signed_parts` from now on, and the tree is hashed in place, never copied. `entry`
  // stays valid: only its "signature" value changes.
  const PackSignedParts signed_parts = strip_to_unsigned_view(*pack);
  const auto root = check_root(*pack, signed_parts.root);
  if (!trace.record(CheckName::kRoot, root)) return outcome;

  const std::string public_key_text = outcome.facts.public_key.value_or("");
  const auto trusted = issuer_trusted(public_key_text, options, context);
  if (!trace.record(CheckName::kTrustedKeys, trusted, options.trusted_keys.empty())) {
    return outcome;
  }
  outcome.issuer_trusted = *trusted;
  const auto public_key = bound_public_key(public_key_text, **entry);
  if (!trace.record(CheckName::kPublicKey, public_key)) return outcome;
  if (!trace.record(CheckName::kIssuer, check_issuer(*trusted, options),
                    !options.strict || options.for_renewal)) {
    return outcome;
  }
  const auto signature = check_signature(signed_parts.signature, *public_key, root->recomputed);
  if (!trace.record(CheckName::kSignature, signature)) return outcome;

  // A re-hashed chain covers the SHA-512 of the unsigned view, which `pack` now is.
  const bool rehashed =
      signed_parts.tsa && context.verify_token_with_view && has_rehashed_link(*signed_parts.tsa);
  // The early check was begun with the same "tsa" member and the same stored root.
  TimeStampCheck token_check =
      early_token         ? early_token->finish()
      : !signed_parts.tsa ? TimeStampCheck(tsa_not_present())
      : rehashed          ? context.verify_token_with_view(*signed_parts.tsa, root->stored_hex,
                                                           canonical_sha512(*pack))
                          : context.verify_token(*signed_parts.tsa, root->stored_hex);
  early_token.reset();
  outcome.time_stamp = std::move(token_check.result);
  outcome.revocation = std::move(token_check.revocation);
  outcome.links = std::move(token_check.links);
  outcome.renew_before = std::move(token_check.renew_before);
  outcome.rehash = token_check.rehash;
  if (auto missing = validation_material_missing(*outcome.time_stamp, signed_parts.tsa,
                                                 outcome.links, options)) {
    outcome.time_stamp = std::move(*missing);
  }
  if (auto failure = time_stamp_failure(*outcome.time_stamp, options)) {
    trace.fail(CheckName::kTimeStamp, std::move(*failure));
    return outcome;
  }
  // A check that could not be made (UNAVAILABLE) without --strict is skipped, not passed.
  const bool verified = outcome.time_stamp->status == TsaVerifyStatus::kVerified;
  outcome.checks[static_cast<std::size_t>(CheckName::kTimeStamp)].outcome =
      verified ? CheckOutcome::kPassed : CheckOutcome::kSkipped;
  return outcome;
}

}  // namespace

VerificationOutcome verify_pack(std::string_view pack_text, const VerifyOptions& options,
                                const VerifyContext& context) {
  return verify_read_pack(parse_pack(pack_text), options, context);
}

VerificationOutcome verify_owned_pack_text(std::string&& pack_text, const VerifyOptions& options,
                                           const VerifyContext& context) {
  return verify_read_pack(parse_pack(std::move(pack_text)), options, context);
}

PackJson read_pack_json(std::string&& pack_text) { return parse_pack(std::move(pack_text)); }

VerificationOutcome verify_parsed_pack(PackJson pack, const VerifyOptions& options,
                                       const VerifyContext& context) {
  return verify_read_pack(std::move(pack), options, context);
}

}  // namespace qeb
