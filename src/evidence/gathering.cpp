/*
 * Collects the certificates and the OCSP or CRL data for the signer's chain of a time-stamp token.
 * gather_validation_material decodes the token, finds the signer, walks issuer by issuer to a
 * trust anchor, has judge_revocation test that chain, then looks for data on each certificate
 * below the anchor. A GatheringRun carries the inputs, the judging times and the growing result
 * through these steps. Gaps end up in `missing` and rejected user input in `refused`, while an
 * undecodable token or an unloadable trust file is returned as an error. fetch_token_issuers
 * reuses the signer search and the issuer download without trust anchors.
 */
#include "evidence/gathering.hpp"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/asn1_text.hpp"
#include "base/clock.hpp"
#include "base/openssl_handles.hpp"
#include "evidence/revocation.hpp"
#include "tsa/exchange_outcome.hpp"
#include "tsa/token_fields.hpp"

namespace qeb {
namespace {

constexpr const char* kOcspRequestType = "application/ocsp-request";
// A chain longer than this is not followed further (the signer, intermediates, the anchor).
constexpr std::size_t kMaxChainLength = 8;
// URLs longer than this are not fetched.
constexpr std::size_t kMaxUrlLength = 2048;

enum class DataKind { kOcsp, kCrl };

const char* kind_text(DataKind kind) { return kind == DataKind::kOcsp ? "OCSP" : "CRL"; }

// Takes a reference of its own on a borrowed certificate, so the result stays valid after the
// stack or token it came from is freed. The object is shared, not copied.
X509Ptr up_ref(X509* certificate) {
  if (X509_up_ref(certificate) != 1) throw_libcrypto_failure("a certificate reference");
  return X509Ptr(certificate);
}

// Given a null pointer, i2d_X509 allocates the buffer itself, and it must be released with
// OpenSSL's allocator. `owned` takes it over before the copy into Bytes, which may throw.
Bytes certificate_der(X509* certificate) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(certificate, &der);
  if (length <= 0) throw_libcrypto_failure("encoding a certificate");
  const OpenSslMemoryPtr<unsigned char> owned(der);
  return Bytes(der, der + length);
}

std::string subject_of(X509* certificate) {
  return x509_name_rfc2253(X509_get_subject_name(certificate));
}

// Whether `url` is one this program fetches: http or https, printable, not too long.
bool is_fetchable_url(const std::string& url) {
  if (url.size() > kMaxUrlLength) return false;
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return false;
    }
  }
  std::string scheme = url.substr(0, url.find(':'));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return (scheme == "http" || scheme == "https") && url.find("://") == scheme.size();
}

// The string is built from its stored length, because an ASN.1 string may hold zero bytes and need
// not end at the first one.
std::optional<std::string> uri_of(const GENERAL_NAME* name) {
  if (name == nullptr || name->type != GEN_URI) return std::nullopt;
  const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                     static_cast<std::size_t>(ASN1_STRING_length(uri)));
}

// The URIs of the certificate's authority information access extension (RFC 5280 section
// 4.2.2.1) for `method` (NID_ad_OCSP, NID_ad_ca_issuers), in order.
std::vector<std::string> access_urls(X509* certificate, int method) {
  std::vector<std::string> urls;
  const AuthorityInfoAccessPtr access(static_cast<AUTHORITY_INFO_ACCESS*>(
      X509_get_ext_d2i(certificate, NID_info_access, nullptr, nullptr)));
  // A null result covers both an absent extension and one that does not parse, and both count as
  // no URLs. A failed allocation is told apart, since it says nothing about the certificate. The
  // error queue is cleared so that a later drain_openssl_errors does not report leftovers from
  // here.
  if (!access) {
    if (is_allocation_failure()) throw_libcrypto_failure("reading authority information access");
    ERR_clear_error();
    return urls;
  }
  for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
    const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access.get(), i);
    if (OBJ_obj2nid(description->method) != method) continue;
    if (auto uri = uri_of(description->location)) urls.push_back(std::move(*uri));
  }
  return urls;
}

// The full-name URIs of the certificate's CRL distribution points (RFC 5280 section 4.2.1.13).
std::vector<std::string> crl_urls(X509* certificate) {
  std::vector<std::string> urls;
  const CrlDistPointsPtr points(static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr)));
  if (!points) {
    if (is_allocation_failure()) throw_libcrypto_failure("reading CRL distribution points");
    ERR_clear_error();
    return urls;
  }
  for (int i = 0; i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    // A point limited to some reasons, or with a CRL issuer of its own, does not lead to the
    // complete CRL of the certificate's issuer.
    if (point->distpoint == nullptr || point->distpoint->type != 0 || point->reasons != nullptr ||
        point->CRLissuer != nullptr) {
      continue;
    }
    // Only type 0, the full name, gets this far, so `fullname` is the valid member of the union.
    // The other type holds a name relative to the CRL issuer, which has no URI.
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      if (auto uri = uri_of(sk_GENERAL_NAME_value(names, j))) urls.push_back(std::move(*uri));
    }
  }
  return urls;
}

