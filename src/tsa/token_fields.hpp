// What an RFC 3161 time-stamp token and a TimeStampReq say, read with libcrypto's own decoders
// (the ones the `openssl ts` command uses). The time and the imprint come from the TSTInfo that the
// TSA signed; bytes outside it (the SignedData's digestAlgorithms, unsigned attributes, anything
// after the token) decide nothing.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "base/openssl_handles.hpp"
#include "base/result.hpp"
#include "tsa/message_imprint.hpp"
#include "tsa/trust_certificate.hpp"

namespace qeb {

struct TokenFields {
  std::string gen_time;  // genTime, "YYYY-MM-DDThh:mm:ssZ", fraction dropped
  // hashedMessage of the messageImprint; absent unless it is SHA-256 over 32 bytes, the only
  // imprint this program makes and accepts
  std::optional<Sha256Digest> imprint;
  // The messageImprint when it is SHA-256 over 32 bytes or SHA-512 over 64 bytes (the imprint of a
  // re-hashed renewal link); absent for any other.
  std::optional<MessageImprint> message_imprint;
  std::optional<std::string> nonce;         // decimal; absent when the TSTInfo carries none
  std::optional<std::string> signing_time;  // the sole signer's signed signingTime, same form
};

enum class TokenFault {
  kMalformed,  // not one DER ContentInfo of SignedData over an id-ct-TSTInfo, or bytes after it
  kTimeUnreadable,  // genTime is not a valid GeneralizedTime
};

struct TokenReadError {
  TokenFault fault = TokenFault::kMalformed;
  std::string detail;  // one line, names the fault; never the token's bytes
};

// Decodes a timeStampToken (RFC 3161 section 2.4.2: a CMS ContentInfo, RFC 5652) and reads its
// TSTInfo. The whole input must be the one DER element.
Result<TokenFields, TokenReadError> read_token_fields(ByteView token);

// A token decoded as read_token_fields decodes it: the ContentInfo and its TSTInfo, both owned.
struct DecodedToken {
  Pkcs7Ptr content_info;
  TsTstInfoPtr tst_info;
};
Result<DecodedToken, TokenReadError> decode_token(ByteView token);

// The text callers give for a token without a SHA-256 imprint.
inline constexpr const char* kImprintNotSha256 =
    "messageImprint is not a SHA-256 digest of 32 bytes";

// The text for a token without a SHA-512 imprint where a re-hashed renewal link asks for one.
inline constexpr const char* kImprintNotSha512 =
    "messageImprint is not a SHA-512 digest of 64 bytes";

struct RequestFields {
  Sha256Digest imprint{};            // of a SHA-256 request; zero for a SHA-512 one
  std::optional<std::string> nonce;  // decimal
  MessageImprint message_imprint;    // the request's, of the algorithm it was read for
};

// Decodes a TimeStampReq (RFC 3161 section 2.4.1); the whole input must be the one DER element
// and its messageImprint SHA-256 over 32 bytes. The error is one line.
Result<RequestFields> read_request_fields(ByteView request);

// The same for a request whose messageImprint must be `algorithm` over a digest of its length
// ("request messageImprint is not a SHA-512 digest of 64 bytes" otherwise).
Result<RequestFields> read_request_fields(ByteView request, ImprintAlgorithm algorithm);

// Checks, in process and with the routine that `openssl ts -verify` runs, that the token's CMS
// signature is valid, that its signer certificate is a time-stamping certificate that chains to
// a certificate in one of the files of `trust_roots` at the current time, and that its imprint is
// `digest` (its bytes; the algorithm is the caller's to compare). `untrusted` (DER certificates)
// joins the token's own certificates as intermediates the chain may pass through (`openssl ts
// -verify -untrusted`). The error is libcrypto's description, one line.
Status verify_token_signature(ByteView token, ByteView digest, const TrustRoots& trust_roots,
                              const std::vector<Bytes>& untrusted = {});

}  // namespace qeb
