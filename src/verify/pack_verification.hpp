// The ordered checks of a pack: format, content hash, root, signature, key binding, issuer trust
// and the time-stamp token. The first failing check decides.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/digest.hpp"
#include "base/file_io.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "evidence/revocation.hpp"
#include "tsa/token_verify.hpp"
#include "verify/verification_codes.hpp"

namespace qeb {

struct VerifyOptions {
  std::string pack_path;
  std::optional<std::string> content_path;
  bool strict = false;
  std::vector<std::string> trusted_keys;  // hex texts, in command-line order
  bool at_signing_time = false;           // --at-signing-time
  bool json = false;                      // --json
  bool details = false;                   // --details
  // --require-ltv: with `strict`, a verified token whose "tsa" member carries no "validation"
  // material is TSA_LTV_MISSING. Without `strict` it changes nothing.
  bool require_ltv = false;
  // --renew's check: as `strict`, but without the content and the issuer checks (both skipped).
  bool for_renewal = false;
  // The content's digest when it is known already (a batch's tree head, which a member proof
  // carries); takes the place of a content file.
  std::optional<Sha256Digest> content_digest = std::nullopt;
};

struct VerificationFailure {
  VerificationCode code;  // PackCheckCode::kRootMismatch, TsaCode::kNotPresent, ...
  std::string reason;     // may be empty
};

// The checks a report names, in their order. Each covers one or more of the fixed steps.
enum class CheckName : std::uint8_t {
  kJson,               // the text is one JSON value
  kFormatVersion,      // version 5, pack_version "5.1"
  kContentHashFormat,  // content_hash is a SHA-256 digest
  kContent,            // --content matches (skipped without --content and --strict)
  kSignatures,         // one Ed25519 signature entry
  kRoot,               // the stored root is the recomputed one
  kTrustedKeys,        // every --trusted-key is a key (skipped when none is given)
  kPublicKey,          // the public key, and the fingerprint bound to it
  kIssuer,             // the signer is trusted (skipped without --strict)
  kSignature,          // RFC 8032 over the root
  kTimeStamp,          // the token (skipped when it could not be checked and --strict is off)
};
inline constexpr std::size_t kCheckCount = 11;

enum class CheckOutcome : std::uint8_t { kPassed, kFailed, kNotRun, kSkipped };

// "json", "format_version", ...; "passed", "failed", "not_run", "skipped".
std::string_view check_name_text(CheckName name);
std::string_view check_outcome_text(CheckOutcome outcome);

struct CheckRecord {
  CheckName name;
  CheckOutcome outcome;
};

// What the pack says of itself, as far as it could be read (absent: missing or not a text).
struct PackFacts {
  std::optional<std::string> content_id;
  std::optional<std::string> profile;
  std::optional<std::string> parent;
  std::optional<std::string> sealed_at;
  std::optional<std::string> root;
  std::optional<std::string> fingerprint;
  std::optional<std::string> public_key;
};

// One link of a pack's renewal chain (docs/renewal.md) as verification judged it.
struct LinkRecord {
  std::size_t index = 0;
  std::optional<std::string> gen_time;  // "YYYY-MM-DDThh:mm:ssZ", once the token decoded
  TsaVerifyStatus status = TsaVerifyStatus::kUnavailable;
  TsaCode code = TsaCode::kNotPresent;
  // The instant the link was judged at: the next link's genTime (rounded up to the second), or,
  // for the newest link, --at or now.
  std::optional<std::string> judged_at;
  bool has_material = false;  // the link carries a "validation" member
};

// The re-hashing of a renewal chain (docs/renewal.md): from which link on its imprints are
// SHA-512, and whether the content's SHA-512 was compared with the one the chain covers (it is
// with --content).
struct RehashRecord {
  std::size_t link = 0;
  bool content_checked = false;
  bool operator==(const RehashRecord&) const = default;
};

// Everything a run of the checks established, for the verdict report, the failure report and the
// JSON report alike.
struct VerificationOutcome {
  std::vector<CheckRecord> checks;  // all of them, in order
  std::optional<VerificationFailure> failure;
  // The text of a top-level "format" member when the document is no pack of this version (a
  // member proof says "qeb-batch-proof"), for a hint at the mode that reads it.
  std::optional<std::string> other_format;
  PackFacts facts;
  bool content_hash_valid = false;
  std::optional<bool> issuer_trusted;  // once the trusted keys were checked
  bool strict = false;
  std::optional<TsaVerifyResult> time_stamp;  // once the token step was reached
  // The judgement of the token's validation material, when the "tsa" member carried some and the
  // token passed its cryptographic check (of the newest link's, for a renewed pack).
  std::optional<RevocationJudgement> revocation;
  std::vector<LinkRecord> links;            // TimeStampCheck::links
  std::optional<std::string> renew_before;  // TimeStampCheck::renew_before
  std::optional<RehashRecord> rehash;       // TimeStampCheck::rehash
};

// What the token step established: the token's result, and the judgement of its validation
// material when there was one to judge. A bare result converts to a check without judgement.
struct TimeStampCheck {
  TimeStampCheck(TsaVerifyResult token_result)  // NOLINT(google-explicit-constructor)
      : result(std::move(token_result)) {}
  TimeStampCheck(TsaVerifyResult token_result, std::optional<RevocationJudgement> judgement)
      : result(std::move(token_result)), revocation(std::move(judgement)) {}

