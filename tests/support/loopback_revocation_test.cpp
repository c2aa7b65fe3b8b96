// The revocation test world as the tests of long-term validation will use it: tokens by the
// intermediate's signers at the chosen genTime, and a loopback server that answers at the URLs
// the certificates name, checked with libcrypto's decoders and the openssl and curl programs.
#include "support/loopback_revocation.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/digest.hpp"
#include "base/openssl_handles.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/tsa_request.hpp"

namespace qeb::testing {
namespace {

X509Ptr read_certificate(const std::filesystem::path& pem) {
  const std::string text = read_file(pem);
  // The BIO reads from `text` without copying it, so `text` has to outlive the parse; the
  // certificate that comes out no longer depends on either.
  const BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!certificate) throw std::runtime_error("cannot read " + pem.string());
  return certificate;
}

std::string uri_of(const GENERAL_NAME* name) {
  if (name->type != GEN_URI) return "(not a URI)";
  const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
  // The string is built from pointer and length, as ASN.1 strings carry their own length and may
  // hold null bytes.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                     static_cast<std::size_t>(ASN1_STRING_length(uri)));
}

// "crl <URI>", "ocsp <URI>", "caIssuers <URI>" for the certificate's CRL distribution points and
// authority information access, as libcrypto decodes them.
std::vector<std::string> certificate_urls(const std::filesystem::path& pem) {
  const X509Ptr certificate = read_certificate(pem);
  std::vector<std::string> urls;
  using DistPointsPtr =
      std::unique_ptr<CRL_DIST_POINTS, OpenSslDeleter<CRL_DIST_POINTS, CRL_DIST_POINTS_free>>;
  // The result is null when the certificate has no such extension, hence the `points &&` in the
  // loop: the certificate then simply adds no "crl" entry.
  const DistPointsPtr points(static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(certificate.get(), NID_crl_distribution_points, nullptr, nullptr)));
  for (int i = 0; points && i < sk_DIST_POINT_num(points.get()); ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points.get(), i);
    // Type 0 is the fullName form, a list of general names. The other form is a name relative to
    // the CRL's issuer, kept in a different union member, so reading `fullname` without this check
    // would misread it.
    if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      urls.push_back("crl " + uri_of(sk_GENERAL_NAME_value(names, j)));
    }
  }
  using AccessPtr =
      std::unique_ptr<AUTHORITY_INFO_ACCESS,
                      OpenSslDeleter<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free>>;
  const AccessPtr access(static_cast<AUTHORITY_INFO_ACCESS*>(
      X509_get_ext_d2i(certificate.get(), NID_info_access, nullptr, nullptr)));
  for (int i = 0; access && i < sk_ACCESS_DESCRIPTION_num(access.get()); ++i) {
    const ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(access.get(), i);
    const int method = OBJ_obj2nid(description->method);
    // An access method of another kind is kept under "other " instead of being dropped, so a test
    // that compares the whole list fails on it.
    const char* label = method == NID_ad_OCSP         ? "ocsp "
                        : method == NID_ad_ca_issuers ? "caIssuers "
                                                      : "other ";
    urls.push_back(label + uri_of(description->location));
  }
  return urls;
}

// The HTTP status of a GET of `url`, its body written to `body_file`; "000" when nothing answered.
std::string http_get(const std::string& url, const std::filesystem::path& body_file) {
  // The body goes to the file, which leaves only the status code on standard output. There is no
  // --fail here, so a 404 is returned as "404" like any other status, and --noproxy "*" keeps
  // proxy settings in the environment from diverting the loopback request.
  return run_process({"curl", "--silent", "--noproxy", "*", "--max-time", "10", "--output",
                      body_file.string(), "--write-out", "%{http_code}", url})
      .standard_output;
}

// The common names of the certificates a token carries, in order.
std::vector<std::string> token_certificate_names(const Bytes& token) {
  // d2i_PKCS7 moves the pointer it is given past what it has read, so it gets a separate cursor.
  const unsigned char* cursor = token.data();
  const Pkcs7Ptr decoded(d2i_PKCS7(nullptr, &cursor, static_cast<long>(token.size())));
  // `d` is a union whose `sign` member is valid only for signed data, so the type is checked
  // before `d.sign` is read below.
  if (!decoded || !PKCS7_type_is_signed(decoded.get())) throw std::runtime_error("not a token");
  std::vector<std::string> names;
  const STACK_OF(X509)* certificates = decoded->d.sign->cert;
  // The certificate stack is null when the token carries none; the result is then an empty list,
  // not an error.
  for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i) {
    // A common name longer than 255 characters is cut to fit with its terminating null, and a
    // subject without one leaves the buffer empty.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(certificates, i)), NID_commonName,
                              name, sizeof name);
    names.emplace_back(name);
  }
  return names;
}

