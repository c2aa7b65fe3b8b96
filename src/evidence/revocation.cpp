#include "evidence/revocation.hpp"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <ctime>

#include "base/asn1_text.hpp"
#include "base/openssl_handles.hpp"
#include "tsa/token_fields.hpp"

namespace qeb {
namespace {

using Asn1TimePtr = std::unique_ptr<ASN1_TIME, OpenSslDeleter<ASN1_TIME, ASN1_TIME_free>>;

// The genTime bounds that the judgement compares with, and the evaluation time.
struct JudgementClock {
  long long gen_time = 0;  // whole seconds of genTime
  // The first whole second not before genTime: revocation data counts from here on.
  long long data_not_before = 0;
  long long evaluation = 0;
};

// The material decoded, each item at its index (null when it does not decode, or for an OCSP
// response, when it holds no successful basic response).
struct DecodedMaterial {
  std::vector<X509Ptr> certificates;
  std::vector<X509CrlPtr> crls;
  std::vector<OcspBasicResponsePtr> ocsp;
};

// What one item of revocation data says about one certificate.
struct Evidence {
  const char* source = "";
  bool listed_revoked = false;
  std::optional<int> reason;
  long long revoked_epoch = 0;
  std::optional<std::string> revoked_text;
  long long this_update = 0;
  std::optional<long long> next_update_epoch;
  std::optional<std::string> next_update_text;
};

// Adds the certificates of `from` to `to`, which borrows them.
void push_borrowed(STACK_OF(X509) * to, STACK_OF(X509) * from) {
  for (int i = 0; i < sk_X509_num(from); ++i) {
    if (sk_X509_push(to, sk_X509_value(from, i)) <= 0) {
      throw_libcrypto_failure("a certificate stack");
    }
  }
}

std::string epoch_text(long long seconds) {
  const Asn1TimePtr time(ASN1_TIME_set(nullptr, static_cast<time_t>(seconds)));
  if (!time) {
    // Outside the years an ASN.1 time can hold: the number itself.
    if (is_allocation_failure()) throw_libcrypto_failure("a time");
    ERR_clear_error();
    return std::to_string(seconds);
  }
  return asn1_time_utc_text(time.get()).value_or(std::to_string(seconds));
}

std::string where(const char* member, std::size_t index) {
  return std::string("validation.") + member + "[" + std::to_string(index) + "]";
}

DecodedMaterial decode_material(const ValidationMaterial& material,
                                std::vector<std::string>& ignored) {
  DecodedMaterial decoded;
  for (std::size_t i = 0; i < material.certificates.size(); ++i) {
    decoded.certificates.push_back(decode_certificate_der(material.certificates[i]));
    if (!decoded.certificates.back()) {
      ignored.push_back(where("certificates", i) + ": not a DER certificate");
    }
  }
  for (std::size_t i = 0; i < material.crls.size(); ++i) {
    decoded.crls.push_back(decode_crl_der(material.crls[i]));
    if (!decoded.crls.back()) ignored.push_back(where("crls", i) + ": not a DER CRL");
  }
  for (std::size_t i = 0; i < material.ocsp.size(); ++i) {
    const OcspResponsePtr response = decode_ocsp_response_der(material.ocsp[i]);
    OcspBasicResponsePtr basic;
    if (!response) {
      ignored.push_back(where("ocsp", i) + ": not a DER OCSP response");
    } else if (const int status = OCSP_response_status(response.get());
               status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
      ignored.push_back(where("ocsp", i) + ": response status " + std::to_string(status) + " (" +
                        OCSP_response_status_str(status) + "), not successful");
    } else {
      basic.reset(OCSP_response_get1_basic(response.get()));
      if (!basic) {
        if (is_allocation_failure()) throw_libcrypto_failure("decoding an OCSP response");
        ERR_clear_error();
        ignored.push_back(where("ocsp", i) + ": not a basic OCSP response");
      }
    }
    decoded.ocsp.push_back(std::move(basic));
  }
  return decoded;
}

// The certificate the token's sole SignerInfo names by issuer and serial number: the token's own
// copy, else one of `material`. Borrowed from the token or from `material`.
Result<X509*, RevocationError> find_signer(PKCS7* content_info, STACK_OF(X509) * material) {
  STACK_OF(PKCS7_SIGNER_INFO)* signer_infos = PKCS7_get_signer_info(content_info);
  if (signer_infos == nullptr || sk_PKCS7_SIGNER_INFO_num(signer_infos) != 1) {
    return fail(RevocationError{RevocationFault::kMalformedToken,
                                "the token does not have exactly one signer"});
  }
  for (STACK_OF(X509) * extra : {static_cast<STACK_OF(X509)*>(nullptr), material}) {
    const X509BorrowingStackPtr signers(PKCS7_get0_signers(content_info, extra, 0));
    if (signers && sk_X509_num(signers.get()) == 1) return sk_X509_value(signers.get(), 0);
    if (is_allocation_failure()) throw_libcrypto_failure("finding the token's signer");
    ERR_clear_error();
  }
  return fail(RevocationError{RevocationFault::kSignerNotFound,
                              "neither the token nor the validation material holds the "
                              "certificate of the token's signer"});
}

// Whether `signer`'s key verifies the token's CMS signature over its TSTInfo and signed
// attributes (RFC 5652 section 5.6), as TS_RESP_verify_signature checks it.
bool signer_signed_token(PKCS7* content_info, X509* signer) {
  const BioPtr content(PKCS7_dataInit(content_info, nullptr));
  if (!content) {
    if (is_allocation_failure()) throw_libcrypto_failure("reading the token's content");
    ERR_clear_error();
    return false;
  }
  std::array<char, 4096> buffer{};
  // Reading the content through the BIO chain computes its digest.
  while (BIO_read(content.get(), buffer.data(), static_cast<int>(buffer.size())) > 0) continue;
  PKCS7_SIGNER_INFO* signer_info =
      sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(content_info), 0);
  const bool verified =
      PKCS7_signatureVerify(content.get(), content_info, signer_info, signer) == 1;
  ERR_clear_error();
  return verified;
}

Result<X509StorePtr, RevocationError> trust_store(const TrustRoots& trust_roots, long long at) {
  X509StorePtr store(X509_STORE_new());
  if (!store) throw_libcrypto_failure("a certificate store");
  for (const std::filesystem::path& file : trust_roots.files) {
    if (X509_STORE_load_file(store.get(), file.c_str()) != 1) {
      return fail(RevocationError{
          RevocationFault::kTrustRootUnreadable,
          "cannot load trust certificate " + file.string() + ": " + drain_openssl_errors()});
    }
  }
  // Every check against this store (the chain, each OCSP responder's chain) happens at `at`.
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), static_cast<time_t>(at));
  return store;
}

