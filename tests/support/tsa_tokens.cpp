/*
 * Makes RFC 3161 replies and tokens for tests, either by running the openssl command under a PKI
 * directory or in process with libcrypto's TS responder, whose clock a callback sets. Changes
 * outside the signed bytes go through decode, an edit of the PKCS7 structure and encode, while a
 * change to the TSTInfo itself needs token_with_tst_info, which signs anew. The two transports
 * hand the posted query to one of the reply makers and return its DER as an HTTPS reply with
 * status 200. Signers are passed around as paths, and their certificate and key are read again for
 * each signing.
 */
#include "support/tsa_tokens.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <ctime>
#include <stdexcept>

#include "base/openssl_handles.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qeb::testing {
namespace {

// The iterator pair copies the full length of the text, so zero bytes inside DER survive.
Bytes read_bytes(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  return Bytes(text.begin(), text.end());
}

// Query and reply pass through files in a scratch directory of this call's own. The reply is read
// into memory before returning, so the result does not depend on those files.
Bytes run_ts_reply(const std::filesystem::path& pki_dir, ByteView query, bool token_only) {
  TempDir scratch;
  write_file(scratch / "q.tsq", std::string(as_text(query)));
  // Under the PKI's lock, which every process that rewrites the PKI's files holds (here the
  // serial file that `openssl ts -reply` counts up): tests that share one PKI run in parallel.
  std::vector<std::string> argv = {"flock",
                                   (pki_dir / ".lock").string(),
                                   "openssl",
                                   "ts",
                                   "-reply",
                                   "-config",
                                   (pki_dir / "ts.cnf").string(),
                                   "-section",
                                   "tsa_config1",
                                   "-queryfile",
                                   (scratch / "q.tsq").string(),
                                   "-signer",
                                   (pki_dir / "tsa.pem").string(),
                                   "-inkey",
                                   (pki_dir / "tsa.key").string(),
                                   "-chain",
                                   (pki_dir / "tsa-extra-certs.pem").string(),
                                   "-out",
                                   (scratch / "r.der").string()};
  // With this option the output file holds the bare ContentInfo instead of the TimeStampResp
  // around it; nothing else in the run differs.
  if (token_only) argv.push_back("-token_out");
  const ProcessResult made = run_process(argv);
  if (made.exit_status != 0) throw std::runtime_error("openssl ts -reply: " + made.standard_error);
  return read_bytes(scratch / "r.der");
}

// d2i_PKCS7 moves the pointer it is given, hence the separate cursor. The type check is what lets
// callers use d.sign: d is a union, and that member is valid only for SignedData.
Pkcs7Ptr decode(ByteView token) {
  const unsigned char* cursor = token.data();
  Pkcs7Ptr decoded(d2i_PKCS7(nullptr, &cursor, static_cast<long>(token.size())));
  if (!decoded || !PKCS7_type_is_signed(decoded.get())) {
    throw std::runtime_error("not a SignedData token");
  }
  return decoded;
}

// Because der starts as null, i2d_PKCS7 allocates the buffer itself. It is copied and then
// released with OPENSSL_free, the counterpart of that allocation. The token stays the caller's.
Bytes encode(PKCS7* token) {
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(token, &der);
  if (length <= 0) throw std::runtime_error("cannot encode the token");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace

Bytes openssl_ts_reply(const std::filesystem::path& pki_dir, ByteView query) {
  return run_ts_reply(pki_dir, query, false);
}

Bytes openssl_ts_token(const std::filesystem::path& pki_dir, ByteView query) {
  return run_ts_reply(pki_dir, query, true);
}

// The added entry has 45 content bytes: 11 for the sha256 OID and 34 for the OCTET STRING (2 of
// header, 32 of digest). The signer's own attributes and signature are not touched.
Bytes with_digest_algorithm_imprint(ByteView token, const Sha256Digest& digest) {
  Pkcs7Ptr decoded = decode(token);
  X509_ALGOR* algorithm = X509_ALGOR_new();
  ASN1_OCTET_STRING* parameter = ASN1_OCTET_STRING_new();
  // The order of the chain is also the order of ownership: the digest goes into the parameter,
  // X509_ALGOR_set0 gives the parameter to the algorithm, and the push gives the algorithm to the
  // token. After that, freeing the token frees all of them, so there is no free here.
  if (algorithm == nullptr || parameter == nullptr ||
      ASN1_OCTET_STRING_set(parameter, digest.data(), static_cast<int>(digest.size())) != 1 ||
      X509_ALGOR_set0(algorithm, OBJ_nid2obj(NID_sha256), V_ASN1_OCTET_STRING, parameter) != 1 ||
      sk_X509_ALGOR_push(decoded->d.sign->md_algs, algorithm) <= 0) {
    throw std::runtime_error("cannot add the digest algorithm");
  }
  return encode(decoded.get());
}

// PKCS7_add_attribute writes to the unsigned attributes, where PKCS7_add_signed_attribute would
// write to the signed ones. The text is stored by ASN1_STRING_set, which does not check it as a
// date, so a malformed time goes into the token as given.
Bytes with_unsigned_signing_time(ByteView token, std::string_view generalized_time) {
  Pkcs7Ptr decoded = decode(token);
  // This is the first SignerInfo, borrowed from the token. It is null when the token has no
  // signer, which the check below catches.
  PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(decoded.get()), 0);
  ASN1_GENERALIZEDTIME* time = ASN1_GENERALIZEDTIME_new();
  if (signer == nullptr || time == nullptr ||
      ASN1_STRING_set(time, generalized_time.data(), static_cast<int>(generalized_time.size())) !=
          1 ||
      PKCS7_add_attribute(signer, NID_pkcs9_signingTime, V_ASN1_GENERALIZEDTIME, time) != 1) {
    throw std::runtime_error("cannot add the unsigned attribute");
  }
  return encode(decoded.get());
}

// The temporary handle lives until the end of the full expression, so encode reads a token that is
// still alive.
Bytes reencoded(ByteView token) { return encode(decode(token).get()); }

OpensslTsaTransport::OpensslTsaTransport(std::filesystem::path pki_dir,
                                         std::function<Bytes(const Bytes&, ByteView)> alter)
    : pki_dir_(std::move(pki_dir)), alter_(std::move(alter)) {}

HttpsOutcome OpensslTsaTransport::post(const std::string&, std::string_view, ByteView body) {
  // Counted before the reply is made, so a post that throws counts too. The URL and the content
  // type play no part in the answer.
  ++calls;
  HttpsOutcome outcome;
  outcome.kind = HttpsOutcome::Kind::kReply;
  outcome.status = 200;
  outcome.body = openssl_ts_reply(pki_dir_, body);
  // The query is passed along with the reply, so a change can depend on what was asked, such as
  // the nonce or the imprint.
  if (alter_) outcome.body = alter_(outcome.body, body);
  return outcome;
}

}  // namespace qeb::testing

