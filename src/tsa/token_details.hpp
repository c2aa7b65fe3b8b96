// The details of a time-stamp token for reports: what its signed TSTInfo says beyond the time and
// the imprint, and who signed it, read with libcrypto's decoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "tsa/token_fields.hpp"

namespace qeb {

struct TokenAccuracy {  // RFC 3161 section 2.4.2: each part absent reads as 0
  std::uint64_t seconds = 0;
  std::uint64_t millis = 0;
  std::uint64_t micros = 0;
};

struct TokenSigner {       // the signer's certificate, as the token carries it
  std::string subject;     // RFC 2253 form
  std::string issuer;      // RFC 2253 form
  std::string not_before;  // "YYYY-MM-DDThh:mm:ssZ"
  std::string not_after;
  long long not_after_epoch = 0;  // seconds since 1970
};

struct TokenDetails {
  std::string gen_time;              // genTime with its fraction of a second as the TSA wrote it
  long long gen_time_epoch = 0;      // whole seconds since 1970
  std::string serial_number;         // decimal
  std::string policy;                // dotted OID
  std::optional<std::string> nonce;  // decimal
  std::optional<TokenAccuracy> accuracy;
  bool ordering = false;
  std::optional<std::string> tsa_name;  // as openssl prints a GeneralName ("DirName:/O=.../CN=...")
  std::string hash_algorithm;           // of the message imprint: "sha256", "sha512", ...
  std::optional<TokenSigner> signer;    // absent when the token carries no certificate of it
  // The earliest notAfter among the certificates the token carries ("YYYY-MM-DDThh:mm:ssZ").
  std::optional<std::string> earliest_expiry;
  long long earliest_expiry_epoch = 0;
};

// Reads a token's details; fails as read_token_fields does (the error is its detail).
Result<TokenDetails, TokenReadError> read_token_details(ByteView token);

}  // namespace qeb