int record_error(int passed, X509_STORE_CTX* context) {
  if (passed == 0) {
    auto* errors = static_cast<std::vector<int>*>(X509_STORE_CTX_get_app_data(context));
    errors->push_back(X509_STORE_CTX_get_error(context));
  }
  return 1;
}

// The verified chain, signer first, trust anchor last.
Result<X509OwningStackPtr, RevocationError> verified_chain(X509_STORE* store, X509* signer,
                                                           STACK_OF(X509) * untrusted,
                                                           long long at) {
  const X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store, signer, untrusted) != 1) {
    throw_libcrypto_failure("a certificate chain check");
  }
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_TIMESTAMP_SIGN);
  std::vector<int> errors;
  X509_STORE_CTX_set_app_data(context.get(), &errors);
  X509_STORE_CTX_set_verify_cb(context.get(), record_error);
  if (X509_verify_cert(context.get()) <= 0 && errors.empty()) {
    const int error = X509_STORE_CTX_get_error(context.get());
    if (error == X509_V_OK || error == X509_V_ERR_OUT_OF_MEM) {
      throw_libcrypto_failure("a certificate chain check");
    }
    errors.push_back(error);
  }
  ERR_clear_error();
  if (!errors.empty()) {
    std::string detail = "the signer's chain does not hold at " + epoch_text(at);
    for (std::size_t i = 0; i < errors.size(); ++i) {
      detail += (i == 0 ? ": " : "; ") + std::string(X509_verify_cert_error_string(errors[i]));
    }
    return fail(RevocationError{RevocationFault::kChainBroken, detail});
  }
  X509OwningStackPtr chain(X509_STORE_CTX_get1_chain(context.get()));
  if (!chain) throw_libcrypto_failure("a certificate chain");
  return chain;
}