namespace qeb::testing {

// Lets the openssl command print the token and turns its "Time stamp: " line into ISO form. A
// fraction of a second is dropped, not rounded: "Dec 14 11:24:49.5 2026 GMT" gives
// "2026-12-14T11:24:49Z".
std::string openssl_gen_time(ByteView token) {
  TempDir scratch;
  write_file(scratch / "t.der", std::string(as_text(token)));
  const ProcessResult shown = run_process({"openssl", "ts", "-reply", "-token_in", "-in",
                                           (scratch / "t.der").string(), "-text", "-token_out"});
  const std::string marker = "Time stamp: ";
  const std::size_t at = shown.standard_output.find(marker);
  if (shown.exit_status != 0 || at == std::string::npos) {
    throw std::runtime_error("openssl ts -text: " + shown.standard_error);
  }
  // "Dec 14 11:24:49 2026 GMT" or with a fraction: "Dec 14 11:24:49.5 2026 GMT".
  std::string line = shown.standard_output.substr(at + marker.size());
  // If no newline follows, find gives npos and the whole rest is kept.
  line = line.substr(0, line.find('\n'));
  std::tm fields{};
  // Two passes are needed because the year comes after the optional fraction, which strptime
  // cannot skip. In the example with ".5", this pass stops at ".5 2026 GMT", the loop moves on to
  // " 2026 GMT", and the second pass adds the year to the same fields. %b reads month names of the
  // current locale, so that must have the English ones.
  const char* rest = ::strptime(line.c_str(), "%b %d %H:%M:%S", &fields);
  if (rest == nullptr) throw std::runtime_error("unexpected time line: " + line);
  while (*rest != '\0' && *rest != ' ') ++rest;  // fraction of a second
  if (::strptime(rest, " %Y GMT", &fields) == nullptr) {
    throw std::runtime_error("unexpected time line: " + line);
  }
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
  return text;
}

}  // namespace qeb::testing

