// Real RFC 3161 tokens made offline by `openssl ts -reply` under a test PKI, and forgeries built
// from them with libcrypto's own CMS structures: what an attacker can change without the TSA's key.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "tsa/https_transport.hpp"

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
class OpensslTsaTransport final : public HttpsTransport {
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

// A token made in process by libcrypto's TSA responder under the PKI of make_test_pki, whose
// genTime is `gen_time_seconds` (seconds since the epoch) while its signed signingTime attribute
// is the current time: a genuine token in which the two signed times differ.
Bytes token_with_gen_time(const std::filesystem::path& pki_dir, ByteView query,
                          long gen_time_seconds);

}  // namespace qeb::testing