// Why data issued at `issued` (an OCSP thisUpdate or producedAt, a CRL thisUpdate) cannot speak
// for genTime, or nothing when it can.
std::optional<std::string> freshness_refusal(const char* field, const ASN1_TIME* issued,
                                             const JudgementClock& clock) {
  const auto epoch = asn1_time_epoch_seconds(issued);
  if (!epoch) return std::string(field) + " is not a valid time";
  const std::string text = epoch_text(*epoch);
  if (*epoch < clock.data_not_before) {
    return std::string(field) + " " + text + " is before genTime " + epoch_text(clock.gen_time);
  }
  if (*epoch > clock.evaluation) {
    return std::string(field) + " " + text + " is after the evaluation time " +
           epoch_text(clock.evaluation);
  }
  return std::nullopt;
}

void set_next_update(Evidence& evidence, const ASN1_TIME* next_update) {
  if (next_update == nullptr) return;
  evidence.next_update_epoch = asn1_time_epoch_seconds(next_update);
  evidence.next_update_text = asn1_time_utc_text(next_update);
}

// The single response of `basic` about `certificate`, by a SHA-1 or SHA-256 CertID.
OCSP_SINGLERESP* single_response_for(OCSP_BASICRESP* basic, X509* certificate, X509* issuer) {
  for (const EVP_MD* digest : {EVP_sha1(), EVP_sha256()}) {
    const OcspCertIdPtr id(OCSP_cert_to_id(digest, certificate, issuer));
    if (!id) throw_libcrypto_failure("an OCSP CertID");
    const int index = OCSP_resp_find(basic, id.get(), -1);
    if (index >= 0) return OCSP_resp_get0(basic, index);
  }
  return nullptr;
}

struct DataScope {
  X509* certificate;
  X509* issuer;
  STACK_OF(X509) * known_certificates;  // the chain and the material's certificates
  X509_STORE* store;
  const JudgementClock& clock;
};