namespace qeb::testing {
namespace {

// The responder calls this for genTime. The data pointer is the one registered with
// TS_RESP_CTX_set_time_cb and must point to a live long. Zero microseconds leave genTime without a
// fraction, and the result 1 reports success.
int fixed_gen_time(TS_RESP_CTX*, void* data, long* seconds, long* microseconds) {
  *seconds = *static_cast<long*>(data);
  *microseconds = 0;
  return 1;
}

// The free function is part of the handle's type, so it must be a real function that takes one T*.
// Calls of another shape get a small wrapper, as free_certificates below.
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, OpenSslDeleter<T, Free>>;

// Frees the stack and each certificate in it, so a certificate pushed onto such a stack must hold
// a reference that the stack may give up.
void free_certificates(STACK_OF(X509) * certificates) { sk_X509_pop_free(certificates, X509_free); }

// Both handles are non-null in what load_signer returns.
struct SignerMaterial {
  Owned<X509, X509_free> certificate;
  Owned<EVP_PKEY, EVP_PKEY_free> key;
};

SignerMaterial load_signer(const TsaSigner& signer) {
  // BIO_new_mem_buf does not copy, it only points into the text. The strings from read_file are
  // temporaries that last until the end of the declaration below, by which time both PEM reads are
  // done.
  const auto pem = [](const std::string& text) {
    return Owned<BIO, BIO_free_all>(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  };
  // Only the first certificate in the file is read. The key must be stored without a passphrase:
  // with no callback given, libcrypto would ask for one at the terminal.
  SignerMaterial material{Owned<X509, X509_free>(PEM_read_bio_X509(
                              pem(read_file(signer.certificate)).get(), nullptr, nullptr, nullptr)),
                          Owned<EVP_PKEY, EVP_PKEY_free>(PEM_read_bio_PrivateKey(
                              pem(read_file(signer.key)).get(), nullptr, nullptr, nullptr))};
  if (!material.certificate || !material.key) throw std::runtime_error("cannot read the signer");
  return material;
}

// A reply that decodes but carries no token, as a refusal does, throws as well. The token belongs
// to the response, so it is encoded before the response is freed.
Bytes token_of_reply(const Bytes& reply) {
  const unsigned char* cursor = reply.data();
  Owned<TS_RESP, TS_RESP_free> response(
      d2i_TS_RESP(nullptr, &cursor, static_cast<long>(reply.size())));
  if (!response || TS_RESP_get_token(response.get()) == nullptr) {
    throw std::runtime_error("cannot decode the reply");
  }
  return encode(TS_RESP_get_token(response.get()));
}

}  // namespace

// Only puts paths together; a wrong name shows up when the signer is loaded.
TsaSigner pki_signer(const std::filesystem::path& pki_dir, const std::string& name) {
  return TsaSigner{pki_dir / (name + ".pem"), pki_dir / (name + ".key"),
                   pki_dir / "tsa-extra-certs.pem"};
}

TsaSigner intermediate_signer(const std::filesystem::path& pki_dir, const std::string& name,
                              TokenCertificates certificates) {
  std::filesystem::path extra;
  switch (certificates) {
    case TokenCertificates::kIntermediateAndRoot:
      extra = pki_dir / "tsa-intermediate-chain.pem";
      break;
    case TokenCertificates::kIntermediate:
      extra = pki_dir / "tsa-intermediate.pem";
      break;
    case TokenCertificates::kRoot:
      extra = pki_dir / "tsa-root.pem";
      break;
    // The path stays empty, which reply_with_gen_time takes as no extra certificates.
    case TokenCertificates::kNone:
      break;
  }
  return TsaSigner{pki_dir / (name + ".pem"), pki_dir / (name + ".key"), extra};
}

TsaSigner add_tsa_signer(const std::filesystem::path& pki_dir, const std::string& name,
                         long not_before, long not_after) {
  // Writes UTC with a four-digit year, the GeneralizedTime form: 0 gives "19700101000000Z" and
  // 86400 gives "19700102000000Z".
  const auto asn1_time = [](long seconds) {
    const std::time_t time = seconds;
    std::tm fields{};
    gmtime_r(&time, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &fields);
    return std::string(text);
  };
  const ProcessResult made = run_process(
      {"bash", std::string(QEB_TEST_SOURCE_DIR) + "/tests/tsa_server/make_pki.sh", pki_dir.string(),
       "--signer", name, asn1_time(not_before), asn1_time(not_after)});
  if (made.exit_status != 0) {
    throw std::runtime_error("make_pki.sh --signer failed: " + made.standard_error);
  }
  return pki_signer(pki_dir, name);
}

// Sets up a new responder for each call, so no state passes from one reply to the next. The
// signer's certificate must allow time stamping, or TS_RESP_CTX_set_signer_cert fails and the
// set-up throws.
Bytes reply_with_gen_time(const TsaSigner& signer, ByteView query, long gen_time_seconds,
                          int accuracy_seconds) {
  const SignerMaterial material = load_signer(signer);
  X509* certificate = material.certificate.get();
  EVP_PKEY* key = material.key.get();
  Owned<STACK_OF(X509), free_certificates> extra(sk_X509_new_null());
  if (!signer.extra_certificates.empty() && extra) {
    const std::string text = read_file(signer.extra_certificates);
    // The BIO points into text, which is declared first and therefore outlives it.
    Owned<BIO, BIO_free_all> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    while (X509* next = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // After a successful push the stack owns the certificate; after a failed one it is still
      // ours to free.
      if (sk_X509_push(extra.get(), next) <= 0) {
        X509_free(next);
        break;
      }
    }
    // The loop ends on a failed read, which leaves a "no start line" error in the thread's queue.
    // Left there, it could pass for the cause of a later failure.
    ERR_clear_error();  // the end of the PEM text
  }
  Owned<TS_RESP_CTX, TS_RESP_CTX_free> context(TS_RESP_CTX_new());
  // The 1 admits only the dotted form. The responder uses this policy for a query that names none,
  // and refuses a query that names a different one, since no further policy is added.
  Owned<ASN1_OBJECT, ASN1_OBJECT_free> policy(OBJ_txt2obj("1.2.3.4.1", 1));
  Owned<BIO, BIO_free_all> request(BIO_new_mem_buf(query.data(), static_cast<int>(query.size())));
  // The context takes its own references to the certificates and the key, so the handles here
  // still free theirs. The three digests added are the ones accepted for the query's imprint; a
  // query with another hash gets a refusal. The signer digest and the ESS certificate hash are
  // SHA-256 whatever the query uses.
  if (!extra || !context || !policy || !request ||
      TS_RESP_CTX_set_signer_cert(context.get(), certificate) != 1 ||
      TS_RESP_CTX_set_signer_key(context.get(), key) != 1 ||
      TS_RESP_CTX_set_certs(context.get(), extra.get()) != 1 ||
      TS_RESP_CTX_set_signer_digest(context.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_set_def_policy(context.get(), policy.get()) != 1 ||
      TS_RESP_CTX_add_md(context.get(), EVP_sha256()) != 1 ||
      TS_RESP_CTX_add_md(context.get(), EVP_sha384()) != 1 ||
      TS_RESP_CTX_add_md(context.get(), EVP_sha512()) != 1 ||
      TS_RESP_CTX_set_ess_cert_id_digest(context.get(), EVP_sha256()) != 1) {
    throw std::runtime_error("cannot set up the TSA responder: " + drain_openssl_errors());
  }
  // The callback gets the address of this function's own parameter. That holds because the
  // response is created before the function returns and the context ends with it.
  TS_RESP_CTX_set_time_cb(context.get(), fixed_gen_time, &gen_time_seconds);
  if (accuracy_seconds != 0 &&
      TS_RESP_CTX_set_accuracy(context.get(), accuracy_seconds, 0, 0) != 1) {
    throw std::runtime_error("cannot set the accuracy: " + drain_openssl_errors());
  }
  // For a query it refuses, the responder still returns a response, with a status but no token, so
  // a non-null response alone does not mean success.
  Owned<TS_RESP, TS_RESP_free> response(TS_RESP_create_response(context.get(), request.get()));
  if (!response || TS_RESP_get_token(response.get()) == nullptr) {
    throw std::runtime_error("the TSA responder granted no token");
  }
  unsigned char* der = nullptr;
  const int length = i2d_TS_RESP(response.get(), &der);
  if (length <= 0) throw std::runtime_error("cannot encode the reply");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

Bytes token_with_gen_time(const TsaSigner& signer, ByteView query, long gen_time_seconds,
                          int accuracy_seconds) {
  return token_of_reply(reply_with_gen_time(signer, query, gen_time_seconds, accuracy_seconds));
}

Bytes token_with_gen_time(const std::filesystem::path& pki_dir, ByteView query,
                          long gen_time_seconds) {
  return token_with_gen_time(pki_signer(pki_dir), query, gen_time_seconds);
}

// First makes an ordinary token, then takes its TSTInfo, certificates and ESS attribute over into
// a new SignedData and signs that. Editing the first token in place would not do, as its signature
// covers the old TSTInfo.
Bytes token_with_tst_info(const TsaSigner& signer, ByteView query, long gen_time_seconds,
                          const TstInfoChange& change) {
  const Pkcs7Ptr original = decode(token_with_gen_time(signer, query, gen_time_seconds));
  // This is a decoded copy, so the change leaves the original token as it was.
  Owned<TS_TST_INFO, TS_TST_INFO_free> tst_info(PKCS7_to_TS_TST_INFO(original.get()));
  if (!tst_info) throw std::runtime_error("no TSTInfo in the token");
  change(tst_info.get());
  const SignerMaterial material = load_signer(signer);
  // What ts_RESP_sign writes: SignedData version 3 over an id-smime-ct-TSTInfo OCTET STRING.
  Pkcs7Ptr token(PKCS7_new());
  // These two are raw pointers until the token takes them over, so each failure path up to that
  // point frees what is not yet handed on.
  PKCS7* content = PKCS7_new();
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  // The chain stops at its first failure, which keeps the later steps valid: d.sign exists only
  // once PKCS7_set_type has made it. That call sets version 1, so 3 must be written after it; CMS
  // asks for 3 when the content is not plain data.
  const bool built = token && content != nullptr && octets != nullptr &&
                     PKCS7_set_type(token.get(), NID_pkcs7_signed) == 1 &&
                     ASN1_INTEGER_set(token->d.sign->version, 3) == 1 &&
                     (content->d.other = ASN1_TYPE_new()) != nullptr;
  if (!built) {
    PKCS7_free(content);
    ASN1_OCTET_STRING_free(octets);
    throw std::runtime_error("cannot make the SignedData");
  }
  content->type = OBJ_nid2obj(NID_id_smime_ct_TSTInfo);
  // Hands the still empty octets to content, so from here freeing content frees them too.
  // PKCS7_dataFinal fills them with the DER written below.
  ASN1_TYPE_set(content->d.other, V_ASN1_OCTET_STRING, octets);
  if (PKCS7_set_content(token.get(), content) != 1) {
    PKCS7_free(content);
    throw std::runtime_error("cannot set the SignedData content");
  }
  // Null when the query did not ask for certificates; the new token then carries none either. Each
  // add takes a reference of its own, so the original keeps its certificates.
  STACK_OF(X509)* certificates = original->d.sign->cert;
  for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i) {
    if (PKCS7_add_certificate(token.get(), sk_X509_value(certificates, i)) != 1) {
      throw std::runtime_error("cannot add a certificate");
    }
  }
  // Also enters SHA-256 among the token's digest algorithms, from which PKCS7_dataInit builds its
  // hashing chain, so it must come before that call. The SignerInfo returned belongs to the token.
  PKCS7_SIGNER_INFO* signer_info = PKCS7_add_signature(token.get(), material.certificate.get(),
                                                       material.key.get(), EVP_sha256());
  // The attribute names the signer's certificate by its hash. It can be taken over because the
  // same signer made the original token.
  const ASN1_TYPE* signing_certificate = PKCS7_get_signed_attribute(
      sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(original.get()), 0),
      NID_id_smime_aa_signingCertificateV2);
  // The type is checked before value.sequence is read, since value is a union. The content type
  // attribute has to equal the type set on the content above.
  if (signer_info == nullptr || signing_certificate == nullptr ||
      signing_certificate->type != V_ASN1_SEQUENCE ||
      PKCS7_add_signed_attribute(signer_info, NID_pkcs9_contentType, V_ASN1_OBJECT,
                                 OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) != 1) {
    throw std::runtime_error("cannot make the SignerInfo");
  }
  // The original token still owns its value, so the new one needs a copy; otherwise both would
  // free it.
  ASN1_STRING* certificate_id = ASN1_STRING_dup(signing_certificate->value.sequence);
  if (certificate_id == nullptr ||
      PKCS7_add_signed_attribute(signer_info, NID_id_smime_aa_signingCertificateV2, V_ASN1_SEQUENCE,
                                 certificate_id) != 1) {
    ASN1_STRING_free(certificate_id);
    throw std::runtime_error("cannot add the signing certificate");
  }
  // The signed attributes must all be in place by now. The DER is hashed as it is written through
  // this chain; PKCS7_dataFinal then stores it as the content, adds the message digest and the
  // current signing time to the attributes, and signs them.
  Owned<BIO, BIO_free_all> data(PKCS7_dataInit(token.get(), nullptr));
  if (!data || i2d_TS_TST_INFO_bio(data.get(), tst_info.get()) != 1 ||
      PKCS7_dataFinal(token.get(), data.get()) != 1) {
    throw std::runtime_error("cannot sign the TSTInfo: " + drain_openssl_errors());
  }
  return encode(token.get());
}

namespace {

// The value uses the syntax of an openssl configuration file, with "critical," as a prefix. The
// context supplies the two certificates from which key identifiers are worked out. X509_add_ext
// stores a copy, so the handle frees its own extension, and -1 appends it.
void add_extension(X509* certificate, X509* issuer, const char* name, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  Owned<X509_EXTENSION, X509_EXTENSION_free> extension(
      X509V3_EXT_conf(nullptr, &context, name, value));
  if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1) {
    throw std::runtime_error(std::string("cannot add the extension ") + name);
  }
}

// Takes a four-digit year but stores what RFC 5280 asks for: years through 2049 become UTCTime, so
// "20491231235959Z" is kept as "491231235959Z".
void set_time(ASN1_TIME* field, const char* generalized_time) {
  if (ASN1_TIME_set_string_X509(field, generalized_time) != 1) {
    throw std::runtime_error("cannot set a validity date");
  }
}

// The names in the stack are freed with it, so one that has been pushed must not be freed
// separately.
void free_general_names(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }

}  // namespace

TsaSigner tsa_signer_with_names(const std::filesystem::path& pki_dir,
                                const std::filesystem::path& directory,
                                const std::string& file_stem,
                                const std::vector<std::pair<std::string, std::string>>& subject,
                                const GENERAL_NAME* alt_name) {
  const SignerMaterial root =
      load_signer(TsaSigner{pki_dir / "tsa-root.pem", pki_dir / "tsa-root.key", {}});
  const TsaSigner tsa = pki_signer(pki_dir);
  // Only the key of this signer is used. The new certificate certifies the same public key, which
  // is why the result can point to the existing key file.
  const SignerMaterial key = load_signer(tsa);
  Owned<X509, X509_free> certificate(X509_new());
  Owned<X509_NAME, X509_NAME_free> name(X509_NAME_new());
  if (!certificate || !name || X509_set_version(certificate.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 0x5A17) != 1) {
    throw std::runtime_error("cannot make the certificate");
  }
  // Position -1 with set 0 appends each pair as a relative name of its own, so the order is kept
  // and a field may occur twice.
  for (const auto& [field, bytes] : subject) {
    // A type without MBSTRING_FLAG: the bytes are stored as they are.
    if (X509_NAME_add_entry_by_txt(name.get(), field.c_str(), V_ASN1_UTF8STRING,
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()), -1, 0) != 1) {
      throw std::runtime_error("cannot add " + field + " to the subject");
    }
  }
  set_time(X509_getm_notBefore(certificate.get()), "20200101000000Z");
  set_time(X509_getm_notAfter(certificate.get()), "20491231235959Z");
  if (X509_set_subject_name(certificate.get(), name.get()) != 1 ||
      X509_set_issuer_name(certificate.get(), X509_get_subject_name(root.certificate.get())) != 1 ||
      X509_set_pubkey(certificate.get(), key.key.get()) != 1) {
    throw std::runtime_error("cannot set the names or the key");
  }
  add_extension(certificate.get(), root.certificate.get(), "basicConstraints", "critical,CA:false");
  // RFC 3161 wants this usage critical and alone; libcrypto's responder checks the purpose before
  // it accepts the certificate as a signer.
  add_extension(certificate.get(), root.certificate.get(), "extendedKeyUsage",
                "critical,timeStamping");
  add_extension(certificate.get(), root.certificate.get(), "keyUsage",
                "critical,digitalSignature,nonRepudiation");
  // Hashes the certificate's public key, so X509_set_pubkey must have run before. The next
  // extension takes the identifier from the root instead.
  add_extension(certificate.get(), root.certificate.get(), "subjectKeyIdentifier", "hash");
  add_extension(certificate.get(), root.certificate.get(), "authorityKeyIdentifier", "keyid");
  if (alt_name != nullptr) {
    Owned<GENERAL_NAMES, free_general_names> names(sk_GENERAL_NAME_new_null());
    // The stack frees what it holds, so it gets a copy and alt_name stays the caller's.
    GENERAL_NAME* copy = GENERAL_NAME_dup(alt_name);
    if (!names || copy == nullptr || sk_GENERAL_NAME_push(names.get(), copy) <= 0) {
      GENERAL_NAME_free(copy);
      throw std::runtime_error("cannot make the subjectAltName: " + drain_openssl_errors());
    }
    if (X509_add1_ext_i2d(certificate.get(), NID_subject_alt_name, names.get(), 0,
                          X509V3_ADD_DEFAULT) != 1) {
      throw std::runtime_error("cannot add the subjectAltName");
    }
  }
  // Comes last because the signature covers the names, dates, key and extensions. X509_sign
  // returns the signature's length, hence the comparison with 0.
  if (X509_sign(certificate.get(), root.key.get(), EVP_sha256()) <= 0) {
    throw std::runtime_error("cannot sign the certificate: " + drain_openssl_errors());
  }
  const std::filesystem::path path = directory / (file_stem + ".pem");
  Owned<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), certificate.get()) != 1) {
    throw std::runtime_error("cannot write the certificate");
  }
  char* pem = nullptr;
  // The pointer leads into the BIO's own buffer, which has no terminating zero and must not be
  // freed here, so the string is made from pointer and length.
  const long length = BIO_get_mem_data(out.get(), &pem);
  write_file(path, std::string(pem, static_cast<std::size_t>(length)));
  return TsaSigner{path, tsa.key, tsa.extra_certificates};
}