// GoogleTest constructs the fixture anew for each test, so each one has its own server, PKI and
// request log, and a mode set in one test cannot leak into another.
class RevocationWorld : public ::testing::Test {
 protected:
  LoopbackRevocation server_;
  TempDir files_;
  std::filesystem::path pki(const std::string& name) const { return server_.pki_dir() / name; }
};

// Each choice of certificates ends up in the token, and openssl's own check at genTime accepts the
// token when the intermediate is in it or given beside it.
TEST_F(RevocationWorld, TokensByIntermediateSignersCarryTheChosenCertificates) {
  // The root reaches openssl through -CAfile, so the outcome without extra help depends on the
  // intermediate alone. With kIntermediate the path from signer to intermediate to root can be
  // built; with kRoot the middle link is missing, although the token carries two certificates in
  // both cases.
  const struct {
    TokenCertificates certificates;
    std::vector<std::string> names;
    bool verifies_with_root_alone;
  } cases[] = {
      {TokenCertificates::kIntermediateAndRoot,
       {"qeb Test TSA good", "qeb Test TSA Intermediate CA", "qeb Test Time-Stamping Root CA"},
       true},
      {TokenCertificates::kIntermediate,
       {"qeb Test TSA good", "qeb Test TSA Intermediate CA"},
       true},
      {TokenCertificates::kRoot, {"qeb Test TSA good", "qeb Test Time-Stamping Root CA"}, false},
      {TokenCertificates::kNone, {"qeb Test TSA good"}, false},
  };
  Sha256Digest digest{};
  digest.fill(0x5A);
  // The same query bytes go to the signer and to openssl's -queryfile, so verification also checks
  // that the token answers this very request.
  const Bytes query = build_timestamp_request(digest, 0x1234);
  write_file(files_ / "query.tsq", std::string(as_text(query)));
  // `openssl ts -verify` takes one -untrusted file.
  write_file(files_ / "untrusted.pem",
             read_file(pki("tsa-intermediate.pem")) + read_file(pki("tsa-int-good.pem")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.size());
    const Bytes token =
        token_with_gen_time(intermediate_signer(server_.pki_dir(), "tsa-int-good", c.certificates),
                            query, kRevocationGenTime);
    std::vector<std::string> names = token_certificate_names(token);
    // Sorting from begin() + 1 is valid only for a list with at least one element, so an empty one
    // has to end the test here. The expected lists all start with the signer.
    ASSERT_FALSE(names.empty());
    std::sort(names.begin() + 1, names.end());  // the signer first, the others in any order
    std::vector<std::string> expected = c.names;
    std::sort(expected.begin() + 1, expected.end());
    EXPECT_EQ(names, expected);

    write_file(files_ / "token.der", std::string(as_text(token)));
    // -token_in says that the input is a bare token, not a whole time-stamp response. -attime sets
    // the time for the certificate checks to the genTime, so the result does not change with the
    // day the test runs.
    const std::vector<std::string> verify = {"openssl",    "ts",
                                             "-verify",    "-token_in",
                                             "-in",        (files_ / "token.der").string(),
                                             "-queryfile", (files_ / "query.tsq").string(),
                                             "-CAfile",    pki("tsa-root.pem").string(),
                                             "-attime",    std::to_string(kRevocationGenTime)};
    const ProcessResult alone = run_process(verify);
    EXPECT_EQ(alone.exit_status == 0, c.verifies_with_root_alone) << alone.standard_error;
    std::vector<std::string> with_chain = verify;
    // The untrusted file supplies the intermediate for path building only; trust still comes from
    // the root in -CAfile. All four cases must pass now, including kNone, where the token brings
    // no issuer at all.
    with_chain.insert(with_chain.end(), {"-untrusted", (files_ / "untrusted.pem").string()});
    const ProcessResult given = run_process(with_chain);
    EXPECT_EQ(given.exit_status, 0) << given.standard_error;
  }
}