// One fetch through the transport: the status-200 body, or why there is none (one line).
class Fetcher {
 public:
  Fetcher(HttpsTransport& transport, long timeout_seconds)
      : transport_(transport), timeout_seconds_(timeout_seconds) {}

  Result<Bytes> get(const std::string& url) { return fetch(url, HttpMethod::kGet, {}, {}); }
  Result<Bytes> post(const std::string& url, const char* content_type, Bytes body) {
    return fetch(url, HttpMethod::kPost, content_type, std::move(body));
  }

 private:
  Result<Bytes> fetch(const std::string& url, HttpMethod method, std::string content_type,
                      Bytes body) {
    if (!is_fetchable_url(url)) return fail(std::string("not an http or https URL"));
    HttpLimits limits;
    // One limit serves all four phases, so the whole exchange, not only each phase, must fit in
    // it. With a timeout of 10 seconds every limit is 10000 ms, and the wait below allows 15000
    // ms.
    const long limit_ms = timeout_seconds_ * 1000;
    limits.connect_timeout_ms = limit_ms;
    limits.stall_timeout_ms = limit_ms;
    limits.total_timeout_ms = limit_ms;
    limits.exchange_bound_ms = limit_ms;
    const ExchangeId id = transport_.start(
        ExchangeRequest{url, std::move(content_type), std::move(body), {}, limits, method});
    // The transfer's own time limit ends it first; this only guards against a transport that
    // never reports.
    auto waited = transport_.wait(std::chrono::milliseconds(limit_ms + 5000));
    // Exchanges run one at a time, so the next one to finish should be the one just started.
    // Silence or a different id is treated as no answer, and the exchange is abandoned so that its
    // late result cannot be taken for that of a later request.
    if (!waited || waited->id != id) {
      transport_.abandon(id);
      return fail("no answer within " + std::to_string(timeout_seconds_) + " s");
    }
    FinishedExchange finished = std::move(*waited);
    if (auto failure = exchange_failure(finished.outcome)) return fail(std::move(failure->reason));
    return std::move(finished.outcome.body);
  }

  HttpsTransport& transport_;
  long timeout_seconds_;
};

// The certificates of the trust roots, owned.
Result<std::vector<X509Ptr>> trust_anchor_certificates(const TrustRoots& trust_roots,
                                                       X509StorePtr& store) {
  // The store is handed back through the parameter because the OCSP signature checks need it
  // later, while the chain walk needs the plain list of certificates. Both come from the same
  // files. A single file that fails to load fails the whole call.
  store.reset(X509_STORE_new());
  if (!store) throw_libcrypto_failure("a certificate store");
  for (const std::filesystem::path& file : trust_roots.files) {
    if (X509_STORE_load_file(store.get(), file.c_str()) != 1) {
      return fail("cannot load trust certificate " + file.string() + ": " + drain_openssl_errors());
    }
  }
  const X509OwningStackPtr all(X509_STORE_get1_all_certs(store.get()));
  if (!all) throw_libcrypto_failure("the trust certificates");
  std::vector<X509Ptr> anchors;
  anchors.reserve(static_cast<std::size_t>(std::max(sk_X509_num(all.get()), 0)));
  for (int i = 0; i < sk_X509_num(all.get()); ++i) {
    anchors.push_back(up_ref(sk_X509_value(all.get(), i)));
  }
  return anchors;
}

// X509_check_issued compares names, key identifiers and key usage, but does not verify the
// signature. A match is therefore a candidate link only, and the finished chain still has to pass
// judge_revocation.
bool issued(X509* issuer, X509* subject) { return X509_check_issued(issuer, subject) == X509_V_OK; }

// What the walk up the chain found: the signer first, each issuer after it, up to the one below
// the anchor; the anchor itself when one was reached.
struct WalkedChain {
  std::vector<X509Ptr> below_anchor;
  X509Ptr anchor;
};

// The state of one gathering. The first four members are references or views, so the caller's
// objects must outlive the run. `times` may be changed once, after the chain check, and `gathered`
// grows with each step.
struct GatheringRun {
  ByteView token;
  const TrustRoots& trust_roots;
  const GatheringSources& sources;
  Fetcher& fetcher;
  RevocationTimes times;
  GatheredMaterial gathered;
};

// The certificate that the token's sole SignerInfo names, among the token's own and `known`.
X509Ptr find_signer(PKCS7* content_info, const std::vector<X509Ptr>& known) {
  // This stack borrows the certificates from `known`, which keeps ownership. PKCS7_get0_signers
  // searches it in addition to the certificates inside the token.
  const X509BorrowingStackPtr extra(sk_X509_new_null());
  if (!extra) throw_libcrypto_failure("a certificate stack");
  for (const X509Ptr& certificate : known) {
    if (sk_X509_push(extra.get(), certificate.get()) <= 0) {
      throw_libcrypto_failure("a certificate stack");
    }
  }
  // Anything but exactly one signer gives a null result, which the callers treat as "not found"
  // and not as an error. The stack returned here does not own its certificates either, so the one
  // kept gets a reference of its own.
  const X509BorrowingStackPtr signers(PKCS7_get0_signers(content_info, extra.get(), 0));
  if (!signers || sk_X509_num(signers.get()) != 1) {
    if (is_allocation_failure()) throw_libcrypto_failure("finding the token's signer");
    ERR_clear_error();
    return nullptr;
  }
  return up_ref(sk_X509_value(signers.get(), 0));
}

