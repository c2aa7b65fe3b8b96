// Gathering validation material from files a user brings, without the network: what concerns the
// token's chain and is signed by its issuer (or a delegated responder) is kept, the rest refused
// by index; data that does not speak for genTime leaves its certificate missing. The PKI and its
// CRLs and OCSP responses come from the openssl program at chosen times (make_evidence_pki.sh).
#include "evidence/gathering.hpp"

#include <gtest/gtest.h>

#include "evidence/evidence_pki.hpp"

namespace qeb {
namespace {

using testing::evidence_file;
using testing::evidence_pki;
using testing::evidence_roots;
using testing::evidence_token;
using testing::joined;
using testing::kEvidenceEvaluation;

// The position of a name in its list matters: a refused file is reported by its number counted
// from 1, so the second entry of `crls` appears as "--crl 2". Passing false for
// `with_intermediate` withholds the signer's issuer.
GatheringSources offline(const std::vector<std::string>& crls, const std::vector<std::string>& ocsp,
                         bool with_intermediate = true) {
  GatheringSources sources;
  sources.use_network = false;
  // The tokens carry the signer's certificate alone, so with the network off the issuer can come
  // only from here.
  if (with_intermediate) sources.extra_certificates = {evidence_file("tsa-ca.der")};
  for (const std::string& name : crls) sources.crl_files.push_back(evidence_file("crl/" + name));
  for (const std::string& name : ocsp) sources.ocsp_files.push_back(evidence_file("ocsp/" + name));
  return sources;
}

// Each list puts one usable file first and two unusable ones after it. The OCSP response answers
// for the signer's certificate and the root's CRL for the intermediate, so nothing is missing.
TEST(Gathering, KeepsTheChainsDataAndRefusesTheRestByIndex) {
  const auto gathered =
      gather_validation_material(evidence_token("tsa-good"), evidence_roots(),
                                 offline({"root-current.der", "rogue.der", "impostor.der"},
                                         {"good.der", "rogue.der", "good-no-eku.der"}),
                                 kEvidenceEvaluation);
  ASSERT_TRUE(gathered) << gathered.error();
  const ValidationMaterial& material = gathered->material;
  // The comparison includes order: the signer first, then its issuer. The root is not part of the
  // material; it comes from the trust roots.
  EXPECT_EQ(material.certificates,
            (std::vector<Bytes>{evidence_file("tsa-good.der"), evidence_file("tsa-ca.der")}));
  EXPECT_EQ(material.ocsp, std::vector<Bytes>{evidence_file("ocsp/good.der")});
  EXPECT_EQ(material.crls, std::vector<Bytes>{evidence_file("crl/root-current.der")});
  // This is the evaluation time passed in, 1704067200, written as UTC, so the result does not
  // depend on the clock.
  EXPECT_EQ(material.gathered_at, "2024-01-01T00:00:00Z");
  EXPECT_TRUE(gathered->missing.empty()) << joined(gathered->missing);
  const std::string refused = joined(gathered->refused);
  // Two refusals per list. The searches below work on the joined text and so do not depend on the
  // order of the entries.
  ASSERT_EQ(gathered->refused.size(), 4u) << refused;
  EXPECT_NE(refused.find("--ocsp 2: about no certificate of the signer's chain"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("--ocsp 3: not signed by the certificate's issuer"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("--crl 2: issued by"), std::string::npos) << refused;
  EXPECT_NE(refused.find("--crl 3: its signature does not verify"), std::string::npos) << refused;
}

// The first run brings two CRLs of one issuer, the second an OCSP response beside a CRL for the
// same certificate.
TEST(Gathering, OcspDecidesOverACrlAndTheLatestCrlIsKept) {
  const auto gathered = gather_validation_material(
      evidence_token("tsa-good"), evidence_roots(),
      offline({"tsa-ca-mid.der", "tsa-ca-current.der", "root-current.der"}, {}),
      kEvidenceEvaluation);
  ASSERT_TRUE(gathered) << gathered.error();
  EXPECT_EQ(gathered->material.crls, (std::vector<Bytes>{evidence_file("crl/tsa-ca-current.der"),
                                                         evidence_file("crl/root-current.der")}));
  // The superseded tsa-ca-mid.der is dropped silently: it is neither kept nor reported as refused.
  EXPECT_TRUE(gathered->refused.empty()) << joined(gathered->refused);

  const auto with_ocsp = gather_validation_material(
      evidence_token("tsa-good"), evidence_roots(),
      offline({"tsa-ca-current.der", "root-current.der"}, {"good.der"}), kEvidenceEvaluation);
  ASSERT_TRUE(with_ocsp) << with_ocsp.error();
  EXPECT_EQ(with_ocsp->material.ocsp, std::vector<Bytes>{evidence_file("ocsp/good.der")});
  // The response covers the signer's certificate only, so the intermediate still needs the root's
  // CRL.
  EXPECT_EQ(with_ocsp->material.crls, std::vector<Bytes>{evidence_file("crl/root-current.der")});
}

TEST(Gathering, DataFromBeforeGenTimeLeavesItsCertificateMissing) {
  const auto gathered = gather_validation_material(
      evidence_token("tsa-good"), evidence_roots(),
      offline({"tsa-ca-old.der", "root-current.der"}, {"good-old.der"}), kEvidenceEvaluation);
  ASSERT_TRUE(gathered) << gathered.error();
  // One entry although two old files were brought: the list counts certificates, not files.
  ASSERT_EQ(gathered->missing.size(), 1u) << joined(gathered->missing);
  const std::string& missing = gathered->missing.front();
  // With position 0, rfind can match only at the start, so this tests for a prefix.
  EXPECT_EQ(missing.rfind("no revocation data for ", 0), 0u) << missing;
  EXPECT_NE(missing.find("is before genTime 2021-06-01T00:00:00Z"), std::string::npos) << missing;
  EXPECT_TRUE(gathered->material.ocsp.empty());
  EXPECT_EQ(gathered->material.crls, std::vector<Bytes>{evidence_file("crl/root-current.der")});
  // Old data is not foreign: it is missing, not refused.
  EXPECT_TRUE(gathered->refused.empty()) << joined(gathered->refused);
}

// A chain that stops at the signer is still a successful result; the gap shows up as a single
// missing entry.
TEST(Gathering, WithoutTheIntermediateOfflineTheIssuerIsMissing) {
  const auto gathered =
      gather_validation_material(evidence_token("tsa-good"), evidence_roots(),
                                 offline({}, {"good.der"}, false), kEvidenceEvaluation);
  ASSERT_TRUE(gathered) << gathered.error();
  EXPECT_EQ(gathered->material.certificates, std::vector<Bytes>{evidence_file("tsa-good.der")});
  ASSERT_EQ(gathered->missing.size(), 1u) << joined(gathered->missing);
  EXPECT_EQ(gathered->missing.front().rfind("no issuer for ", 0), 0u) << gathered->missing.front();
}

TEST(Gathering, FailsOnlyForAnUnreadableTokenOrTrustRoot) {
  const Bytes token = evidence_token("tsa-good");
  // Without its last byte the token is shorter than its outer DER length says.
  EXPECT_FALSE(gather_validation_material(Bytes(token.begin(), token.end() - 1), evidence_roots(),
                                          offline({}, {}), kEvidenceEvaluation));
  // The unreadable root file surfaces as a failed result of the call, not as an exception from the
  // constructor.
  EXPECT_FALSE(gather_validation_material(token, TrustRoots(evidence_pki() / "no-such.pem"),
                                          offline({}, {}), kEvidenceEvaluation));
  GatheringSources garbage = offline({}, {});
  // An empty SEQUENCE: well-formed DER, but with none of the fields of a CRL.
  garbage.crl_files = {Bytes{0x30, 0x00}};
  // Parentheses give a count and a fill value, here one byte more than the limit; braces would
  // list the bytes themselves.
  garbage.ocsp_files = {Bytes(kMaxValidationEntryBytes + 1, 0x30)};
  const auto gathered =
      gather_validation_material(token, evidence_roots(), garbage, kEvidenceEvaluation);
  ASSERT_TRUE(gathered) << gathered.error();
  // The exact text also fixes the order: OCSP refusals come before CRL refusals, each numbered
  // within its own list.
  EXPECT_EQ(joined(gathered->refused),
            "--ocsp 1: not a DER OCSP response\n--crl 1: not a DER CRL\n");
}

}  // namespace
}  // namespace qeb
