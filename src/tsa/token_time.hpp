// A time-stamp token's genTime set against a clock: a TSA with a correct clock never dates a token
// after the moment it is received, beyond the accuracy it declares (RFC 3161 section 2.4.2).
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "tsa/token_details.hpp"
#include "tsa/token_fields.hpp"

namespace qeb {

// The skew allowed between a TSA's clock and this machine's, beyond the token's accuracy.
inline constexpr long long kClockSkewSeconds = 300;  // five minutes

struct TokenTime {
  std::string gen_time;              // "YYYY-MM-DDThh:mm:ssZ", fraction dropped
  long long gen_time_seconds = 0;    // whole seconds since 1970 (negative before it)
  std::uint32_t gen_time_nanos = 0;  // the fraction of genTime, to nanoseconds
  TokenAccuracy accuracy;            // all parts 0 when the TSTInfo carries none
};

// Reads genTime and accuracy from the token's signed TSTInfo; fails as read_token_fields does.
Result<TokenTime, TokenReadError> read_token_time(ByteView token);

// True when genTime lies after `clock_now` (nanoseconds since 1970) by more than the token's
// accuracy plus kClockSkewSeconds.
bool is_after_clock(const TokenTime& time, EpochNanos clock_now);

}  // namespace qeb