// Fetches the issuer of `certificate` from its caIssuers URLs; nothing, with the reasons in
// `why`, when none of them gives a DER certificate that issued it.
X509Ptr fetch_issuer(X509* certificate, Fetcher& fetcher, std::vector<std::string>& why) {
  const std::vector<std::string> urls = access_urls(certificate, NID_ad_ca_issuers);
  if (urls.empty()) why.emplace_back("the certificate names no caIssuers URL");
  // The first URL that yields a fitting certificate wins. Reasons from earlier URLs stay in `why`
  // even then, so a caller must look at the returned pointer, not at whether `why` is empty, to
  // know whether the fetch worked.
  for (const std::string& url : urls) {
    auto body = fetcher.get(url);
    if (!body) {
      why.push_back("caIssuers " + url + ": " + body.error());
      continue;
    }
    X509Ptr fetched = decode_certificate_der(*body);
    if (!fetched) {
      why.push_back("caIssuers " + url + ": not a DER certificate");
    } else if (!issued(fetched.get(), certificate)) {
      why.push_back("caIssuers " + url + ": " + subject_of(fetched.get()) +
                    " did not issue the certificate");
    } else {
      return fetched;
    }
  }
  return nullptr;
}

WalkedChain walk_chain(X509Ptr signer, std::vector<X509Ptr>& known,
                       const std::vector<X509Ptr>& anchors, GatheringRun& run) {
  WalkedChain chain;
  chain.below_anchor.push_back(std::move(signer));
  while (chain.below_anchor.size() < kMaxChainLength) {
    X509* current = chain.below_anchor.back().get();
    for (const X509Ptr& anchor : anchors) {
      if (X509_cmp(anchor.get(), current) == 0) {
        // The certificate is itself a trust anchor: nothing above it needs material.
        chain.anchor = up_ref(anchor.get());
        // This happens for the signer only: a later certificate equal to an anchor would have
        // matched as the issuer of the one before it, a turn earlier. The list is then empty, and
        // no certificate needs revocation data.
        chain.below_anchor.pop_back();
        return chain;
      }
      if (issued(anchor.get(), current)) {
        chain.anchor = up_ref(anchor.get());
        return chain;
      }
    }
    // Certificates that issued each other would otherwise be appended in turn. Comparing with the
    // whole chain, not just with `current`, also stops longer circles and a self-signed
    // certificate that is not an anchor.
    const auto in_chain = [&](X509* candidate) {
      return std::any_of(chain.below_anchor.begin(), chain.below_anchor.end(),
                         [&](const X509Ptr& one) { return X509_cmp(one.get(), candidate) == 0; });
    };
    X509Ptr next;
    for (const X509Ptr& candidate : known) {
      if (!in_chain(candidate.get()) && issued(candidate.get(), current)) {
        next = up_ref(candidate.get());
        break;
      }
    }
    if (!next) {
      std::vector<std::string> why;
      if (run.sources.use_network) {
        next = fetch_issuer(current, run.fetcher, why);
        // The downloaded issuer joins `known`, and the chain holds a separate reference to the
        // same object.
        if (next) known.push_back(up_ref(next.get()));
      } else {
        why.emplace_back("not among the token's and the given certificates");
      }
      // A fetched certificate has not been through the in_chain test yet, so it is tested here. If
      // the first URL returned one already in the chain, `why` is empty and the special text below
      // gives the reason.
      if (!next || in_chain(next.get())) {
        std::string line = "no issuer for " + subject_of(current);
        for (std::size_t i = 0; i < why.size(); ++i) line += (i == 0 ? ": " : "; ") + why[i];
        if (why.empty()) line += ": its issuer is already in the chain";
        run.gathered.missing.push_back(std::move(line));
        return chain;
      }
    }
    chain.below_anchor.push_back(std::move(next));
  }
  run.gathered.missing.push_back("no trust root within " + std::to_string(kMaxChainLength) +
                                 " certificates of the signer");
  return chain;
}

// One item of revocation data about the certificate at `position` of the chain.
struct Candidate {
  DataKind kind = DataKind::kOcsp;
  Bytes der;
  // Seconds since the epoch, used to rank candidates of one kind. Zero means that the time is
  // unknown or was not needed, and ranks the item below any with a later time.
  long long this_update = 0;
  std::optional<std::string> next_update;  // of a CRL, for the hint of when a newer one comes
};

