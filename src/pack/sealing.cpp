/*
 * Turns content into a signed pack, time-stamped on request, and writes it to disk. seal_content
 * hashes the file, checks where the pack will go, passes the digest to seal_content_digest and
 * writes the result atomically. In between, the document is built, its root computed, signed and
 * verified, and only then is a token requested over that root. This order keeps a run that cannot
 * finish from asking a TSA for anything, while a failed request is normally recorded in the pack
 * instead of ending the run.
 */
#include "pack/sealing.hpp"

#include <sys/stat.h>

#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "evidence/ltv_capture.hpp"
#include "evidence/validation_material.hpp"
#include "keys/key_file.hpp"
#include "pack/pack_document.hpp"
#include "tsa/tsa_client.hpp"
#include "tsa/tsa_member.hpp"

namespace qeb {
namespace {

// The "tsa" member for this root, and the time shown in the summary.
struct TimeStamp {
  // Filled in every successful outcome, so a sealed pack has a "tsa" member even when stamping was
  // disabled or failed.
  Json member;
  std::string status;
};

// Three outcomes are a success: disabled, obtained and failed, the last two told apart by the
// member's content. The only error is a clock before the epoch, which ends the sealing.
Result<TimeStamp, std::string> time_stamp(const std::string& root_hex, bool wanted,
                                          const SealEnvironment& environment) {
  if (!wanted) return TimeStamp{tsa_member_disabled(), "none"};
  auto obtained = obtain_time_stamp(root_hex, environment);
  if (obtained) {
    Json member = tsa_member_obtained(obtained->response, root_hex, environment.settings);
    if (obtained->validation) {
      member["validation"] = validation_material_json(*obtained->validation);
    }
    return TimeStamp{std::move(member), obtained->response.gen_time};
  }
  if (obtained.error().clock_before_epoch) return fail(obtained.error().text);
  // `reported` means the warning has been printed already, so printing it here would show it
  // twice.
  if (!obtained.error().reported) {
    environment.progress << "[tsa] WARNING: " << obtained.error().text << "\n";
  }
  return TimeStamp{tsa_member_failed(obtained.error().text), "none"};
}

}  // namespace

// Decodes and measures the digest before any request: 64 hex characters give the 32 bytes
// required, and any other length is an error. The imprint overload then does the exchange.
Result<ObtainedTimeStamp, TsaError> obtain_time_stamp(const std::string& digest_hex,
                                                      const SealEnvironment& environment) {
  auto digest = hex_decode(digest_hex);
  if (!digest) return fail(TsaError{false, "hex: " + digest.error()});
  if (digest->size() != 32) return fail(TsaError{false, std::string("root must be 32 bytes")});
  return obtain_time_stamp(MessageImprint{ImprintAlgorithm::kSha256, std::move(*digest)},
                           environment);
}

Result<ObtainedTimeStamp, TsaError> obtain_time_stamp(const MessageImprint& imprint,
                                                      const SealEnvironment& environment) {
  const TrustRoots trust_roots = trust_roots_for(environment.tsa, environment.settings);
  TsaClientContext context{environment.settings, environment.transport, environment.clock,
                           environment.progress, trust_roots,           &environment.tsa.plan};
  context.untrusted_certificates = environment.tsa.chain_certificates;
  // Stays empty without --ltv. With it, the token check set below is given this variable to fill
  // during the request, so it is moved out only after request_tsa_imprint has returned.
  std::optional<ValidationMaterial> validation;
  if (environment.tsa.ltv) {
    const LtvCapture capture{trust_roots, environment.tsa.chain_certificates,
                             environment.tsa.ltv_required, environment.clock, environment.progress};
    context.accept_token = ltv_token_check(capture, validation);
    context.fetch_intermediates = ltv_intermediate_fetch(capture);
  }
  auto response = request_tsa_imprint(imprint, context);
  if (!response) return fail(std::move(response.error()));
  return ObtainedTimeStamp{std::move(response.value()), std::move(validation)};
}

Status refuse_pack_over_key_file(const SealRequest& request) {
  if (request.key_path.empty()) return ok_status();
  const std::string file_name = pack_file_name(request.content_id);
  // A pack path where no file exists has no identity and passes, since there is nothing to
  // replace. Comparing identities instead of path texts catches a key file reached under another
  // name.
  const auto pack = existing_file_identity(request.output_directory / file_name);
  if (pack && pack == existing_file_identity(request.key_path)) {
    return fail("cannot write pack file " + file_name + ": it would replace the key file " +
                request.key_path.string());
  }
  return ok_status();
}

Result<SealedPack> seal_content_digest(const Sha256Digest& content_digest,
                                       const SealRequest& request, const KeyPair& key_pair,
                                       const SealEnvironment& environment) {
  // The clock is read once, before the document is built, because "sealed_at" is covered by the
  // root and cannot be set afterwards. It is this machine's time, separate from the token's time
  // in `tsa_status`.
  const auto now = environment.clock.now();
  if (!now) return fail(std::string(kClockBeforeEpoch));
  SealedPack sealed;
  sealed.file_name = pack_file_name(request.content_id);
  PackFields fields;
  fields.content_digest_hex = hex_encode(content_digest);
  fields.content_id = request.content_id;
  fields.parent = request.parent;
  fields.profile = request.profile;
  fields.sealed_at = utc_seconds_text(*now);
  fields.public_key_hex = hex_encode(key_pair.public_key);
  fields.fingerprint = key_fingerprint(key_pair.public_key);
  fields.claims = request.claims;
  sealed.pack = build_unsigned_pack(fields);

  // The 32 root bytes are signed; their hex text is stored and time-stamped.
  const Sha256Digest root = pack_root(sealed.pack);
  sealed.root_hex = hex_encode(root);
  const auto signature = ed25519_sign(key_pair, root);
  if (!signature) return fail("signature operation failed: " + signature.error());
  // Verify before writing: a fault anywhere on the signing path (libcrypto, memory, the machine)
  // stops the run here, before a time-stamp is asked for, rather than leave a pack whose signature
  // does not verify (RFC 8032 section 5.1.7).
  if (ed25519_verify(key_pair.public_key, *signature, root) != SignatureCheck::kValid) {
    return fail(std::string(kSignatureNotVerified));
  }
  // The root was computed with "root" and this signature empty and without "tsa", and
  // unsigned_view restores exactly that state. Filling in these three leaves the root valid;
  // changing any other member from here on would break both root and signature.
  sealed.pack["root"] = sealed.root_hex;
  // Index 0 exists because build_unsigned_pack makes one signature entry.
  sealed.pack["signatures"][0]["signature"] = hex_encode(*signature);

  auto stamp = time_stamp(sealed.root_hex, request.time_stamp, environment);
  if (!stamp) return fail(stamp.error());
  sealed.pack["tsa"] = std::move(stamp->member);
  sealed.tsa_status = std::move(stamp->status);
  // `fields` can be emptied now: the document was built from it earlier and it is not used again.
  sealed.content_digest_hex = std::move(fields.content_digest_hex);
  sealed.sealed_at = std::move(fields.sealed_at);
  return sealed;
}

std::string sealed_pack_text(const SealedPack& sealed) { return pretty_json(sealed.pack); }

Result<SealedPack> seal_content(const SealRequest& request, const KeyPair& key_pair,
                                const SealEnvironment& environment,
                                const BytesHashedSink& on_content_bytes,
                                const std::function<void()>& on_hashing_done) {
  Bytes buffer(kHashReadSize);
  const auto content_digest = sha256_of_file(request.content_path, buffer, on_content_bytes);
  // Called before the result is looked at, so a caller's progress display also ends when the
  // content could not be read.
  if (on_hashing_done) on_hashing_done();
  // The fixed phrase "cannot read content: <error>" stays whole; the file's name comes first.
  if (!content_digest) {
    return fail(escape_control_characters(request.content_path.string()) +
                ": cannot read content: " + content_digest.error());
  }

  const std::string file_name = pack_file_name(request.content_id);
  const std::filesystem::path pack_path = request.output_directory / file_name;
  const std::string cannot_write = "cannot write pack file " + file_name + ": ";
  // Checked after hashing but before signing and stamping. The result is kept because it describes
  // the path as it was before the write.
  const auto target = check_output_path(pack_path);
  if (!target) return fail(cannot_write + target.error());
  // stat follows symbolic links, so a content path that is a link is compared by the file it leads
  // to. Device and inode must both match, as inode numbers are unique only within one device. When
  // stat fails, this comparison is skipped.
  struct stat content_status {};
  if (target->file && ::stat(request.content_path.c_str(), &content_status) == 0 &&
      *target->file == FileIdentity{content_status.st_dev, content_status.st_ino}) {
    return fail(cannot_write + "it would replace the content file " +
                request.content_path.string());
  }
  // Needed here as well for callers that did not make this check themselves, and because the path
  // may have changed while a large content was being hashed.
  if (const Status spared = refuse_pack_over_key_file(request); !spared) {
    return fail(spared.error());
  }

  auto sealed = seal_content_digest(*content_digest, request, key_pair, environment);
  if (!sealed) return fail(sealed.error());
  // The text is serialized only now, when root, signature and "tsa" are all in place. A failed
  // write returns an error and the sealed pack is dropped, along with any token obtained for it.
  const Status written =
      write_file_atomically(pack_path, as_bytes(sealed_pack_text(*sealed)), FileAccess::kDefault);
  if (!written) return fail(cannot_write + written.error());
  // Taken from the check made before the write; afterwards a file stands at that path in either
  // case.
  sealed->replaced_existing = target->file.has_value();
  return sealed;
}

}  // namespace qeb