// The URLs in the certificates name this server's port; what it serves there is the PKI's own
// data; a mode changes one kind of answer; the log holds every fetch with its mode; after stop()
// nothing answers.
TEST_F(RevocationWorld, AnswersAtTheUrlsTheCertificatesName) {
  // The URL is kept as a string because it is used again after stop(), to ask the same port.
  const std::string base = server_.base_url();
  // The lists are compared whole and in order: CRL distribution points come first, then the access
  // descriptions in the order the certificate holds them. An extra or moved URL fails the test.
  EXPECT_EQ(
      certificate_urls(pki("tsa-int-revoked-before.pem")),
      (std::vector<std::string>{"crl " + base + "/crl/intermediate.crl", "ocsp " + base + "/ocsp",
                                "caIssuers " + base + "/ca/intermediate.der"}));
  // The root issued the intermediate, so these URLs name the root's CRL and certificate, while the
  // signer's above name the intermediate's.
  EXPECT_EQ(certificate_urls(pki("tsa-intermediate.pem")),
            (std::vector<std::string>{"crl " + base + "/crl/root.crl", "ocsp " + base + "/ocsp",
                                      "caIssuers " + base + "/ca/root.der"}));

  for (const char* path : {"crl/intermediate.crl", "ca/intermediate.der"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(http_get(base + "/" + std::string(path), files_ / "fetched"), "200");
    EXPECT_EQ(read_file(files_ / "fetched"), read_file(server_.served_file(path)));
  }

  // The command is kept because it runs twice, once for each OCSP mode. The issuer is needed
  // beside the certificate, since an OCSP request identifies a certificate by hashes of its
  // issuer's name and key plus its serial number.
  const std::vector<std::string> ask = {"openssl", "ocsp",
                                        "-url",    base + "/ocsp",
                                        "-issuer", pki("tsa-intermediate.pem").string(),
                                        "-cert",   pki("tsa-int-revoked-before.pem").string(),
                                        "-CAfile", pki("tsa-intermediate-chain.pem").string()};
  const ProcessResult answered = run_process(ask);
  EXPECT_NE(answered.standard_output.find(": revoked\n"), std::string::npos)
      << answered.standard_output << answered.standard_error;
  EXPECT_NE(answered.standard_output.find("Reason: superseded\n"), std::string::npos);
  // This is kRevokedBeforeGenTime (1740787200) as openssl prints it, with the day padded to two
  // columns, hence the two spaces before the 1.
  EXPECT_NE(answered.standard_output.find("Revocation Time: Mar  1 00:00:00 2025 GMT"),
            std::string::npos);

  // Only the OCSP answers change: the CRL fetch that follows still expects 200, and its log line
  // still says "ok".
  server_.set_mode("ocsp", "ocsp_try_later");
  const ProcessResult later = run_process(ask);
  // Both output streams are searched, so the check does not depend on which one openssl uses for
  // the responder's error.
  EXPECT_NE((later.standard_output + later.standard_error).find("Responder Error: trylater (3)"),
            std::string::npos)
      << later.standard_output << later.standard_error;
  EXPECT_EQ(http_get(base + "/crl/intermediate.crl", files_ / "fetched"), "200");
  server_.set_mode("not_found");
  EXPECT_EQ(http_get(base + "/ca/intermediate.der", files_ / "fetched"), "404");
  // An OCSP-only mode makes no sense for CRLs: the server refuses the control request, curl exits
  // non-zero and control() throws.
  EXPECT_THROW(server_.set_mode("crl", "ocsp_try_later"), std::runtime_error);

  // The log has to match exactly, so a fetch added above needs its line here. The openssl runs
  // appear as POST, and the three set_mode calls leave no line.
  EXPECT_EQ(server_.requests(), (std::vector<std::string>{
                                    "GET /crl/intermediate.crl ok",
                                    "GET /ca/intermediate.der ok",
                                    "POST /ocsp ok",
                                    "POST /ocsp ocsp_try_later",
                                    "GET /crl/intermediate.crl ok",
                                    "GET /ca/intermediate.der not_found",
                                }));
  // Stopping comes last, as every check above except the log needs a live server; "000" then shows
  // that the port no longer answers.
  server_.stop();
  EXPECT_EQ(http_get(base + "/crl/intermediate.crl", files_ / "fetched"), "000");
}

}  // namespace
}  // namespace qeb::testing