// Whether judge_revocation counts `candidate` for the certificate at `position`, judged with
// the chain's certificates and this item alone; the reason when it does not.
Status counts_for(const Candidate& candidate, std::size_t position,
                  const std::vector<Bytes>& certificates, GatheringRun& run,
                  const std::string& subject) {
  // The verdict is left to judge_revocation, so an item is accepted here by the same rules that
  // apply to the complete material. Giving it only this one item makes the answer about this item
  // alone.
  ValidationMaterial alone;
  alone.certificates = certificates;
  (candidate.kind == DataKind::kOcsp ? alone.ocsp : alone.crls).push_back(candidate.der);
  const auto judged = judge_revocation(run.token, alone, run.trust_roots, run.times);
  if (!judged) return fail(judged.error().detail);
  const auto& judgements = judged->certificates;
  // The judgement is looked up by position and then confirmed by subject. If judge_revocation
  // built a different chain, the same index could belong to another certificate, and its verdict
  // must not be used.
  const CertificateRevocation* mine =
      position < judgements.size() && judgements[position].subject == subject
          ? &judgements[position]
          : nullptr;
  if (mine == nullptr) return fail(std::string("the chain judged differs from the one gathered"));
  const char* source = candidate.kind == DataKind::kOcsp ? "ocsp" : "crl";
  // With a single item in the material, a decision by its kind can only come from that item.
  // Otherwise the refusals explain why it was not used.
  if (mine->decided_by && *mine->decided_by == source) return ok_status();
  std::string why;
  for (const std::string& refusal : mine->refused) {
    // "validation.ocsp[0]: <why>": the item is the only one of its kind here.
    const std::size_t colon = refusal.find(": ");
    // The prefix is cut because its index would always be 0 and would mislead next to the user's
    // own file numbers. In "validation.ocsp[0]: expired" the colon is at 18, so the text from 20
    // on, "expired", is kept.
    why += (why.empty() ? "" : "; ") +
           (colon == std::string::npos ? refusal : refusal.substr(colon + 2));
  }
  if (why.empty()) why = "it says nothing about the certificate";
  return fail(std::move(why));
}

// Finds the time at which the response's statement about this certificate was current. Zero is
// returned when the response does not decode or does not mention the certificate.
long long ocsp_this_update(ByteView der, X509* certificate, X509* issuer) {
  const OcspResponsePtr response = decode_ocsp_response_der(der);
  if (!response) return 0;
  const OcspBasicResponsePtr basic(OCSP_response_get1_basic(response.get()));
  ERR_clear_error();
  if (!basic) return 0;
  // A responder may identify the certificate by hashes of either kind, and a CertID matches only
  // one made with the same digest, so both are tried.
  for (const EVP_MD* digest : {EVP_sha1(), EVP_sha256()}) {
    const OcspCertIdPtr id(OCSP_cert_to_id(digest, certificate, issuer));
    if (!id) throw_libcrypto_failure("an OCSP CertID");
    const int index = OCSP_resp_find(basic.get(), id.get(), -1);
    if (index < 0) continue;
    ASN1_GENERALIZEDTIME* this_update = nullptr;
    // `this_update` points into `basic` and must be converted before that object is freed at the
    // end of the function.
    OCSP_single_get0_status(OCSP_resp_get0(basic.get(), index), nullptr, nullptr, &this_update,
                            nullptr);
    return asn1_time_epoch_seconds(this_update).value_or(0);
  }
  return 0;
}

// The candidate is made even if the bytes do not decode; it then keeps a zero time and no
// nextUpdate. The DER is moved in first, so decoding reads it from the candidate and not from the
// emptied parameter.
Candidate crl_candidate(Bytes der) {
  Candidate candidate{DataKind::kCrl, std::move(der), 0, std::nullopt};
  if (const X509CrlPtr crl = decode_crl_der(candidate.der)) {
    candidate.this_update =
        asn1_time_epoch_seconds(X509_CRL_get0_lastUpdate(crl.get())).value_or(0);
    if (const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get())) {
      candidate.next_update = asn1_time_utc_text(next);
    }
  }
  return candidate;
}

// The DER OCSPRequest for `certificate`: one CertID with SHA-1, as responders expect
// (RFC 5019 section 2.1.1), and no nonce.
Bytes ocsp_request_for(X509* certificate, X509* issuer) {
  OcspRequestPtr request(OCSP_REQUEST_new());
  if (!request) throw_libcrypto_failure("an OCSP request");
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), certificate, issuer);
  if (id == nullptr) throw_libcrypto_failure("an OCSP CertID");
  // On success the request owns the CertID and frees it along with itself. On failure ownership
  // stays here, so it must be freed by hand before the exception leaves.
  if (OCSP_request_add0_id(request.get(), id) == nullptr) {
    OCSP_CERTID_free(id);
    throw_libcrypto_failure("an OCSP request");
  }
  unsigned char* der = nullptr;
  const int length = i2d_OCSP_REQUEST(request.get(), &der);
  if (length <= 0) throw_libcrypto_failure("encoding an OCSP request");
  const OpenSslMemoryPtr<unsigned char> owned(der);
  return Bytes(der, der + length);
}

