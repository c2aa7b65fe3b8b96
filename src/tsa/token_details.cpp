#include "tsa/token_details.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/asn1_text.hpp"
#include "base/openssl_handles.hpp"

namespace qeb {
namespace {

using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

// What was written to a memory BIO, as text.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// As `openssl ts -reply -text` prints the TSA name: a directory name in the one-line form
// ("DirName:/O=.../CN=..."), any other kind as GENERAL_NAME_print writes it. X509_NAME_oneline
// refuses to write more than 1 MiB, which a name below libcrypto's 1 MiB limit of DER reaches when
// its bytes need escapes ("\x1B" for each); such a name is written as GENERAL_NAME_print writes a
// directory name ("DirName:O = ..., CN = ..."), which has no limit.
std::optional<std::string> general_name_text(GENERAL_NAME* name) {
  if (name == nullptr) return std::nullopt;
  if (name->type == GEN_DIRNAME) {
    const OpenSslMemoryPtr<char> line(X509_NAME_oneline(name->d.directoryName, nullptr, 0));
    if (line) return std::string("DirName:") + line.get();
    ERR_clear_error();
  }
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || GENERAL_NAME_print(bio.get(), name) <= 0) {
    throw_libcrypto_failure("printing the TSA name");
  }
  return bio_text(bio.get());
}

std::uint64_t small_integer(const ASN1_INTEGER* integer) {
  std::uint64_t value = 0;
  if (integer != nullptr && ASN1_INTEGER_get_uint64(&value, integer) != 1) {
    ERR_clear_error();
    return 0;
  }
  return value;
}

std::optional<TokenAccuracy> accuracy(TS_TST_INFO* tst_info) {
  const TS_ACCURACY* accuracy = TS_TST_INFO_get_accuracy(tst_info);
  if (accuracy == nullptr) return std::nullopt;
  return TokenAccuracy{small_integer(TS_ACCURACY_get_seconds(accuracy)),
                       small_integer(TS_ACCURACY_get_millis(accuracy)),
                       small_integer(TS_ACCURACY_get_micros(accuracy))};
}

std::string hash_algorithm(TS_TST_INFO* tst_info) {
  const X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(TS_TST_INFO_get_msg_imprint(tst_info));
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  const int nid = OBJ_obj2nid(oid);
  return nid != NID_undef ? std::string(OBJ_nid2ln(nid)) : asn1_object_dotted(oid);
}

// The signer's certificate among those the token carries, found by the issuer and serial number
// its SignerInfo names.
std::optional<TokenSigner> signer(PKCS7* content_info) {
  const X509BorrowingStackPtr signers(PKCS7_get0_signers(content_info, nullptr, 0));
  ERR_clear_error();
  if (!signers) return std::nullopt;
  std::optional<TokenSigner> found;
  if (sk_X509_num(signers.get()) == 1) {
    const X509* certificate = sk_X509_value(signers.get(), 0);
    const auto not_before = asn1_time_utc_text(X509_get0_notBefore(certificate));
    const auto not_after = asn1_time_utc_text(X509_get0_notAfter(certificate));
    const auto not_after_epoch = asn1_time_epoch_seconds(X509_get0_notAfter(certificate));
    if (not_before && not_after && not_after_epoch) {
      found = TokenSigner{x509_name_rfc2253(X509_get_subject_name(certificate)),
                          x509_name_rfc2253(X509_get_issuer_name(certificate)), *not_before,
                          *not_after, *not_after_epoch};
    }
  }
  return found;
}

void earliest_expiry(PKCS7* content_info, TokenDetails& details) {
  STACK_OF(X509)* certificates = content_info->d.sign->cert;
  for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i) {
    const ASN1_TIME* not_after = X509_get0_notAfter(sk_X509_value(certificates, i));
    const auto epoch = asn1_time_epoch_seconds(not_after);
    if (epoch && (!details.earliest_expiry || *epoch < details.earliest_expiry_epoch)) {
      details.earliest_expiry = asn1_time_utc_text(not_after);
      details.earliest_expiry_epoch = *epoch;
    }
  }
}

}  // namespace

Result<TokenDetails, TokenReadError> read_token_details(ByteView token) {
  auto decoded = decode_token(token);
  if (!decoded) return fail(decoded.error());
  TS_TST_INFO* tst_info = decoded->tst_info.get();
  TokenDetails details;
  const ASN1_GENERALIZEDTIME* gen_time = TS_TST_INFO_get_time(tst_info);
  auto exact = generalized_time_exact_text(gen_time);
  const auto epoch = asn1_time_epoch_seconds(gen_time);
  if (!exact || !epoch) {
    return fail(
        TokenReadError{TokenFault::kTimeUnreadable, "genTime is not a valid GeneralizedTime"});
  }
  details.gen_time = std::move(*exact);
  details.gen_time_epoch = *epoch;
  details.serial_number = asn1_integer_decimal(TS_TST_INFO_get_serial(tst_info)).value_or("");
  details.policy = asn1_object_dotted(TS_TST_INFO_get_policy_id(tst_info));
  details.nonce = asn1_integer_decimal(TS_TST_INFO_get_nonce(tst_info));
  details.accuracy = accuracy(tst_info);
  details.ordering = TS_TST_INFO_get_ordering(tst_info) != 0;
  details.tsa_name = general_name_text(TS_TST_INFO_get_tsa(tst_info));
  details.hash_algorithm = hash_algorithm(tst_info);
  details.signer = signer(decoded->content_info.get());
  earliest_expiry(decoded->content_info.get(), details);
  return details;
}

}  // namespace qeb