// What the OCSP response `basic` says about the certificate, or nothing (with the reason in
// `refused`) when it does not count.
std::optional<Evidence> ocsp_evidence(OCSP_BASICRESP* basic, OCSP_SINGLERESP* single,
                                      const std::string& name, const DataScope& scope,
                                      std::vector<std::string>& refused) {
  // OCSP_basic_verify accepts the issuer itself, or a responder whose certificate the issuer
  // signed and marked with id-kp-OCSPSigning, each chaining to the store at its time. Without
  // OCSP_NOEXPLICIT it would also accept any responder under a root that a trust file marks as
  // trusted for OCSP signing; the judgement wants the issuer's word only.
  if (OCSP_basic_verify(basic, scope.known_certificates, scope.store, OCSP_NOEXPLICIT) <= 0) {
    if (is_allocation_failure()) throw_libcrypto_failure("an OCSP response check");
    refused.push_back(name +
                      ": not signed by the certificate's issuer or a responder it "
                      "delegated (" +
                      drain_openssl_errors() + ")");
    return std::nullopt;
  }
  int reason = OCSP_REVOKED_STATUS_NOSTATUS;
  ASN1_GENERALIZEDTIME* revoked_at = nullptr;
  ASN1_GENERALIZEDTIME* this_update = nullptr;
  ASN1_GENERALIZEDTIME* next_update = nullptr;
  const int status =
      OCSP_single_get0_status(single, &reason, &revoked_at, &this_update, &next_update);
  const std::pair<const char*, const ASN1_GENERALIZEDTIME*> issued[] = {
      {"producedAt", OCSP_resp_get0_produced_at(basic)}, {"thisUpdate", this_update}};
  for (const auto& [field, time] : issued) {
    if (auto refusal = freshness_refusal(field, time, scope.clock)) {
      refused.push_back(name + ": " + *refusal);
      return std::nullopt;
    }
  }
  if (status != V_OCSP_CERTSTATUS_GOOD && status != V_OCSP_CERTSTATUS_REVOKED) {
    refused.push_back(name + ": the responder does not know the certificate");
    return std::nullopt;
  }
  Evidence evidence;
  evidence.source = "ocsp";
  evidence.this_update = asn1_time_epoch_seconds(this_update).value_or(0);
  set_next_update(evidence, next_update);
  if (status == V_OCSP_CERTSTATUS_REVOKED) {
    evidence.listed_revoked = true;
    if (reason != OCSP_REVOKED_STATUS_NOSTATUS) evidence.reason = reason;
    // A revocation time that cannot be read counts as the earliest possible.
    evidence.revoked_epoch = asn1_time_epoch_seconds(revoked_at).value_or(0);
    evidence.revoked_text = asn1_time_utc_text(revoked_at);
  }
  return evidence;
}

// Why a CRL of the right issuer cannot be used, or nothing when it can.
std::optional<std::string> crl_refusal(X509_CRL* crl, const DataScope& scope) {
  if ((X509_get_key_usage(scope.issuer) & KU_CRL_SIGN) == 0) {
    return "the issuer's key usage does not allow CRL signing";
  }
  EVP_PKEY* issuer_key = X509_get0_pubkey(scope.issuer);
  if (issuer_key == nullptr || X509_CRL_verify(crl, issuer_key) != 1) {
    if (is_allocation_failure()) throw_libcrypto_failure("a CRL signature check");
    ERR_clear_error();
    return "its signature does not verify with the key of " +
           x509_name_rfc2253(X509_get_subject_name(scope.issuer));
  }
  // Delta CRLs and CRLs with an issuing distribution point (a partition, or an indirect CRL) are
  // critical extensions (RFC 5280 sections 5.2.4, 5.2.5): only a complete CRL can show that a
  // certificate it does not list was not revoked.
  for (int i = 0; i < X509_CRL_get_ext_count(crl); ++i) {
    if (X509_EXTENSION_get_critical(X509_CRL_get_ext(crl, i)) != 0) {
      return "it is not a complete CRL (critical extension " +
             asn1_object_dotted(X509_EXTENSION_get_object(X509_CRL_get_ext(crl, i))) + ")";
    }
  }
  return freshness_refusal("thisUpdate", X509_CRL_get0_lastUpdate(crl), scope.clock);
}

std::optional<int> revocation_reason(X509_REVOKED* entry) {
  int critical = 0;
  const Asn1EnumeratedPtr reason(static_cast<ASN1_ENUMERATED*>(
      X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, &critical, nullptr)));
  // Absent, repeated or unreadable: no reason, which RFC 3161 section 4 treats as the worst.
  if (!reason) {
    ERR_clear_error();
    return std::nullopt;
  }
  const long code = ASN1_ENUMERATED_get(reason.get());
  if (code < 0 || code > 255) return std::nullopt;
  return static_cast<int>(code);
}