// The user's files of one kind, each checked to concern a certificate of the chain and to be
// signed by its issuer (or, for OCSP, a responder the issuer delegated); the others go to
// `refused`. Returns, per position of the chain, the candidates found.
void sort_user_files(const std::vector<X509*>& chain, X509_STORE* store, STACK_OF(X509) * known,
                     GatheringRun& run, std::vector<std::vector<Candidate>>& by_position) {
  // Since chain[i + 1] is the issuer of chain[i], stopping before the anchor keeps that index
  // valid in both loops below.
  const std::size_t below = chain.size() - 1;  // the last one is the anchor
  for (std::size_t k = 0; k < run.sources.ocsp_files.size(); ++k) {
    const std::string name = "--ocsp " + std::to_string(k + 1) + ": ";
    const Bytes& der = run.sources.ocsp_files[k];
    // The size is tested before decoding, and an oversized file takes the same path as one that
    // does not decode.
    const OcspResponsePtr response =
        der.size() > kMaxValidationEntryBytes ? nullptr : decode_ocsp_response_der(der);
    if (!response) {
      run.gathered.refused.push_back(name + "not a DER OCSP response");
      continue;
    }
    if (const int status = OCSP_response_status(response.get());
        status != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
      run.gathered.refused.push_back(name + "response status " + std::to_string(status) + " (" +
                                     OCSP_response_status_str(status) + "), not successful");
      continue;
    }
    // A successful status alone does not mean there is an answer to read: the response must also
    // hold a basic response, the type that the lookup and the signature check work on.
    const OcspBasicResponsePtr basic(OCSP_response_get1_basic(response.get()));
    if (!basic) {
      if (is_allocation_failure()) throw_libcrypto_failure("decoding an OCSP response");
      ERR_clear_error();
      run.gathered.refused.push_back(name + "not a basic OCSP response");
      continue;
    }
    std::optional<std::size_t> position;
    // The search ends at the first certificate the response speaks about, counted from the signer.
    // A response covering several certificates is thus filed under the lowest position only.
    for (std::size_t i = 0; i < below && !position; ++i) {
      for (const EVP_MD* digest : {EVP_sha1(), EVP_sha256()}) {
        const OcspCertIdPtr id(OCSP_cert_to_id(digest, chain[i], chain[i + 1]));
        if (!id) throw_libcrypto_failure("an OCSP CertID");
        if (OCSP_resp_find(basic.get(), id.get(), -1) >= 0) position = i;
      }
    }
    if (!position) {
      run.gathered.refused.push_back(name + "about no certificate of the signer's chain");
      continue;
    }
    // Zero means a failed check and a negative value an error, and both refuse the file. The
    // chain's certificates are offered as possible signers, and the store holds the trust roots.
    // OCSP_NOEXPLICIT switches off the acceptance of a responder merely because its root is marked
    // as trusted for OCSP signing.
    if (OCSP_basic_verify(basic.get(), known, store, OCSP_NOEXPLICIT) <= 0) {
      if (is_allocation_failure()) throw_libcrypto_failure("an OCSP response check");
      run.gathered.refused.push_back(
          name + "not signed by the certificate's issuer or a responder it delegated (" +
          drain_openssl_errors() + ")");
      continue;
    }
    by_position[*position].push_back(
        Candidate{DataKind::kOcsp, der,
                  ocsp_this_update(der, chain[*position], chain[*position + 1]), std::nullopt});
  }
  for (std::size_t k = 0; k < run.sources.crl_files.size(); ++k) {
    const std::string name = "--crl " + std::to_string(k + 1) + ": ";
    const Bytes& der = run.sources.crl_files[k];
    const X509CrlPtr crl = der.size() > kMaxValidationEntryBytes ? nullptr : decode_crl_der(der);
    if (!crl) {
      run.gathered.refused.push_back(name + "not a DER CRL");
      continue;
    }
    // Two results are kept so that the refusal can be exact: `named` says that an issuer with the
    // CRL's name exists, `signed_by` that its key verifies the signature. A name match with a
    // failing signature does not end the loop, as another issuer in the chain may have the same
    // name and a different key.
    std::optional<std::size_t> named;
    std::optional<std::size_t> signed_by;
    for (std::size_t i = 0; i < below && !signed_by; ++i) {
      if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(chain[i + 1])) != 0) {
        continue;
      }
      named = i;
      EVP_PKEY* key = X509_get0_pubkey(chain[i + 1]);
      if (key != nullptr && X509_CRL_verify(crl.get(), key) == 1) signed_by = i;
      if (is_allocation_failure()) throw_libcrypto_failure("a CRL signature check");
      // A failed verification leaves entries in the error queue. They are removed on each turn so
      // that they do not show up in the text of a later failure.
      ERR_clear_error();
    }
    if (!named) {
      run.gathered.refused.push_back(name + "issued by " +
                                     x509_name_rfc2253(X509_CRL_get_issuer(crl.get())) +
                                     ", no issuer of the signer's chain");
    } else if (!signed_by) {
      run.gathered.refused.push_back(name + "its signature does not verify with the key of " +
                                     subject_of(chain[*named + 1]));
    } else {
      by_position[*signed_by].push_back(crl_candidate(der));
    }
  }
}