// Decodes the request, sets the nonce and encodes it again, so a query without a nonce gains one.
// "-5" becomes the INTEGER 02 01 FB and "0" becomes 02 01 00.
Bytes with_request_nonce(ByteView query, const std::string& decimal) {
  const unsigned char* cursor = query.data();
  Owned<TS_REQ, TS_REQ_free> request(d2i_TS_REQ(nullptr, &cursor, static_cast<long>(query.size())));
  BIGNUM* number = nullptr;
  // BN_dec2bn allocates the number because the pointer starts as null, and returns 0 when there
  // are no digits to read.
  if (!request || BN_dec2bn(&number, decimal.c_str()) == 0) {
    throw std::runtime_error("cannot read the request or the nonce");
  }
  const BignumPtr owned(number);
  Owned<ASN1_INTEGER, ASN1_INTEGER_free> nonce(BN_to_ASN1_INTEGER(owned.get(), nullptr));
  if (!nonce || TS_REQ_set_nonce(request.get(), nonce.get()) != 1) {
    throw std::runtime_error("cannot set the nonce");
  }
  unsigned char* der = nullptr;
  const int length = i2d_TS_REQ(request.get(), &der);
  if (length <= 0) throw std::runtime_error("cannot encode the request");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

StillClockTsaTransport::StillClockTsaTransport(TsaSigner signer, long gen_time_seconds)
    : signer_(std::move(signer)), gen_time_seconds_(gen_time_seconds) {}

HttpsOutcome StillClockTsaTransport::post(const std::string&, std::string_view, ByteView body) {
  // Counts posts, not signings: the retries below add nothing.
  ++calls;
  // The longest DER form of an ECDSA P-256 signature: both INTEGERs of 33 bytes.
  constexpr int kLongestSignature = 72;
  // An INTEGER takes 33 bytes when its top bit is set, about half the time, so roughly one signing
  // in four has both that long and 200 misses in a row are practically impossible (about 1 in
  // 10^25). The signer's key must be P-256. A query that the responder refuses throws at once,
  // without a retry.
  for (int attempt = 0; attempt < 200; ++attempt) {
    HttpsOutcome outcome;
    outcome.kind = HttpsOutcome::Kind::kReply;
    outcome.status = 200;
    outcome.body = reply_with_gen_time(signer_, body, gen_time_seconds_);
    const Bytes token = token_of_reply(outcome.body);
    const Pkcs7Ptr decoded = decode(token);
    const PKCS7_SIGNER_INFO* info =
        sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(decoded.get()), 0);
    if (info == nullptr || info->enc_digest == nullptr) throw std::runtime_error("no signature");
    // Drops the whole reply and signs again; only the token of the reply that is returned gets
    // recorded.
    if (ASN1_STRING_length(info->enc_digest) != kLongestSignature) continue;
    tokens.push_back(token);
    return outcome;
  }
  throw std::runtime_error("no signature of the longest form in 200 signings");
}

}  // namespace qeb::testing
