// The revocation judgement of a time-stamp signer's chain, against a PKI whose revocations, CRLs
// and OCSP responses were made by the openssl program at chosen times (make_evidence_pki.sh).
// Every token has genTime 2021-06-01T00:00:00Z; revocations happened on 2021-03-01 (before) and
// 2022-03-01 (after); unless a test says otherwise the judgement is made as of 2024-01-01.
#include "evidence/revocation.hpp"

#include <gtest/gtest.h>
#include <openssl/ts.h>

#include <optional>
#include <string>
#include <vector>

#include "base/openssl_handles.hpp"
#include "evidence/evidence_pki.hpp"
#include "support/process.hpp"

namespace qeb {
namespace {

using testing::evidence_file;
using testing::evidence_pki;
using testing::evidence_roots;
using testing::evidence_token;
using testing::joined;
using testing::kEvidenceEvaluation;
using testing::kEvidenceGenTime;

constexpr const char* kTsaCaSubject = "CN=qeb Evidence Test TSA CA,O=qeb evidence test";

// The signer `name`'s certificate and the intermediate, with the given revocation data.
ValidationMaterial chain_material(const std::string& signer, const std::vector<std::string>& crls,
                                  const std::vector<std::string>& ocsp) {
  ValidationMaterial material;
  material.certificates = {evidence_file(signer + ".der"), evidence_file("tsa-ca.der")};
  for (const std::string& name : crls) material.crls.push_back(evidence_file("crl/" + name));
  for (const std::string& name : ocsp) material.ocsp.push_back(evidence_file("ocsp/" + name));
  return material;
}

RevocationJudgement judged(const std::string& signer, const ValidationMaterial& material,
                           long long evaluation = kEvidenceEvaluation) {
  auto judgement = judge_revocation(evidence_token(signer), material, evidence_roots(),
                                    RevocationTimes{evaluation, ChainCheckTime::kEvaluationTime});
  if (!judgement) throw std::runtime_error("judgement failed: " + judgement.error().detail);
  return std::move(judgement).value();
}

bool any_contains(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

struct RevocationCase {
  const char* signer;  // tsa-<signer>; its OCSP response is ocsp/<signer>.der
  RevocationStatus status;
  std::optional<std::string> reason;
  std::optional<std::string> revoked_at;
};

constexpr const char* kBefore = "2021-03-01T12:00:00Z";
constexpr const char* kAfter = "2022-03-01T12:00:00Z";

const RevocationCase kRevocationCases[] = {
    {"good", RevocationStatus::kGood, std::nullopt, std::nullopt},
    {"kc-before", RevocationStatus::kRevoked, "keyCompromise", kBefore},
    {"kc-after", RevocationStatus::kRevoked, "keyCompromise", kAfter},
    {"cac-after", RevocationStatus::kRevoked, "cACompromise", kAfter},
    {"none-before", RevocationStatus::kRevoked, std::nullopt, kBefore},
    {"none-after", RevocationStatus::kRevoked, std::nullopt, kAfter},
    {"sup-before", RevocationStatus::kRevoked, "superseded", kBefore},
    {"sup-after", RevocationStatus::kGood, "superseded", kAfter},
    {"cess-before", RevocationStatus::kRevoked, "cessationOfOperation", kBefore},
    {"cess-after", RevocationStatus::kGood, "cessationOfOperation", kAfter},
    {"unspec-after", RevocationStatus::kGood, "unspecified", kAfter},
};

// RFC 3161 section 4 over each reason, before and after genTime, read from a CRL and from an
// OCSP response alike; the intermediate is judged good from the root's CRL.
TEST(Revocation, EachReasonBeforeAndAfterGenTimeFromCrlAndOcsp) {
  for (const RevocationCase& row : kRevocationCases) {
    const std::string signer = std::string("tsa-") + row.signer;
    for (const std::string source : {"crl", "ocsp"}) {
      SCOPED_TRACE(signer + " from " + source);
      const ValidationMaterial material =
          source == "crl"
              ? chain_material(signer, {"tsa-ca-current.der", "root-current.der"}, {})
              : chain_material(signer, {"root-current.der"}, {std::string(row.signer) + ".der"});
      const RevocationJudgement judgement = judged(signer, material);
      ASSERT_EQ(judgement.certificates.size(), 2u);
      const CertificateRevocation& leaf = judgement.certificates[0];
      EXPECT_EQ(leaf.subject,
                "CN=qeb Evidence Test TSA " + std::string(row.signer) + ",O=qeb evidence test");
      EXPECT_EQ(leaf.status, row.status);
      EXPECT_EQ(leaf.reason, row.reason);
      EXPECT_EQ(leaf.revoked_at, row.revoked_at);
      EXPECT_EQ(leaf.decided_by, source);
      EXPECT_TRUE(leaf.refused.empty()) << joined(leaf.refused);
      const CertificateRevocation& intermediate = judgement.certificates[1];
      EXPECT_EQ(intermediate.subject, kTsaCaSubject);
      EXPECT_EQ(intermediate.status, RevocationStatus::kGood);
      EXPECT_EQ(intermediate.decided_by, "crl");
      EXPECT_EQ(judgement.verdict, row.status);
      EXPECT_EQ(judgement.gen_time, "2021-06-01T00:00:00Z");
      EXPECT_TRUE(judgement.ignored.empty()) << joined(judgement.ignored);
    }
  }
}

// The openssl program, over the same CRL (while it is current), finds revoked exactly the
// certificates that the judgement reads as listed.
TEST(Revocation, CrlListingAgreesWithOpensslVerify) {
  constexpr long kWhileCurrent = 1'673'740'800;  // 2023-01-15T00:00:00Z
  for (const RevocationCase& row : kRevocationCases) {
    const std::string signer = std::string("tsa-") + row.signer;
    SCOPED_TRACE(signer);
    const testing::ProcessResult verified = testing::run_process(
        {"openssl", "verify", "-crl_check", "-attime", std::to_string(kWhileCurrent), "-CAfile",
         (evidence_pki() / "root.pem").string(), "-untrusted",
         (evidence_pki() / "tsa-ca.pem").string(), "-CRLfile",
         (evidence_pki() / "crl/tsa-ca-current.der").string(),
         (evidence_pki() / (signer + ".pem")).string()});
    const bool openssl_says_revoked =
        verified.standard_output.find("certificate revoked") != std::string::npos ||
        verified.standard_error.find("certificate revoked") != std::string::npos;
    const RevocationJudgement judgement =
        judged(signer, chain_material(signer, {"tsa-ca-current.der", "root-current.der"}, {}));
    EXPECT_EQ(judgement.certificates[0].revoked_at.has_value(), openssl_says_revoked)
        << verified.standard_output << verified.standard_error;
  }
}

// An OCSP response that counts decides even when a CRL says otherwise; among several CRLs the
// latest decides, whatever their order.
TEST(Revocation, OcspBeforeCrlAndLatestCrlFirst) {
  struct Row {
    const char* name;
    const char* signer;
    std::vector<std::string> crls;
    std::vector<std::string> ocsp;
    RevocationStatus status;
    const char* decided_by;
  };
  const std::vector<Row> rows = {
      // The CRL of 2021-09-01 does not list the revocation of 2022; the OCSP response does.
      {"ocsp revoked, crl good",
       "tsa-kc-after",
       {"tsa-ca-mid.der"},
       {"kc-after.der"},
       RevocationStatus::kRevoked,
       "ocsp"},
      // The OCSP response of 2021-09-01, before that revocation, outweighs the CRL of 2023.
      {"ocsp good, crl revoked",
       "tsa-kc-after",
       {"tsa-ca-current.der"},
       {"kc-after-mid.der"},
       RevocationStatus::kGood,
       "ocsp"},
      {"issuer's own response",
       "tsa-good",
       {"tsa-ca-current.der"},
       {"good-by-issuer.der"},
       RevocationStatus::kGood,
       "ocsp"},
      {"SHA-256 CertID", "tsa-good", {}, {"good-sha256.der"}, RevocationStatus::kGood, "ocsp"},
      {"mid then current",
       "tsa-kc-after",
       {"tsa-ca-mid.der", "tsa-ca-current.der"},
       {},
       RevocationStatus::kRevoked,
       "crl"},
      {"current then mid",
       "tsa-kc-after",
       {"tsa-ca-current.der", "tsa-ca-mid.der"},
       {},
       RevocationStatus::kRevoked,
       "crl"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> crls = row.crls;
    crls.push_back("root-current.der");
    const RevocationJudgement judgement =
        judged(row.signer, chain_material(row.signer, crls, row.ocsp));
    const CertificateRevocation& leaf = judgement.certificates[0];
    EXPECT_EQ(leaf.status, row.status);
    EXPECT_EQ(leaf.decided_by.value_or(""), row.decided_by);
  }
}

// Data that must not count: the certificate ends unknown (or falls back to a CRL that counts),
// and the judgement says why.
TEST(Revocation, RefusedDataLeavesTheCertificateUnknown) {
  struct Row {
    std::vector<std::string> crls;
    std::vector<std::string> ocsp;
    std::string refusal;
  };
  const std::vector<Row> rows = {
      {{},
       {"good-no-eku.der"},
       "validation.ocsp[0]: not signed by the certificate's issuer or a responder it delegated"},
      {{},
       {"good-root-issued.der"},
       "validation.ocsp[0]: not signed by the certificate's issuer or a responder it delegated"},
      {{},
       {"good-old.der"},
       "validation.ocsp[0]: producedAt 2021-04-01T00:00:00Z is before genTime "
       "2021-06-01T00:00:00Z"},
      {{"impostor.der"},
       {},
       std::string("validation.crls[0]: its signature does not verify with the key of ") +
           kTsaCaSubject},
      {{"tsa-ca-old.der"},
       {},
       "validation.crls[0]: thisUpdate 2021-04-01T00:00:00Z is before genTime "
       "2021-06-01T00:00:00Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.refusal);
    std::vector<std::string> crls = row.crls;
    crls.push_back("root-current.der");
    const RevocationJudgement judgement =
        judged("tsa-good", chain_material("tsa-good", crls, row.ocsp));
    const CertificateRevocation& leaf = judgement.certificates[0];
    EXPECT_EQ(leaf.status, RevocationStatus::kUnknown);
    EXPECT_FALSE(leaf.decided_by.has_value());
    EXPECT_TRUE(any_contains(leaf.refused, row.refusal)) << joined(leaf.refused);
    EXPECT_EQ(judgement.verdict, RevocationStatus::kUnknown);
    EXPECT_TRUE(judgement.ignored.empty()) << joined(judgement.ignored);
  }
  // A refused OCSP response gives way to a CRL that counts.
  const RevocationJudgement fallback = judged(
      "tsa-good",
      chain_material("tsa-good", {"tsa-ca-current.der", "root-current.der"}, {"good-no-eku.der"}));
  EXPECT_EQ(fallback.certificates[0].status, RevocationStatus::kGood);
  EXPECT_EQ(fallback.certificates[0].decided_by, "crl");
  EXPECT_EQ(fallback.certificates[0].refused.size(), 1u);
  // tsa-ca's delegated responder speaks for tsa-ca's certificates, not for tsa-ca itself.
  const RevocationJudgement upward =
      judged("tsa-good",
             chain_material("tsa-good", {"tsa-ca-current.der"}, {"tsa-ca-by-sub-responder.der"}));
  EXPECT_EQ(upward.certificates[0].status, RevocationStatus::kGood);
  EXPECT_EQ(upward.certificates[1].status, RevocationStatus::kUnknown);
  EXPECT_TRUE(any_contains(upward.certificates[1].refused,
                           "validation.ocsp[0]: not signed by the certificate's issuer or a "
                           "responder it delegated"))
      << joined(upward.certificates[1].refused);
}

// The edges of RFC 3161's rule and of freshness, in whole seconds: a token made in the second of a
// revocation is revoked with it, and data issued in the second of genTime counts.
TEST(Revocation, SecondsAtTheEdgesOfGenTime) {
  constexpr long kRevocation = 1'614'600'000;  // 2021-03-01T12:00:00Z, tsa-sup-before superseded
  constexpr long kMidCrl = 1'630'454'400;      // 2021-09-01T00:00:00Z, tsa-ca-mid.der thisUpdate
  struct Row {
    const char* signer;
    long gen_time;
    std::vector<std::string> crls;
    RevocationStatus status;
  };
  const std::vector<Row> rows = {
      {"tsa-sup-before", kRevocation - 1, {"tsa-ca-current.der"}, RevocationStatus::kGood},
      {"tsa-sup-before", kRevocation, {"tsa-ca-current.der"}, RevocationStatus::kRevoked},
      {"tsa-good", kMidCrl, {"tsa-ca-mid.der"}, RevocationStatus::kGood},
      {"tsa-good", kMidCrl + 1, {"tsa-ca-mid.der"}, RevocationStatus::kUnknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.signer) + " at " + std::to_string(row.gen_time));
    const auto judgement = judge_revocation(
        evidence_token(row.signer, row.gen_time), chain_material(row.signer, row.crls, {}),
        evidence_roots(), RevocationTimes{kEvidenceEvaluation, ChainCheckTime::kEvaluationTime});
    ASSERT_TRUE(judgement.ok()) << judgement.error().detail;
    EXPECT_EQ(judgement->certificates[0].status, row.status);
  }
}

// Data issued after the instant the judgement is made for does not count; earlier data that is
// not older than genTime does.
TEST(Revocation, DataAfterTheEvaluationTimeDoesNotCount) {
  constexpr long long kEvaluation = 1'654'041'600;  // 2022-06-01T00:00:00Z
  const RevocationJudgement judgement = judged(
      "tsa-kc-after",
      chain_material("tsa-kc-after", {"tsa-ca-current.der", "tsa-ca-mid.der", "root-current.der"},
                     {"kc-after.der"}),
      kEvaluation);
  const CertificateRevocation& leaf = judgement.certificates[0];
  EXPECT_EQ(leaf.status, RevocationStatus::kGood);
  EXPECT_EQ(leaf.decided_by, "crl");
  EXPECT_TRUE(any_contains(leaf.refused,
                           "validation.ocsp[0]: producedAt 2023-01-01T00:00:00Z is after the "
                           "evaluation time 2022-06-01T00:00:00Z"))
      << joined(leaf.refused);
  EXPECT_TRUE(any_contains(leaf.refused,
                           "validation.crls[0]: thisUpdate 2023-01-01T00:00:00Z is "
                           "after the evaluation time"))
      << joined(leaf.refused);
  // The root's CRL of 2023 does not count either: the intermediate is unknown.
  EXPECT_EQ(judgement.certificates[1].status, RevocationStatus::kUnknown);
}

// Material of another hierarchy, and an OCSP response that is not successful, are set aside by
// index and reason; the chain is judged from the rest.
TEST(Revocation, MaterialOfAnotherChainIsIgnored) {
  ValidationMaterial material =
      chain_material("tsa-good", {"rogue.der", "tsa-ca-current.der", "root-current.der"},
                     {"rogue.der", "good.der"});
  material.certificates.push_back(evidence_file("rogue-tsa.der"));
  // OCSPResponse { responseStatus malformedRequest }, without a response.
  material.ocsp.push_back(Bytes{0x30, 0x03, 0x0a, 0x01, 0x01});
  const RevocationJudgement judgement = judged("tsa-good", material);
  EXPECT_EQ(judgement.verdict, RevocationStatus::kGood);
  EXPECT_EQ(judgement.certificates[0].decided_by, "ocsp");
  const std::vector<std::string> expected = {
      "validation.ocsp[2]: response status 1 (malformedrequest), not successful",
      "validation.certificates[2]: not in the signer's chain",
      "validation.crls[0]: issued by CN=qeb Evidence Test Rogue Root,O=qeb evidence test, no "
      "issuer of the signer's chain",
      "validation.ocsp[0]: about no certificate of the signer's chain",
  };
  EXPECT_EQ(judgement.ignored, expected);
}

TEST(Revocation, MissingDataIsUnknown) {
  const RevocationJudgement judgement = judged("tsa-good", chain_material("tsa-good", {}, {}));
  ASSERT_EQ(judgement.certificates.size(), 2u);
  for (const CertificateRevocation& certificate : judgement.certificates) {
    EXPECT_EQ(certificate.status, RevocationStatus::kUnknown);
    EXPECT_FALSE(certificate.decided_by.has_value());
    EXPECT_FALSE(certificate.next_update.has_value());
    EXPECT_TRUE(certificate.refused.empty());
  }
  EXPECT_EQ(judgement.verdict, RevocationStatus::kUnknown);
}

// valid_until: the earliest of the chain's notAfter (signer 2030, intermediate 2035, root 2040)
// and the deciding data's nextUpdate (OCSP 2023-01-08, tsa-ca's CRL 2023-01-31, root's CRL
// 2023-01-21).
TEST(Revocation, ValidUntilIsTheEarliestBound) {
  struct Row {
    std::vector<std::string> crls;
    std::vector<std::string> ocsp;
    const char* valid_until;
  };
  const std::vector<Row> rows = {
      {{"root-current.der"}, {"good.der"}, "2023-01-08T00:00:00Z"},
      {{"tsa-ca-current.der", "root-current.der"}, {}, "2023-01-21T00:00:00Z"},
      {{"tsa-ca-current.der"}, {}, "2023-01-31T00:00:00Z"},
      {{}, {}, "2030-01-01T00:00:00Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.valid_until);
    const RevocationJudgement judgement =
        judged("tsa-good", chain_material("tsa-good", row.crls, row.ocsp));
    EXPECT_EQ(judgement.valid_until, row.valid_until);
  }
}

// A signer that expired in 2022: its chain holds at genTime only.
TEST(Revocation, ChainCheckedAtGenTimeWhenAsked) {
  const ValidationMaterial material =
      chain_material("tsa-brief", {"tsa-ca-current.der", "root-current.der"}, {});
  const Bytes token = evidence_token("tsa-brief");
  const auto now =
      judge_revocation(token, material, evidence_roots(),
                       RevocationTimes{kEvidenceEvaluation, ChainCheckTime::kEvaluationTime});
  ASSERT_FALSE(now.ok());
  EXPECT_EQ(now.error().fault, RevocationFault::kChainBroken);
  EXPECT_EQ(now.error().detail,
            "the signer's chain does not hold at 2024-01-01T00:00:00Z: certificate has expired");
  const auto then =
      judge_revocation(token, material, evidence_roots(),
                       RevocationTimes{kEvidenceEvaluation, ChainCheckTime::kGenTime});
  ASSERT_TRUE(then.ok()) << then.error().detail;
  EXPECT_EQ(then->verdict, RevocationStatus::kGood);
  EXPECT_EQ(then->valid_until, "2022-01-01T00:00:00Z");
}

// The token's query with certReq false: the token then carries no certificate.
Bytes token_without_certificates(const std::string& signer) {
  const Bytes query = build_timestamp_request(Sha256Digest{}, 0x1122334455667788);
  const unsigned char* cursor = query.data();
  const TsReqPtr request(d2i_TS_REQ(nullptr, &cursor, static_cast<long>(query.size())));
  if (!request || TS_REQ_set_cert_req(request.get(), 0) != 1) {
    throw std::runtime_error("cannot change the query");
  }
  unsigned char* der = nullptr;
  const int length = i2d_TS_REQ(request.get(), &der);
  const OpenSslMemoryPtr<unsigned char> owned(der);
  if (length <= 0) throw std::runtime_error("cannot encode the query");
  return testing::token_with_gen_time(testing::evidence_signer(signer),
                                      ByteView(der, static_cast<std::size_t>(length)),
                                      kEvidenceGenTime);
}

// The chain is built from what the token and the material hold; what is missing, or a
// certificate that did not sign the token, stops the judgement with its own fault.
TEST(Revocation, SignerAndChainComeFromTokenAndMaterial) {
  const Bytes bare = token_without_certificates("tsa-good");
  const RevocationTimes times{kEvidenceEvaluation, ChainCheckTime::kEvaluationTime};
  const auto from_material = judge_revocation(
      bare, chain_material("tsa-good", {"tsa-ca-current.der", "root-current.der"}, {}),
      evidence_roots(), times);
  ASSERT_TRUE(from_material.ok()) << from_material.error().detail;
  EXPECT_EQ(from_material->verdict, RevocationStatus::kGood);

  ValidationMaterial no_signer;
  no_signer.certificates = {evidence_file("tsa-ca.der")};
  const auto missing = judge_revocation(bare, no_signer, evidence_roots(), times);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().fault, RevocationFault::kSignerNotFound);

  ValidationMaterial no_intermediate;
  const auto broken =
      judge_revocation(evidence_token("tsa-good"), no_intermediate, evidence_roots(), times);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().fault, RevocationFault::kChainBroken);
  EXPECT_NE(broken.error().detail.find("unable to get local issuer certificate"), std::string::npos)
      << broken.error().detail;

  // A certificate with the signer's issuer and serial number but another key: the token's own
  // copy wins when it has one; else the twin is found and refused, its key not having signed.
  ValidationMaterial twin;
  twin.certificates = {evidence_file("tsa-good-twin.der"), evidence_file("tsa-ca.der")};
  const auto mismatch = judge_revocation(bare, twin, evidence_roots(), times);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().fault, RevocationFault::kSignerMismatch);
  const auto own_copy = judge_revocation(evidence_token("tsa-good"), twin, evidence_roots(), times);
  ASSERT_TRUE(own_copy.ok()) << own_copy.error().detail;
  EXPECT_EQ(own_copy->certificates[0].subject, "CN=qeb Evidence Test TSA good,O=qeb evidence test");
  EXPECT_EQ(own_copy->ignored,
            std::vector<std::string>{"validation.certificates[0]: not in the signer's chain"});

  const auto rogue =
      judge_revocation(evidence_token("rogue-tsa"), ValidationMaterial{}, evidence_roots(), times);
  ASSERT_FALSE(rogue.ok());
  EXPECT_EQ(rogue.error().fault, RevocationFault::kChainBroken);

  const auto no_root = judge_revocation(evidence_token("tsa-good"), ValidationMaterial{},
                                        TrustRoots(evidence_pki() / "absent.pem"), times);
  ASSERT_FALSE(no_root.ok());
  EXPECT_EQ(no_root.error().fault, RevocationFault::kTrustRootUnreadable);

  const auto not_a_token = judge_revocation(evidence_file("tsa-good.der"), ValidationMaterial{},
                                            evidence_roots(), times);
  ASSERT_FALSE(not_a_token.ok());
  EXPECT_EQ(not_a_token.error().fault, RevocationFault::kMalformedToken);
}

}  // namespace
}  // namespace qeb
