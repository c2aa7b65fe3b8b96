/*
 * Turns DER tokens and requests into plain fields, and checks a token's signature through
 * libcrypto. decode_token opens the CMS layer and then the TSTInfo inside it; read_token_fields
 * works on that pair, while read_request_fields decodes a request in one step.
 * verify_token_signature decodes the token itself and gives libcrypto a context holding the roots,
 * the digest and the extra certificates. These functions share libcrypto's per-thread error queue,
 * so they clear or drain it around their work to keep one call's errors out of another's message.
 */
#include "tsa/token_fields.hpp"

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/asn1_text.hpp"
#include "base/openssl_handles.hpp"

namespace qeb {
namespace {

Failure<TokenReadError> token_fault(TokenFault fault, std::string detail) {
  // The failed decoder may have queued errors; the caller gets only the fixed detail, so they are
  // dropped here.
  ERR_clear_error();
  return fail(TokenReadError{fault, std::move(detail)});
}

// The hashedMessage of a SHA-256 MessageImprint; nothing for any other algorithm or length.
std::optional<Sha256Digest> sha256_imprint(TS_MSG_IMPRINT* imprint) {
  if (imprint == nullptr) return std::nullopt;
  const X509_ALGOR* algorithm = TS_MSG_IMPRINT_get_algo(imprint);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  const ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(imprint);
  // The length test must come before the copy below, which reads 32 bytes whatever the string
  // holds.
  if (oid == nullptr || OBJ_obj2nid(oid) != NID_sha256 || digest == nullptr ||
      ASN1_STRING_length(digest) != static_cast<int>(Sha256Digest{}.size())) {
    return std::nullopt;
  }
  Sha256Digest out{};
  std::copy_n(ASN1_STRING_get0_data(digest), out.size(), out.begin());
  return out;
}

// The messageImprint when it is SHA-256 over 32 bytes or SHA-512 over 64 bytes.
std::optional<MessageImprint> any_imprint(TS_MSG_IMPRINT* imprint) {
  if (imprint == nullptr) return std::nullopt;
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, TS_MSG_IMPRINT_get_algo(imprint));
  const ASN1_OCTET_STRING* digest = TS_MSG_IMPRINT_get_msg(imprint);
  // An OID libcrypto does not know becomes NID_undef, which maps to no algorithm and so to no
  // imprint.
  const auto algorithm = oid != nullptr ? imprint_algorithm_of_nid(OBJ_obj2nid(oid)) : std::nullopt;
  // The length is held to the algorithm the OID names: 64 bytes under the SHA-256 OID give
  // nothing, though 64 would do for SHA-512.
  if (!algorithm || digest == nullptr ||
      ASN1_STRING_length(digest) != static_cast<int>(imprint_length(*algorithm))) {
    return std::nullopt;
  }
  const unsigned char* data = ASN1_STRING_get0_data(digest);
  return MessageImprint{*algorithm, Bytes(data, data + imprint_length(*algorithm))};
}

// The signingTime attribute among the signed attributes of the token's single signer. Signed
// attributes are covered by the TSA's signature; unsigned ones are not and are never read.
std::optional<std::string> signed_signing_time(PKCS7* token) {
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(token);
  // With several signers there would be no single signing time to report, so the count must be
  // exactly one.
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) != 1) return std::nullopt;
  ASN1_TYPE* attribute =
      PKCS7_get_signed_attribute(sk_PKCS7_SIGNER_INFO_value(signers, 0), NID_pkcs9_signingTime);
  // The value is a union, so its type must be known to be a time before it is read as a string.
  if (attribute == nullptr ||
      (attribute->type != V_ASN1_UTCTIME && attribute->type != V_ASN1_GENERALIZEDTIME)) {
    return std::nullopt;
  }
  return asn1_time_utc_text(attribute->value.asn1_string);
}

}  // namespace

