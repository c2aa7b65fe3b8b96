// The order and timing of the requests of one time-stamp exchange: which TSA is asked when, when a
// failed request is repeated, when a slow TSA gets company, and when the whole exchange gives up.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/result.hpp"
#include "tsa/tsa_client.hpp"
#include "tsa/tsa_plan.hpp"

namespace qeb {

// Back-off before retry n (from 1): min(4 s, 250 ms * 2^(n-1)), of which the second half is
// scaled by the jitter (uniform in [0, 1)), so that clients that failed together do not come back
// together.
inline constexpr std::chrono::milliseconds kFirstBackoff{250};
inline constexpr std::chrono::milliseconds kLongestBackoff{4'000};
// A Retry-After longer than this (or reaching past the exchange's time bound) ends the attempts
// at that TSA instead of being waited out.
inline constexpr std::chrono::milliseconds kLongestRetryAfter{30'000};

std::chrono::milliseconds backoff_delay(unsigned retry, double jitter);

// The wait that a Retry-After value asks for (RFC 9110 section 10.2.3): delay-seconds, or an
// HTTP-date in any of its three forms (IMF-fixdate, RFC 850, asctime) measured from `now`, a date
// in the past giving zero. Nothing for any other text, or for a date when the clock reads before
// 1970.
std::optional<std::chrono::milliseconds> parse_retry_after(std::string_view value,
                                                           std::optional<EpochNanos> now);

// Runs the exchange of request_tsa_imprint for `digest`.
Result<TsaResponse, TsaError> run_tsa_schedule(const MessageImprint& digest, const TsaPlan& plan,
                                               const TsaClientContext& context);

}  // namespace qeb