// The usable candidate of the kind that decides (OCSP before CRL; the latest thisUpdate), or
// nothing, with the reasons in `why`.
std::optional<Candidate> best_usable(const std::vector<Candidate>& candidates, std::size_t position,
                                     const std::vector<Bytes>& certificates, GatheringRun& run,
                                     const std::string& subject, std::vector<std::string>& why) {
  // The kinds are tried in order and are never compared with each other. With OCSP items from
  // times 100 and 200 and a CRL from 900, all usable, the OCSP item from 200 is returned and the
  // CRL is not judged. Between equal times the earlier file stays. An item that does not count
  // never competes, however recent it is.
  for (const DataKind kind : {DataKind::kOcsp, DataKind::kCrl}) {
    std::optional<Candidate> best;
    for (const Candidate& candidate : candidates) {
      if (candidate.kind != kind) continue;
      const auto counts = counts_for(candidate, position, certificates, run, subject);
      if (!counts) {
        why.push_back(std::string("given ") + kind_text(kind) + ": " + counts.error());
      } else if (!best || candidate.this_update > best->this_update) {
        best = candidate;
      }
    }
    if (best) return best;
  }
  return std::nullopt;
}

std::optional<Candidate> fetch_ocsp(X509* certificate, X509* issuer, std::size_t position,
                                    const std::vector<Bytes>& certificates, GatheringRun& run,
                                    const std::string& subject, std::vector<std::string>& why) {
  const std::vector<std::string> urls = access_urls(certificate, NID_ad_OCSP);
  if (urls.empty()) why.emplace_back("the certificate names no OCSP responder");
  for (const std::string& url : urls) {
    // The request is built anew for each URL because post takes the body by value and passes it
    // on.
    auto body = run.fetcher.post(url, kOcspRequestType, ocsp_request_for(certificate, issuer));
    if (!body) {
      why.push_back("OCSP " + url + ": " + body.error());
      continue;
    }
    if (!decode_ocsp_response_der(*body)) {
      why.push_back("OCSP " + url + ": not a DER OCSP response");
      continue;
    }
    // The time stays 0 because fetched responses are not ranked: the first one that counts is
    // returned, and the remaining URLs are not asked.
    Candidate candidate{DataKind::kOcsp, std::move(*body), 0, std::nullopt};
    const auto counts = counts_for(candidate, position, certificates, run, subject);
    if (counts) return candidate;
    why.push_back("OCSP " + url + ": " + counts.error());
  }
  return std::nullopt;
}

std::optional<Candidate> fetch_crl(X509* certificate, std::size_t position,
                                   const std::vector<Bytes>& certificates, GatheringRun& run,
                                   const std::string& subject, std::vector<std::string>& why) {
  const std::vector<std::string> urls = crl_urls(certificate);
  if (urls.empty()) why.emplace_back("the certificate names no CRL distribution point");
  for (const std::string& url : urls) {
    auto body = run.fetcher.get(url);
    if (!body) {
      why.push_back("CRL " + url + ": " + body.error());
      continue;
    }
    if (!decode_crl_der(*body)) {
      why.push_back("CRL " + url + ": not a DER CRL");
      continue;
    }
    Candidate candidate = crl_candidate(std::move(*body));
    const auto counts = counts_for(candidate, position, certificates, run, subject);
    if (counts) return candidate;
    std::string line = "CRL " + url + ": " + counts.error();
    // The nextUpdate is added when a CRL was downloaded and decoded but does not count, to tell
    // the user from when a retry can bring a different CRL.
    if (candidate.next_update) {
      line += "; a newer one can be fetched after its nextUpdate " + *candidate.next_update;
    }
    why.push_back(std::move(line));
  }
  return std::nullopt;
}

// Compares complete DER encodings, so data chosen for two certificates of the chain is stored
// once. The search is linear, which suits lists with at most one item per certificate.
void add_unique(std::vector<Bytes>& items, Bytes item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(std::move(item));
}

// The untrusted certificates: the token's own, then the user's (--tsa-chain); a given one that
// does not decode is refused.
std::vector<X509Ptr> untrusted_certificates(PKCS7* content_info, const GatheringSources& sources,
                                            GatheredMaterial& gathered) {
  std::vector<X509Ptr> known;
  STACK_OF(X509)* token_certificates = content_info->d.sign->cert;
  // A token without certificates may have a null stack here, for which sk_X509_num returns -1. The
  // max keeps that from becoming a huge unsigned size, and the loop below then does not run.
  known.reserve(static_cast<std::size_t>(std::max(sk_X509_num(token_certificates), 0)) +
                sources.extra_certificates.size());
  for (int i = 0; i < sk_X509_num(token_certificates); ++i) {
    known.push_back(up_ref(sk_X509_value(token_certificates, i)));
  }
  // Messages count from 1, in the order the files were given, so the second bad file is
  // "--tsa-chain 2". The certificate's index in `known` would not do, as the token's own come
  // first.
  for (std::size_t i = 0; i < sources.extra_certificates.size(); ++i) {
    if (X509Ptr certificate = decode_certificate_der(sources.extra_certificates[i])) {
      known.push_back(std::move(certificate));
    } else {
      gathered.refused.push_back("--tsa-chain " + std::to_string(i + 1) +
                                 ": not a DER certificate");
    }
  }
  return known;
}

