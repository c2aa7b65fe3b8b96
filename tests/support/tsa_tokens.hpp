// Real RFC 3161 tokens made offline by `openssl ts -reply` under a test PKI, and forgeries built
// from them with libcrypto's own CMS structures: what an attacker can change without the TSA's key.
#pragma once

#include <openssl/ts.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "support/blocking_transport.hpp"

namespace qeb::testing {

// The DER TimeStampResp that `openssl ts -reply` gives for `query` under the PKI of make_test_pki.
Bytes openssl_ts_reply(const std::filesystem::path& pki_dir, ByteView query);

// The timeStampToken (CMS ContentInfo) inside such a reply.
Bytes openssl_ts_token(const std::filesystem::path& pki_dir, ByteView query);

// The token with `SEQUENCE { sha256, OCTET STRING digest }` added to the SignedData's
// digestAlgorithms set, which lies outside what the TSA signs.
Bytes with_digest_algorithm_imprint(ByteView token, const Sha256Digest& digest);

// The token with an unsigned signingTime attribute holding `generalized_time`
// (e.g. "19990101000000Z"), also outside what the TSA signs.
Bytes with_unsigned_signing_time(ByteView token, std::string_view generalized_time);

// The token re-encoded through libcrypto without a change (the baseline for the two above).
Bytes reencoded(ByteView token);

// Answers every post as a TSA would, without a network: `openssl ts -reply` over the posted query,
// then `alter` (when set) applied to the reply body.
class OpensslTsaTransport final : public BlockingTransport {
 public:
  explicit OpensslTsaTransport(std::filesystem::path pki_dir,
                               std::function<Bytes(const Bytes& reply, ByteView query)> alter = {});
  HttpsOutcome post(const std::string& url, std::string_view content_type, ByteView body) override;

  int calls = 0;

 private:
  std::filesystem::path pki_dir_;
  std::function<Bytes(const Bytes&, ByteView)> alter_;
};

}  // namespace qeb::testing

namespace qeb::testing {

// The genTime that `openssl ts -reply -token_in -text` prints for a token, as
// "YYYY-MM-DDThh:mm:ssZ" (an outside reading of the TSTInfo).
std::string openssl_gen_time(ByteView token);

}  // namespace qeb::testing

namespace qeb::testing {

// A TSA's signing certificate and key, and the certificates its tokens carry besides the signer's
// own (when the query asks for certificates).
struct TsaSigner {
  std::filesystem::path certificate;
  std::filesystem::path key;
  std::filesystem::path extra_certificates;  // PEM; empty: none
};

// The signer `name` of a PKI made by make_test_pki, with the PKI's time-stamping root as the extra
// certificate: "tsa" (valid for five years from the PKI's making), "tsa-expired" (valid from
// 2020-01-01T00:00:00Z to 2021-01-01T00:00:00Z) or one that add_tsa_signer added.
TsaSigner pki_signer(const std::filesystem::path& pki_dir, const std::string& name = "tsa");

// What a token by a signer of the revocation PKI (make_revocation_pki in
// support/loopback_revocation.hpp) carries besides the signer's certificate, when the query asks
// for certificates.
enum class TokenCertificates {
  kIntermediateAndRoot,  // the intermediate CA and the time-stamping root
  kIntermediate,         // the intermediate CA only
  kRoot,                 // the root only: a verifier must find the intermediate elsewhere
  kNone,
};

// The signer `name` of the revocation PKI in `pki_dir`, issued by its intermediate CA:
// "tsa-int-good", "tsa-int-revoked-before", "tsa-int-revoked-after", "tsa-int-compromised",
// "tsa-int-unspecified" or "tsa-int-unlisted".
TsaSigner intermediate_signer(
    const std::filesystem::path& pki_dir, const std::string& name,
    TokenCertificates certificates = TokenCertificates::kIntermediateAndRoot);

// Adds the TSA signing certificate `name` (name.pem, name.key) under the time-stamping root of
// the PKI in `pki_dir`, valid from `not_before` to `not_after` (seconds since the epoch; the root
// is valid from 2000 on): for example a signer that expires a few days after a token's genTime.
// Throws when make_pki.sh fails.
TsaSigner add_tsa_signer(const std::filesystem::path& pki_dir, const std::string& name,
                         long not_before, long not_after);

// The DER TimeStampResp that libcrypto's TSA responder grants for `query`, signed by `signer`,
// with genTime `gen_time_seconds` (seconds since the epoch, no fraction), serial number 1 and
// policy 1.2.3.4.1, while its signed signingTime attribute is the current time; with an accuracy
// of `accuracy_seconds` when that is not 0, else none. Throws when the responder grants no token.
Bytes reply_with_gen_time(const TsaSigner& signer, ByteView query, long gen_time_seconds,
                          int accuracy_seconds = 0);

// The token of such a reply: a genuine token in which the two signed times may differ.
Bytes token_with_gen_time(const TsaSigner& signer, ByteView query, long gen_time_seconds,
                          int accuracy_seconds = 0);

// The same, signed by the PKI's signer "tsa".
Bytes token_with_gen_time(const std::filesystem::path& pki_dir, ByteView query,
                          long gen_time_seconds);

// A TSA signing certificate with the key of the PKI's signer "tsa", issued by its time-stamping
// root, valid from 2020-01-01 to 2049-12-31, with the extensions of make_pki.sh's TSA signers:
// its subject holds `subject` (pairs of a short name such as "CN" and the bytes of a UTF8String,
// in order), and its subjectAltName `alt_name` when that is not null (`openssl ts -verify` accepts
// a token's TSA name only when it is the signer's subject or one of its alternative names).
// Written as `file_stem`.pem into `directory`. Throws when libcrypto cannot make it.
TsaSigner tsa_signer_with_names(const std::filesystem::path& pki_dir,
                                const std::filesystem::path& directory,
                                const std::string& file_stem,
                                const std::vector<std::pair<std::string, std::string>>& subject,
                                const GENERAL_NAME* alt_name);

// A change a test makes to a TSTInfo before it is signed: its TSA name, serial number, policy.
using TstInfoChange = std::function<void(TS_TST_INFO* tst_info)>;

// A genuine token as token_with_gen_time makes it, whose TSTInfo `change` alters before `signer`
// signs it again with libcrypto's PKCS#7 signing and the signed attributes of its TSA responder
// (content type, the responder's ESS signing-certificate-v2, signing time): `openssl ts -verify`
// accepts it as the TSA's own. Throws when libcrypto cannot make it.
Bytes token_with_tst_info(const TsaSigner& signer, ByteView query, long gen_time_seconds,
                          const TstInfoChange& change);

// `query` (a DER TimeStampReq) with its nonce replaced by the INTEGER of `decimal` ("-5", "0").
Bytes with_request_nonce(ByteView query, const std::string& decimal);

// Answers every post as a TSA whose clock stands still: reply_with_gen_time for the posted query.
// ECDSA signatures differ in length from one signing to the next (70 to 72 bytes of DER); this
// TSA signs again until the signature takes its longest form, so that all its tokens for queries
// of one shape have one size.
class StillClockTsaTransport final : public BlockingTransport {
 public:
  StillClockTsaTransport(TsaSigner signer, long gen_time_seconds);
  HttpsOutcome post(const std::string& url, std::string_view content_type, ByteView body) override;

  int calls = 0;
  std::vector<Bytes> tokens;  // the token of each reply, in order

 private:
  TsaSigner signer_;
  long gen_time_seconds_;
};

}  // namespace qeb::testing