Result<DecodedToken, TokenReadError> decode_token(ByteView token) {
  const unsigned char* cursor = token.data();
  const auto length = static_cast<long>(token.size());
  Pkcs7Ptr content_info(d2i_PKCS7(nullptr, &cursor, length));
  if (!content_info) {
    return token_fault(TokenFault::kMalformed, "token is not a DER CMS ContentInfo");
  }
  // d2i_PKCS7 moves the cursor past the element it decoded. If that element takes 1000 bytes of a
  // 1003-byte input, the cursor stops 3 bytes short of the end and the detail counts those 3.
  if (cursor != token.data() + token.size()) {
    return token_fault(TokenFault::kMalformed,
                       std::to_string(token.data() + token.size() - cursor) +
                           " bytes follow the token's DER encoding");
  }
  // The type is tested first because d is a union: d.sign has meaning only for SignedData.
  if (!PKCS7_type_is_signed(content_info.get()) || content_info->d.sign == nullptr) {
    return token_fault(TokenFault::kMalformed, "token content type is not SignedData");
  }
  PKCS7* encapsulated = content_info->d.sign->contents;
  if (encapsulated == nullptr || OBJ_obj2nid(encapsulated->type) != NID_id_smime_ct_TSTInfo) {
    return token_fault(TokenFault::kMalformed, "token content type is not id-ct-TSTInfo");
  }
  // TSTInfo is not one of the PKCS#7 content types libcrypto has a structure for, so its content
  // is kept as a generic ASN1_TYPE in d.other.
  const ASN1_TYPE* wrapper = encapsulated->d.other;
  if (wrapper == nullptr || wrapper->type != V_ASN1_OCTET_STRING) {
    return token_fault(TokenFault::kMalformed, "token carries no encapsulated TSTInfo");
  }
  const ASN1_OCTET_STRING* econtent = wrapper->value.octet_string;
  const unsigned char* tst_cursor = ASN1_STRING_get0_data(econtent);
  const unsigned char* tst_end = tst_cursor + ASN1_STRING_length(econtent);
  TsTstInfoPtr tst_info(d2i_TS_TST_INFO(nullptr, &tst_cursor, tst_end - tst_cursor));
  // The same cursor rule holds for the inner layer: bytes left in the octet string after the
  // TSTInfo make the token malformed.
  if (!tst_info || tst_cursor != tst_end) {
    return token_fault(TokenFault::kMalformed, "token eContent is not one DER TSTInfo");
  }
  return DecodedToken{std::move(content_info), std::move(tst_info)};
}

Result<TokenFields, TokenReadError> read_token_fields(ByteView token) {
  auto decoded = decode_token(token);
  if (!decoded) return fail(decoded.error());
  TS_TST_INFO* tst_info = decoded->tst_info.get();
  TokenFields fields;
  const ASN1_GENERALIZEDTIME* gen_time = TS_TST_INFO_get_time(tst_info);
  // asn1_time_utc_text is also given UTCTime values by signed_signing_time, so the type is tested
  // here to hold genTime to GeneralizedTime.
  auto gen_time_text = gen_time != nullptr && gen_time->type == V_ASN1_GENERALIZEDTIME
                           ? asn1_time_utc_text(gen_time)
                           : std::nullopt;
  if (!gen_time_text) {
    return token_fault(TokenFault::kTimeUnreadable, "genTime is not a valid GeneralizedTime");
  }
  fields.gen_time = std::move(*gen_time_text);
  fields.imprint = sha256_imprint(TS_TST_INFO_get_msg_imprint(tst_info));
  // A SHA-256 token fills both imprint fields; a SHA-512 one fills only this one. Neither being
  // set is not an error here, and the caller decides what it needs.
  fields.message_imprint = any_imprint(TS_TST_INFO_get_msg_imprint(tst_info));
  fields.nonce = asn1_integer_decimal(TS_TST_INFO_get_nonce(tst_info));
  fields.signing_time = signed_signing_time(decoded->content_info.get());
  // The optional fields may have queued errors while being read, even though the result is a
  // success.
  ERR_clear_error();
  return fields;
}

Result<RequestFields> read_request_fields(ByteView request) {
  return read_request_fields(request, ImprintAlgorithm::kSha256);
}