// A certificate the user gave (--tsa-chain) that is neither in the chain found nor its anchor is
// not material of this token: refused, so that a caller storing what it was given never stores
// a chain it was not asked for. Certificates that do not decode were refused already.
void refuse_foreign_certificates(const GatheringSources& sources, const WalkedChain& walked,
                                 GatheredMaterial& gathered) {
  for (std::size_t i = 0; i < sources.extra_certificates.size(); ++i) {
    const X509Ptr certificate = decode_certificate_der(sources.extra_certificates[i]);
    if (!certificate) continue;
    const auto same = [&certificate](const X509Ptr& other) {
      return X509_cmp(certificate.get(), other.get()) == 0;
    };
    // The anchor is compared without a null test, so this function may be called only after the
    // walk has reached one.
    if (same(walked.anchor) ||
        std::any_of(walked.below_anchor.begin(), walked.below_anchor.end(), same)) {
      continue;
    }
    gathered.refused.push_back("--tsa-chain " + std::to_string(i + 1) +
                               ": not a certificate of the token's chain");
  }
}

// For each certificate of `chain` below its anchor (the last), the data that counts for it: the
// user's files first, then OCSP, then the CRL; what cannot be found goes to `missing`.
void gather_revocation_data(const std::vector<X509*>& chain, X509_STORE* store, GatheringRun& run) {
  const X509BorrowingStackPtr known_stack(sk_X509_new_null());
  if (!known_stack) throw_libcrypto_failure("a certificate stack");
  for (X509* certificate : chain) {
    if (sk_X509_push(known_stack.get(), certificate) <= 0) {
      throw_libcrypto_failure("a certificate stack");
    }
  }
  // The chain must hold at least the anchor, or the subtraction would wrap around. With the anchor
  // alone there are no positions, and nothing is searched for.
  std::vector<std::vector<Candidate>> by_position(chain.size() - 1);
  sort_user_files(chain, store, known_stack.get(), run, by_position);

  // These encodings are in the same order as `chain` and leave out the anchor, so index i means
  // the same certificate in both. counts_for relies on that when it looks up its judgement.
  const std::vector<Bytes> certificates = run.gathered.material.certificates;
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    const std::string subject = subject_of(chain[i]);
    std::vector<std::string> why;
    // Given files come first, and the network is asked only if none of them counts. `why` collects
    // the reasons from all three attempts and is used only when the certificate ends up without
    // data, so one missing item does not stop the search for the next certificate.
    std::optional<Candidate> chosen =
        best_usable(by_position[i], i, certificates, run, subject, why);
    if (!chosen && run.sources.use_network) {
      chosen = fetch_ocsp(chain[i], chain[i + 1], i, certificates, run, subject, why);
      if (!chosen) chosen = fetch_crl(chain[i], i, certificates, run, subject, why);
    }
    if (chosen) {
      add_unique(
          chosen->kind == DataKind::kOcsp ? run.gathered.material.ocsp : run.gathered.material.crls,
          std::move(chosen->der));
      continue;
    }
    if (why.empty()) why.emplace_back("no data given for it");
    std::string line = "no revocation data for " + subject;
    for (std::size_t j = 0; j < why.size(); ++j) line += (j == 0 ? ": " : "; ") + why[j];
    run.gathered.missing.push_back(std::move(line));
  }
}

}  // namespace