  TsaVerifyResult result;
  std::optional<RevocationJudgement> revocation;
  // A renewed pack's links in order, up to the first that failed; empty for a pack without
  // renewals.
  std::vector<LinkRecord> links = {};
  // When the newest link's token verified: the date by which it must be renewed.
  std::optional<std::string> renew_before = std::nullopt;
  // For a chain with a re-hashed link whose local checks passed.
  std::optional<RehashRecord> rehash = std::nullopt;
};

// Checks the "tsa" member against the stored root. Pack verification calls it only after the
// signature has been verified. The fuzz target passes one that stops before any process runs.
using TokenVerifier = std::function<TimeStampCheck(const Json& tsa, std::string_view root_hex)>;

// The same, given also the SHA-512 of the pack's unsigned view, which a re-hashed renewal link
// covers (docs/renewal.md, "Re-hashing").
using ViewTokenVerifier = std::function<TimeStampCheck(const Json& tsa, std::string_view root_hex,
                                                       const Sha512Digest& view_sha512)>;

// A token check begun while the pack's earlier checks still run: finish() gives its result where
// the token step comes; one let go of unfinished stops whatever it started.
class PendingTimeStamp {
 public:
  PendingTimeStamp() = default;
  PendingTimeStamp(const PendingTimeStamp&) = delete;
  PendingTimeStamp& operator=(const PendingTimeStamp&) = delete;
  virtual ~PendingTimeStamp() = default;
  virtual TimeStampCheck finish() = 0;
  // The pid of a child it runs, 0 when none runs.
  virtual int child_pid() const { return 0; }
};

// Begins the check verify_token would make of the same "tsa" member and stored root, or gives
// nothing (then verify_token is asked at the token step, as without it).
using TokenStarter =
    std::function<std::unique_ptr<PendingTimeStamp>(const Json& tsa, std::string_view root_hex)>;

struct VerifyContext {
  std::string_view trusted_issuer_key;  // the built-in trusted issuer
  TokenVerifier verify_token;
  BytesHashedSink on_content_bytes = {};  // told of each piece of the content file as it is hashed
  // When set, takes the place of verify_token for a "tsa" member with a re-hashed link.
  ViewTokenVerifier verify_token_with_view = {};
  // When set, asked once the stored content digest is well formed, for a pack whose "tsa" member
  // is there, whose "root" is 64 hex characters and whose chain is not re-hashed: the check then
  // runs while the content is hashed and the signature checked. It must give what verify_token
  // gives.
  TokenStarter start_token = {};
};

// Runs every check after the pack text has been read, in order, recording each one's outcome;
// the first failure ends the run.
VerificationOutcome verify_pack(std::string_view pack_text, const VerifyOptions& options,
                                const VerifyContext& context);

// The first check of verify_owned_pack_text on its own (the text read as one JSON value, or
// PACK_CORRUPT), and the checks after it: verify_parsed_pack(read_pack_json(text)) is
// verify_owned_pack_text(text), for a caller that looks into the pack in between.
using PackJson = Result<Json, VerificationFailure>;
PackJson read_pack_json(std::string&& pack_text);
VerificationOutcome verify_parsed_pack(PackJson pack, const VerifyOptions& options,
                                       const VerifyContext& context);

// verify_pack for a pack text that the caller gives away: the memory of the text goes back to the
// system as the reader passes it, so that a large pack never holds its text and its value tree in
// full at the same time.
VerificationOutcome verify_owned_pack_text(std::string&& pack_text, const VerifyOptions& options,
                                           const VerifyContext& context);

}  // namespace qeb