Result<RequestFields> read_request_fields(ByteView request, ImprintAlgorithm algorithm) {
  const unsigned char* cursor = request.data();
  TsReqPtr decoded(d2i_TS_REQ(nullptr, &cursor, static_cast<long>(request.size())));
  // Both outcomes use fixed texts, so the queue is emptied before the result is looked at.
  ERR_clear_error();
  if (!decoded) return fail("request is not a DER TimeStampReq");
  if (cursor != request.data() + request.size()) {
    return fail(std::to_string(request.data() + request.size() - cursor) +
                " bytes follow the request's DER encoding");
  }
  const auto imprint = any_imprint(TS_REQ_get_msg_imprint(decoded.get()));
  // any_imprint has already matched the length to the algorithm, so comparing the algorithm is
  // enough.
  if (!imprint || imprint->algorithm != algorithm) {
    return fail(std::string("request ") +
                (algorithm == ImprintAlgorithm::kSha512 ? kImprintNotSha512 : kImprintNotSha256));
  }
  RequestFields fields;
  // fields.imprint has room for 32 bytes; copying a 64-byte SHA-512 digest would run past it, so
  // it stays zero and message_imprint alone carries that digest.
  if (algorithm == ImprintAlgorithm::kSha256) {
    std::copy(imprint->digest.begin(), imprint->digest.end(), fields.imprint.begin());
  }
  fields.nonce = asn1_integer_decimal(TS_REQ_get_nonce(decoded.get()));
  fields.message_imprint = *imprint;
  return fields;
}

Status verify_token_signature(ByteView token, ByteView digest, const TrustRoots& trust_roots,
                              const std::vector<Bytes>& untrusted) {
  // Errors left by earlier calls would otherwise be drained into this check's message.
  ERR_clear_error();
  const unsigned char* cursor = token.data();
  Pkcs7Ptr content_info(d2i_PKCS7(nullptr, &cursor, static_cast<long>(token.size())));
  if (!content_info) return fail("token: " + drain_openssl_errors());

  X509StorePtr store(X509_STORE_new());
  if (!store) return fail(drain_openssl_errors());
  // Every file must load: one that fails ends the check, even if another root would have sufficed.
  for (const std::filesystem::path& trust_root_pem : trust_roots.files) {
    if (X509_STORE_load_file(store.get(), trust_root_pem.c_str()) != 1) {
      return fail("cannot load trust certificate " + trust_root_pem.string() + ": " +
                  drain_openssl_errors());
    }
  }
  TsVerifyCtxPtr context(TS_VERIFY_CTX_new());
  // The buffer comes from OPENSSL_malloc because the context that takes it over releases it with
  // OPENSSL_free.
  OpenSslMemoryPtr<unsigned char> imprint(
      static_cast<unsigned char*>(OPENSSL_malloc(digest.size())));
  if (!context || !imprint) return fail(drain_openssl_errors());
  std::copy(digest.begin(), digest.end(), imprint.get());
  // The context owns the store and the imprint buffer from here on.
  TS_VERIFY_CTX_set_store(context.get(), store.release());
  TS_VERIFY_CTX_set_imprint(context.get(), imprint.release(), static_cast<long>(digest.size()));
  if (!untrusted.empty()) {
    X509OwningStackPtr intermediates(sk_X509_new_null());
    if (!intermediates) return fail(drain_openssl_errors());
    for (const Bytes& der : untrusted) {
      const unsigned char* next = der.data();
      X509Ptr certificate(d2i_X509(nullptr, &next, static_cast<long>(der.size())));
      // One certificate that does not decode fails the whole check instead of being passed over;
      // the owning stack then frees those already pushed.
      if (!certificate) return fail("untrusted certificate: " + drain_openssl_errors());
      // The push returns the new count, or 0 on failure. The handle is released only after
      // success, so a certificate the stack did not take is still freed.
      if (sk_X509_push(intermediates.get(), certificate.get()) <= 0) {
        return fail(drain_openssl_errors());
      }
      static_cast<void>(certificate.release());  // the stack owns it now
    }
    // The context owns the stack from here on.
    TS_VERIFY_CTX_set_certs(context.get(), intermediates.release());
  }
  // The checks of `openssl ts -verify -digest`: version, signer name, imprint, signature and chain.
  TS_VERIFY_CTX_set_flags(context.get(),
                          TS_VFY_VERSION | TS_VFY_SIGNER | TS_VFY_IMPRINT | TS_VFY_SIGNATURE);
  // Returns 1 only when the checks selected by the flags pass; otherwise the reason is in the
  // error queue.
  if (TS_RESP_verify_token(context.get(), content_info.get()) != 1) {
    return fail(drain_openssl_errors());
  }
  ERR_clear_error();
  return ok_status();
}

}  // namespace qeb