Result<GatheredMaterial> gather_validation_material(ByteView token, const TrustRoots& trust_roots,
                                                    const GatheringSources& sources,
                                                    long long now_seconds,
                                                    HttpsTransport& transport) {
  // Starts with an empty error queue, so that messages drained later describe this call and not
  // earlier OpenSSL work in the thread.
  ERR_clear_error();
  auto decoded = decode_token(token);
  if (!decoded) return fail("cannot read the token: " + decoded.error().detail);
  X509StorePtr store;
  auto anchors = trust_anchor_certificates(trust_roots, store);
  if (!anchors) return fail(anchors.error());

  Fetcher fetcher(transport, sources.timeout_seconds);
  // The evaluation time is moved forward by the allowed clock skew, so data stamped slightly ahead
  // of the local clock is not judged as coming from the future.
  GatheringRun run{
      token,
      trust_roots,
      sources,
      fetcher,
      RevocationTimes{now_seconds + kGatheringClockSkewSeconds, ChainCheckTime::kEvaluationTime},
      {}};
  // Records the plain time without the skew, converted from seconds to nanoseconds.
  run.gathered.material.gathered_at =
      utc_seconds_text(static_cast<EpochNanos>(now_seconds) * 1'000'000'000U);

  PKCS7* content_info = decoded->content_info.get();
  std::vector<X509Ptr> known = untrusted_certificates(content_info, sources, run.gathered);
  X509Ptr signer = find_signer(content_info, known);
  if (!signer) {
    run.gathered.missing.emplace_back(
        "no signer certificate: neither the token nor the given certificates hold it");
    return std::move(run.gathered);
  }
  // `known` is passed by reference and may grow during the walk. The certificates found are stored
  // even when no anchor was reached, so the caller gets the partial chain along with the reason in
  // `missing`.
  WalkedChain walked = walk_chain(std::move(signer), known, *anchors, run);
  for (const X509Ptr& certificate : walked.below_anchor) {
    run.gathered.material.certificates.push_back(certificate_der(certificate.get()));
  }
  if (!walked.anchor) return std::move(run.gathered);
  refuse_foreign_certificates(sources, walked, run.gathered);

  // The chain as judge_revocation builds it must hold; an expired chain is judged at genTime.
  auto judged = judge_revocation(token, run.gathered.material, trust_roots, run.times);
  if (!judged && judged.error().fault == RevocationFault::kChainBroken) {
    // The changed setting stays in `run`, so every later counts_for judges with the same chain
    // time that made the chain hold. Only a broken chain is retried; any other fault goes straight
    // to `missing`.
    run.times.chain_check_time = ChainCheckTime::kGenTime;
    judged = judge_revocation(token, run.gathered.material, trust_roots, run.times);
  }
  if (!judged) {
    run.gathered.missing.push_back("no chain to a trust root: " + judged.error().detail);
    return std::move(run.gathered);
  }

  // These are borrowed pointers, with `walked` as the owner, so it must stay alive and unchanged
  // until the revocation data has been gathered. The anchor goes last, which gives each
  // certificate before it an issuer at the next index.
  std::vector<X509*> chain;
  chain.reserve(walked.below_anchor.size() + 1);
  for (const X509Ptr& certificate : walked.below_anchor) chain.push_back(certificate.get());
  chain.push_back(walked.anchor.get());
  gather_revocation_data(chain, store.get(), run);
  return std::move(run.gathered);
}

// Returns only certificates that had to be downloaded; those found in the token or in `known` are
// used for the climb but left out. The result is empty when the token does not decode, no signer
// is found or nothing could be fetched. Reasons are dropped, so the caller cannot tell these cases
// apart.
std::vector<Bytes> fetch_token_issuers(ByteView token, const std::vector<Bytes>& known,
                                       long timeout_seconds) {
  ERR_clear_error();
  auto decoded = decode_token(token);
  if (!decoded) return {};
  GatheringSources sources;
  sources.extra_certificates = known;
  GatheredMaterial ignored;
  PKCS7* content_info = decoded->content_info.get();
  std::vector<X509Ptr> candidates = untrusted_certificates(content_info, sources, ignored);
  X509Ptr current = find_signer(content_info, candidates);
  Settings fetch_settings;
  fetch_settings.http.max_body_bytes = kMaxValidationEntryBytes;
  const std::unique_ptr<HttpsTransport> transport = make_curl_transport(fetch_settings);
  Fetcher fetcher(*transport, timeout_seconds);
  std::vector<Bytes> fetched;
  // With no trust roots to aim for, the climb ends at a certificate that names itself as issuer,
  // which is how a root looks.
  while (current && !issued(current.get(), current.get()) && fetched.size() < kMaxChainLength) {
    X509Ptr next;
    for (const X509Ptr& candidate : candidates) {
      if (X509_cmp(candidate.get(), current.get()) != 0 && issued(candidate.get(), current.get())) {
        next = up_ref(candidate.get());
        break;
      }
    }
    if (!next) {
      std::vector<std::string> why;
      next = fetch_issuer(current.get(), fetcher, why);
      if (!next) break;
      // The DER goes to the caller, while the reference added to `candidates` makes the
      // certificate available for later steps without another download.
      fetched.push_back(certificate_der(next.get()));
      candidates.push_back(up_ref(next.get()));
    }
    current = std::move(next);
  }
  return fetched;
}

Result<GatheredMaterial> gather_validation_material(ByteView token, const TrustRoots& trust_roots,
                                                    const GatheringSources& sources,
                                                    long long now_seconds) {
  Settings fetch_settings;
  // Downloads get the same size limit that sort_user_files applies to given files, so a response
  // too large to be stored is not read in full.
  fetch_settings.http.max_body_bytes = kMaxValidationEntryBytes;
  const std::unique_ptr<HttpsTransport> transport = make_curl_transport(fetch_settings);
  return gather_validation_material(token, trust_roots, sources, now_seconds, *transport);
}

}  // namespace qeb
