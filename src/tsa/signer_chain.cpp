/*
 * Collects what is wrong with the certificate chain of a token's signer at a chosen moment,
 * instead of stopping at the first problem. check_signer_chain decodes the token, picks its one
 * signer, gathers candidate intermediates and trust anchors, then runs X509_verify_cert with
 * record_error as its callback. The callback and the caller share one vector, the errors of the
 * SignerChainCheck, and that vector decides whether the chain holds. Only a chain that holds gets
 * an expiry date, taken from the chain libcrypto built.
 */
#include "tsa/signer_chain.hpp"

#include <openssl/err.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

#include "base/asn1_text.hpp"
#include "base/openssl_handles.hpp"
#include "tsa/token_fields.hpp"

namespace qeb {
namespace {

// Records each error the chain check meets and lets it go on, so that the whole list is known.
int record_error(int passed, X509_STORE_CTX* context) {
  if (passed == 0) {
    auto* errors = static_cast<std::vector<int>*>(X509_STORE_CTX_get_app_data(context));
    errors->push_back(X509_STORE_CTX_get_error(context));
  }
  // Returning 1 makes X509_verify_cert go on as if the certificate had passed, so it can report
  // success for a chain with errors; only the list tells the two apart.
  return 1;
}

std::optional<std::string> earliest_expiry(STACK_OF(X509) * chain) {
  std::optional<std::string> earliest;
  long long earliest_epoch = 0;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    const ASN1_TIME* not_after = X509_get0_notAfter(sk_X509_value(chain, i));
    const auto epoch = asn1_time_epoch_seconds(not_after);
    const auto text = asn1_time_utc_text(not_after);
    // Dates are compared as seconds but kept as text, so a certificate counts only if both
    // conversions work. Expiries at 300, 100 and 200 seconds give the text of the second.
    if (epoch && text && (!earliest || *epoch < earliest_epoch)) {
      earliest = text;
      earliest_epoch = *epoch;
    }
  }
  return earliest;
}

}  // namespace

bool SignerChainCheck::only_expired() const {
  // std::all_of is true for an empty list, so without the first test a chain that holds would
  // count as expired. Two expiry errors give true; one expiry error and one of another kind give
  // false.
  return !errors.empty() && std::all_of(errors.begin(), errors.end(), [](int error) {
    return error == X509_V_ERR_CERT_HAS_EXPIRED;
  });
}

Result<SignerChainCheck> check_signer_chain(ByteView token, const TrustRoots& trust_roots,
                                            long long at_seconds,
                                            const std::vector<Bytes>& untrusted) {
  ERR_clear_error();
  auto decoded = decode_token(token);
  if (!decoded) return fail(decoded.error().detail);
  PKCS7* content_info = decoded->content_info.get();
  STACK_OF(PKCS7_SIGNER_INFO)* signer_infos = PKCS7_get_signer_info(content_info);
  if (signer_infos == nullptr || sk_PKCS7_SIGNER_INFO_num(signer_infos) != 1) {
    return fail("the token does not have exactly one signer");
  }
  // The signer's certificate among those the token carries, by the issuer and serial number its
  // SignerInfo names, as TS_RESP_verify_signature finds it.
  const X509BorrowingStackPtr signers(PKCS7_get0_signers(content_info, nullptr, 0));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    ERR_clear_error();
    return fail("the token does not carry its signer's certificate");
  }
  X509* signer = sk_X509_value(signers.get(), 0);
  // The candidates for the chain's intermediates: the token's certificates, then `untrusted`.
  const X509BorrowingStackPtr carried(sk_X509_new_null());
  std::vector<X509Ptr> given;
  if (!carried) throw_libcrypto_failure("a certificate stack");
  // Reading d.sign is valid here because decode_token accepts nothing but SignedData.
  STACK_OF(X509)* token_certificates = content_info->d.sign->cert;
  for (int i = 0; i < sk_X509_num(token_certificates); ++i) {
    if (sk_X509_push(carried.get(), sk_X509_value(token_certificates, i)) <= 0) {
      throw_libcrypto_failure("a certificate stack");
    }
  }
  for (const Bytes& der : untrusted) {
    const unsigned char* cursor = der.data();
    X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    // An entry that does not decode is skipped, as it is only a candidate; verify_token_signature
    // fails on one instead.
    if (!certificate) continue;
    if (sk_X509_push(carried.get(), certificate.get()) <= 0) {
      throw_libcrypto_failure("a certificate stack");
    }
    // The stack holds a bare pointer, so `given` must keep the certificate alive until the check
    // is over.
    given.push_back(std::move(certificate));
  }

  const X509StorePtr store(X509_STORE_new());
  if (!store) throw_libcrypto_failure("a certificate store");
  for (const std::filesystem::path& file : trust_roots.files) {
    if (X509_STORE_load_file(store.get(), file.c_str()) != 1) {
      return fail("cannot load trust certificate " + file.string() + ": " + drain_openssl_errors());
    }
  }
  const X509StoreCtxPtr context(X509_STORE_CTX_new());
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), signer, carried.get()) != 1) {
    throw_libcrypto_failure("a certificate chain check");
  }
  // X509_STORE_CTX_init sets the context up afresh, so the purpose, the time, the error list and
  // the callback must all be set after it and before X509_verify_cert.
  X509_STORE_CTX_set_purpose(context.get(), X509_PURPOSE_TIMESTAMP_SIGN);
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(context.get()),
                             static_cast<time_t>(at_seconds));
  SignerChainCheck check;
  X509_STORE_CTX_set_app_data(context.get(), &check.errors);
  X509_STORE_CTX_set_verify_cb(context.get(), record_error);
  const int verified = X509_verify_cert(context.get());
  if (verified <= 0 && check.errors.empty()) {
    // A failure the callback never saw: libcrypto's own, not the chain's.
    const int error = X509_STORE_CTX_get_error(context.get());
    if (error == X509_V_OK || error == X509_V_ERR_OUT_OF_MEM) {
      throw_libcrypto_failure("a certificate chain check");
    }
    check.errors.push_back(error);
  }
  ERR_clear_error();
  if (check.holds())
    check.earliest_expiry = earliest_expiry(X509_STORE_CTX_get0_chain(context.get()));
  return check;
}

}  // namespace qeb