std::optional<Evidence> crl_evidence(X509_CRL* crl, const std::string& name, const DataScope& scope,
                                     std::vector<std::string>& refused) {
  if (auto refusal = crl_refusal(crl, scope)) {
    refused.push_back(name + ": " + *refusal);
    return std::nullopt;
  }
  Evidence evidence;
  evidence.source = "crl";
  evidence.this_update = asn1_time_epoch_seconds(X509_CRL_get0_lastUpdate(crl)).value_or(0);
  set_next_update(evidence, X509_CRL_get0_nextUpdate(crl));
  X509_REVOKED* entry = nullptr;
  // 2: listed with reason removeFromCRL, which takes a certificate off hold (not revoked).
  if (X509_CRL_get0_by_cert(crl, &entry, scope.certificate) == 1 && entry != nullptr) {
    const ASN1_TIME* revoked_at = X509_REVOKED_get0_revocationDate(entry);
    evidence.listed_revoked = true;
    evidence.reason = revocation_reason(entry);
    evidence.revoked_epoch = asn1_time_epoch_seconds(revoked_at).value_or(0);
    evidence.revoked_text = asn1_time_utc_text(revoked_at);
  }
  return evidence;
}

// Keeps the evidence with the latest thisUpdate; the earlier item wins a tie.
void keep_latest(std::optional<Evidence>& best, std::optional<Evidence> candidate) {
  if (candidate && (!best || candidate->this_update > best->this_update)) {
    best = std::move(candidate);
  }
}

// RFC 3161 section 4: tokens made before a revocation for a reason other than a compromise stay
// valid; a revocation without a reason, or for a compromise, takes every token with it.
RevocationStatus status_under_rfc3161(const Evidence& evidence, long long gen_time) {
  if (!evidence.listed_revoked) return RevocationStatus::kGood;
  constexpr int kKeyCompromise = 1;
  constexpr int kCaCompromise = 2;
  constexpr int kAaCompromise = 10;
  const bool compromise = !evidence.reason || *evidence.reason == kKeyCompromise ||
                          *evidence.reason == kCaCompromise || *evidence.reason == kAaCompromise;
  if (compromise || evidence.revoked_epoch <= gen_time) return RevocationStatus::kRevoked;
  return RevocationStatus::kGood;
}

// The OCSP responses that name a certificate of the chain.
struct MaterialUse {
  std::vector<bool> ocsp;
};

// Judges scope.certificate; `next_update_epoch` receives the deciding data's nextUpdate.
CertificateRevocation judge_certificate(const DecodedMaterial& material, const DataScope& scope,
                                        MaterialUse& used,
                                        std::optional<long long>& next_update_epoch) {
  CertificateRevocation judged;
  judged.subject = x509_name_rfc2253(X509_get_subject_name(scope.certificate));
  std::optional<Evidence> decided;
  for (std::size_t i = 0; i < material.ocsp.size(); ++i) {
    OCSP_BASICRESP* basic = material.ocsp[i].get();
    OCSP_SINGLERESP* single =
        basic == nullptr ? nullptr : single_response_for(basic, scope.certificate, scope.issuer);
    if (single == nullptr) continue;
    used.ocsp[i] = true;
    keep_latest(decided, ocsp_evidence(basic, single, where("ocsp", i), scope, judged.refused));
  }
  if (!decided) {
    const X509_NAME* issuer_name = X509_get_subject_name(scope.issuer);
    for (std::size_t i = 0; i < material.crls.size(); ++i) {
      X509_CRL* crl = material.crls[i].get();
      if (crl == nullptr || X509_NAME_cmp(X509_CRL_get_issuer(crl), issuer_name) != 0) continue;
      keep_latest(decided, crl_evidence(crl, where("crls", i), scope, judged.refused));
    }
  }
  if (!decided) return judged;
  judged.status = status_under_rfc3161(*decided, scope.clock.gen_time);
  judged.decided_by = decided->source;
  judged.next_update = decided->next_update_text;
  next_update_epoch = decided->next_update_epoch;
  if (decided->listed_revoked) {
    judged.revoked_at = decided->revoked_text;
    if (decided->reason) judged.reason = crl_reason_name(*decided->reason);
  }
  return judged;
}

