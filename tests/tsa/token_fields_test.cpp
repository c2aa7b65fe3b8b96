// Reading a token's signed TSTInfo and a TimeStampReq with libcrypto's decoders, checked against
// real tokens of the public TSA and against what the openssl program reads from them.
#include "tsa/token_fields.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/hex.hpp"
#include "support/loopback_tsa.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/tsa_request.hpp"
#include "tsa/tsa_test_support.hpp"

namespace qeb {
namespace {

using testing::concat;
using testing::hex_bytes;

Bytes freetsa(const std::string& name) {
  return testing::file_bytes(testing::vector_dir() / "freetsa" / name);
}

// The five real tokens: genTime as openssl prints it, the SHA-256 imprint only where there is one,
// and the nonce of the request that obtained the token.
TEST(ReadTokenFields, RealTokensOfThePublicTsa) {
  // Token 5 is the one with a SHA-256 imprint. A token over another hash is still read, with its
  // imprint left empty, whereas a request over another hash is refused outright.
  for (int n = 1; n <= 5; ++n) {
    SCOPED_TRACE(n);
    const Bytes token = freetsa("freetsa_" + std::to_string(n) + ".token.der");
    const auto fields = read_token_fields(token);
    ASSERT_TRUE(fields) << fields.error().detail;
    EXPECT_EQ(fields->gen_time, testing::openssl_gen_time(token));
    if (n == 5) {
      ASSERT_TRUE(fields->imprint);
      EXPECT_EQ(hex_encode(*fields->imprint),
                "e49a897aac4c981921270a3f79e46885c9952fc5ba1ab4c0cdef380be7737481");
    } else {
      EXPECT_FALSE(fields->imprint);  // SHA-512
    }
    if (n <= 3) {
      const auto request = read_request_fields(freetsa("freetsa_" + std::to_string(n) + ".tsq"));
      ASSERT_FALSE(request);  // a SHA-512 request is not one of ours
      EXPECT_EQ(request.error(), "request messageImprint is not a SHA-256 digest of 32 bytes");
    }
  }
}

// One query seen from both sides: read_request_fields on the query and read_token_fields on the
// token openssl made for it must give the same digest and the same nonce, as decimal text.
TEST(ReadTokenFields, NonceAndSigningTimeOfATokenForOurRequest) {
  testing::TempDir pki;
  testing::make_test_pki(pki.path());
  Sha256Digest digest{};
  digest.fill(0xA5);
  // The top bit is set, so the DER INTEGER needs a 00 byte in front, nine content bytes in all,
  // and a signed 64-bit reading would come out negative.
  const std::uint64_t nonce = 0xF123456789ABCDEFu;
  const Bytes query = build_timestamp_request(digest, nonce);
  const Bytes token = testing::openssl_ts_token(pki.path(), query);

  const auto fields = read_token_fields(token);
  ASSERT_TRUE(fields) << fields.error().detail;
  EXPECT_EQ(fields->imprint, digest);
  EXPECT_EQ(fields->nonce, std::to_string(nonce));
  EXPECT_EQ(fields->gen_time, testing::openssl_gen_time(token));
  ASSERT_TRUE(fields->signing_time);  // openssl's signer adds it to the signed attributes

  const auto request = read_request_fields(query);
  ASSERT_TRUE(request) << request.error();
  EXPECT_EQ(request->imprint, digest);
  EXPECT_EQ(request->nonce, std::to_string(nonce));
}

struct MalformedCase {
  const char* name;
  Bytes token;
  std::string detail;
};

// The rows fail for different reasons: the bytes do not decode, bytes are left over after
// decoding, the outer content type is wrong, or the type of the signed content is. The exact
// detail text is compared, so a row refused for another reason fails the test.
TEST(ReadTokenFields, RefusesWhatIsNotOneTimeStampToken) {
  const Bytes token = freetsa("freetsa_5.token.der");
  testing::TempDir work;
  testing::make_test_pki(work.path());
  // A genuine SignedData over id-data: a CMS signature, not a time-stamp token.
  testing::write_file(work / "data.txt", "some content");
  // -nodetach keeps the content inside the signature, so signed.der is a complete SignedData and
  // the type of what it holds is what gets refused.
  const auto signed_data = testing::run_process(
      {"openssl", "cms", "-sign", "-in", (work / "data.txt").string(), "-signer",
       (work / "tsa.pem").string(), "-inkey", (work / "tsa.key").string(), "-outform", "DER",
       "-nodetach", "-out", (work / "signed.der").string()});
  ASSERT_EQ(signed_data.exit_status, 0) << signed_data.standard_error;

  // Leftover bytes are counted raw: the header 18 0F plus 15 characters makes 17. That row matters
  // because find_generalized_time takes the last time it meets and would report 1999 for it. The
  // id-data ContentInfo is well formed, 11 bytes of identifier and 4 of content filling its 0F, so
  // it gets as far as the check of its type.
  const MalformedCase cases[] = {
      {"empty", {}, "token is not a DER CMS ContentInfo"},
      {"cut in half",
       Bytes(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(token.size() / 2)),
       "token is not a DER CMS ContentInfo"},
      {"the whole TimeStampResp", freetsa("freetsa_5.tsr"), "token is not a DER CMS ContentInfo"},
      {"one byte after it", concat({token, hex_bytes("00")}),
       "1 bytes follow the token's DER encoding"},
      {"a GeneralizedTime after it",
       concat({token, hex_bytes("18 0F"), as_bytes("19990101000000Z")}),
       "17 bytes follow the token's DER encoding"},
      {"SignedData over id-data", testing::file_bytes(work / "signed.der"),
       "token content type is not id-ct-TSTInfo"},
      {"ContentInfo of id-data", hex_bytes("30 0F 06 09 2A 86 48 86 F7 0D 01 07 01 A0 02 04 00"),
       "token content type is not SignedData"},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fields = read_token_fields(c.token);
    ASSERT_FALSE(fields);
    EXPECT_EQ(fields.error().fault, TokenFault::kMalformed);
    EXPECT_EQ(fields.error().detail, c.detail);
  }
}

TEST(ReadRequestFields, RefusesWhatIsNotOneSha256Request) {
  Sha256Digest digest{};
  const Bytes query = build_timestamp_request(digest, 1);
  // A token is a SEQUENCE too, but starts with an OBJECT IDENTIFIER where a TimeStampReq has its
  // version INTEGER. The two bytes 05 00 are a whole NULL element and still count as leftover.
  const struct {
    const char* name;
    Bytes request;
    std::string error;
  } cases[] = {
      {"empty", {}, "request is not a DER TimeStampReq"},
      {"a token", freetsa("freetsa_5.token.der"), "request is not a DER TimeStampReq"},
      {"bytes after it", concat({query, hex_bytes("05 00")}),
       "2 bytes follow the request's DER encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto request = read_request_fields(c.request);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), c.error);
  }
}

}  // namespace
}  // namespace qeb