// Whether `crl` is named after an issuer of the chain (any certificate of it above the signer).
bool names_an_issuer(X509_CRL* crl, STACK_OF(X509) * chain) {
  for (int i = 1; i < sk_X509_num(chain); ++i) {
    if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(sk_X509_value(chain, i))) ==
        0) {
      return true;
    }
  }
  return false;
}

// Notes the material that concerns no certificate of the chain.
void note_unused(const DecodedMaterial& material, STACK_OF(X509) * chain, const MaterialUse& used,
                 std::vector<std::string>& ignored) {
  for (std::size_t i = 0; i < material.certificates.size(); ++i) {
    X509* certificate = material.certificates[i].get();
    if (certificate == nullptr) continue;
    bool in_chain = false;
    for (int j = 0; j < sk_X509_num(chain) && !in_chain; ++j) {
      in_chain = X509_cmp(certificate, sk_X509_value(chain, j)) == 0;
    }
    if (!in_chain) ignored.push_back(where("certificates", i) + ": not in the signer's chain");
  }
  for (std::size_t i = 0; i < material.crls.size(); ++i) {
    X509_CRL* crl = material.crls[i].get();
    if (crl != nullptr && !names_an_issuer(crl, chain)) {
      ignored.push_back(where("crls", i) + ": issued by " +
                        x509_name_rfc2253(X509_CRL_get_issuer(crl)) +
                        ", no issuer of the signer's chain");
    }
  }
  for (std::size_t i = 0; i < material.ocsp.size(); ++i) {
    if (material.ocsp[i] && !used.ocsp[i]) {
      ignored.push_back(where("ocsp", i) + ": about no certificate of the signer's chain");
    }
  }
}

// The earliest notAfter of the chain and nextUpdate of the deciding data.
std::string earliest_validity(STACK_OF(X509) * chain,
                              const std::vector<CertificateRevocation>& judged,
                              const std::vector<std::optional<long long>>& next_updates) {
  std::optional<long long> earliest;
  std::string text;
  const auto consider = [&](std::optional<long long> epoch, const std::optional<std::string>& at) {
    if (epoch && at && (!earliest || *epoch < *earliest)) {
      earliest = epoch;
      text = *at;
    }
  };
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    const ASN1_TIME* not_after = X509_get0_notAfter(sk_X509_value(chain, i));
    consider(asn1_time_epoch_seconds(not_after), asn1_time_utc_text(not_after));
  }
  for (std::size_t i = 0; i < judged.size(); ++i) consider(next_updates[i], judged[i].next_update);
  return text;
}

RevocationStatus overall_verdict(const std::vector<CertificateRevocation>& judged) {
  const auto any = [&](RevocationStatus status) {
    return std::any_of(judged.begin(), judged.end(),
                       [&](const CertificateRevocation& one) { return one.status == status; });
  };
  if (any(RevocationStatus::kRevoked)) return RevocationStatus::kRevoked;
  if (any(RevocationStatus::kUnknown)) return RevocationStatus::kUnknown;
  return RevocationStatus::kGood;
}

Result<JudgementClock, RevocationError> judgement_clock(TS_TST_INFO* tst_info,
                                                        const RevocationTimes& times) {
  const ASN1_GENERALIZEDTIME* gen_time = TS_TST_INFO_get_time(tst_info);
  const auto seconds = asn1_time_epoch_seconds(gen_time);
  const auto exact = generalized_time_exact_text(gen_time);
  if (!seconds || !exact) {
    return fail(RevocationError{RevocationFault::kMalformedToken,
                                "the token's genTime is not a valid GeneralizedTime"});
  }
  JudgementClock clock;
  clock.gen_time = *seconds;
  // A genTime with a fraction of a second lies after its whole second.
  clock.data_not_before = *seconds + (exact->find('.') == std::string::npos ? 0 : 1);
  clock.evaluation = times.evaluation_seconds;
  return clock;
}

}  // namespace

std::string_view revocation_status_text(RevocationStatus status) {
  switch (status) {
    case RevocationStatus::kGood:
      return "good";
    case RevocationStatus::kRevoked:
      return "revoked";
    case RevocationStatus::kUnknown:
      break;
  }
  return "unknown";
}

std::string crl_reason_name(int reason) {
  static constexpr std::array<const char*, 11> kNames = {
      "unspecified",   "keyCompromise",        "cACompromise",    "affiliationChanged",
      "superseded",    "cessationOfOperation", "certificateHold", nullptr,
      "removeFromCRL", "privilegeWithdrawn",   "aACompromise"};
  if (reason >= 0 && static_cast<std::size_t>(reason) < kNames.size() &&
      kNames[static_cast<std::size_t>(reason)] != nullptr) {
    return kNames[static_cast<std::size_t>(reason)];
  }
  return "reason " + std::to_string(reason);
}

Result<RevocationJudgement, RevocationError> judge_revocation(ByteView token,
                                                              const ValidationMaterial& material,
                                                              const TrustRoots& trust_roots,
                                                              const RevocationTimes& times) {
  ERR_clear_error();
  auto decoded_token = decode_token(token);
  if (!decoded_token) {
    return fail(RevocationError{RevocationFault::kMalformedToken, decoded_token.error().detail});
  }
  PKCS7* content_info = decoded_token->content_info.get();
  const auto clock = judgement_clock(decoded_token->tst_info.get(), times);
  if (!clock) return fail(clock.error());

  RevocationJudgement judgement;
  judgement.gen_time = epoch_text(clock->gen_time);
  const DecodedMaterial decoded = decode_material(material, judgement.ignored);
  // The material's certificates, then the token's, as untrusted intermediates.
  const X509BorrowingStackPtr known(sk_X509_new_null());
  if (!known) throw_libcrypto_failure("a certificate stack");
  for (const X509Ptr& certificate : decoded.certificates) {
    if (certificate && sk_X509_push(known.get(), certificate.get()) <= 0) {
      throw_libcrypto_failure("a certificate stack");
    }
  }
  auto signer = find_signer(content_info, known.get());
  if (!signer) return fail(signer.error());
  if (!signer_signed_token(content_info, *signer)) {
    return fail(RevocationError{RevocationFault::kSignerMismatch,
                                "the signer certificate's key does not verify the token"});
  }
  push_borrowed(known.get(), content_info->d.sign->cert);
  const long long chain_time = times.chain_check_time == ChainCheckTime::kGenTime
                                   ? clock->gen_time
                                   : times.evaluation_seconds;
  auto store = trust_store(trust_roots, chain_time);
  if (!store) return fail(store.error());
  auto chain = verified_chain(store->get(), *signer, known.get(), chain_time);
  if (!chain) return fail(chain.error());
  STACK_OF(X509)* chain_stack = chain->get();
  // OCSP responders are looked up among all of these.
  push_borrowed(known.get(), chain_stack);

  MaterialUse used{std::vector<bool>(decoded.ocsp.size())};
  std::vector<std::optional<long long>> next_updates;
  for (int i = 0; i + 1 < sk_X509_num(chain_stack); ++i) {
    const DataScope scope{sk_X509_value(chain_stack, i), sk_X509_value(chain_stack, i + 1),
                          known.get(), store->get(), *clock};
    next_updates.emplace_back();
    judgement.certificates.push_back(judge_certificate(decoded, scope, used, next_updates.back()));
  }
  note_unused(decoded, chain_stack, used, judgement.ignored);
  judgement.verdict = overall_verdict(judgement.certificates);
  judgement.valid_until = earliest_validity(chain_stack, judgement.certificates, next_updates);
  return judgement;
}

}  // namespace qeb
