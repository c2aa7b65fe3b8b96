/*
 * Reads a token's genTime and declared accuracy and judges that time against a clock reading.
 * read_token_time decodes the token and fills a TokenTime, keeping whole seconds and fraction
 * apart. is_after_clock joins them again in nanoseconds and needs only that value, not the token.
 */
#include "tsa/token_time.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/ts.h>

#include <string_view>

#include "base/asn1_text.hpp"

namespace qeb {
namespace {

constexpr __int128 kNanosPerSecond = 1'000'000'000;

std::uint64_t accuracy_part(const ASN1_INTEGER* integer) {
  std::uint64_t value = 0;
  // A part too large for 64 bits reads as 0: it then widens nothing.
  if (integer != nullptr && ASN1_INTEGER_get_uint64(&value, integer) != 1) {
    // libcrypto queues errors per thread, so an entry left here could be taken for the failure of
    // a later call.
    ERR_clear_error();
    return 0;
  }
  return value;
}

// The digits after the seconds of a GeneralizedTime ("YYYYMMDDhhmmss.fffZ"), as nanoseconds;
// digits beyond the ninth are dropped, which only moves genTime earlier by less than a nanosecond.
std::uint32_t fraction_nanos(const ASN1_GENERALIZEDTIME* time) {
  const std::string_view raw(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                             static_cast<std::size_t>(ASN1_STRING_length(time)));
  // Offset 14 follows the fourteen date and time digits; the first fraction digit is at 15.
  if (raw.size() < 16 || raw[14] != '.') return 0;
  std::uint32_t nanos = 0;
  std::uint32_t scale = 100'000'000;
  for (std::size_t i = 15; i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++i) {
    // ".25" adds 2 * 100,000,000 and 5 * 10,000,000, giving 250,000,000; after the ninth digit
    // scale is 0.
    nanos += static_cast<std::uint32_t>(raw[i] - '0') * scale;
    scale /= 10;
  }
  return nanos;
}

}  // namespace

Result<TokenTime, TokenReadError> read_token_time(ByteView token) {
  auto decoded = decode_token(token);
  if (!decoded) return fail(decoded.error());
  const ASN1_GENERALIZEDTIME* gen_time = TS_TST_INFO_get_time(decoded->tst_info.get());
  // OpenSSL's time types share one struct, so only the tag tells them apart; fraction_nanos relies
  // on the four-digit year.
  const auto text = gen_time != nullptr && gen_time->type == V_ASN1_GENERALIZEDTIME
                        ? asn1_time_utc_text(gen_time)
                        : std::nullopt;
  const auto seconds = text ? asn1_time_epoch_seconds(gen_time) : std::nullopt;
  if (!text || !seconds) {
    ERR_clear_error();
    return fail(
        TokenReadError{TokenFault::kTimeUnreadable, "genTime is not a valid GeneralizedTime"});
  }
  TokenTime time;
  time.gen_time = *text;
  time.gen_time_seconds = *seconds;
  time.gen_time_nanos = fraction_nanos(gen_time);
  if (const TS_ACCURACY* accuracy = TS_TST_INFO_get_accuracy(decoded->tst_info.get())) {
    time.accuracy = TokenAccuracy{accuracy_part(TS_ACCURACY_get_seconds(accuracy)),
                                  accuracy_part(TS_ACCURACY_get_millis(accuracy)),
                                  accuracy_part(TS_ACCURACY_get_micros(accuracy))};
  }
  return time;
}

bool is_after_clock(const TokenTime& time, EpochNanos clock_now) {
  // 128 bits hold every sum here: 64-bit parts times 10^9 stay below 2^94.
  const __int128 gen_time =
      static_cast<__int128>(time.gen_time_seconds) * kNanosPerSecond + time.gen_time_nanos;
  const __int128 allowance = static_cast<__int128>(time.accuracy.seconds) * kNanosPerSecond +
                             static_cast<__int128>(time.accuracy.millis) * 1'000'000 +
                             static_cast<__int128>(time.accuracy.micros) * 1'000 +
                             static_cast<__int128>(kClockSkewSeconds) * kNanosPerSecond;
  // With genTime 1000.5 s, accuracy 1 s and skew 300 s this is 699.5 s: a clock at 699 s gives
  // true, one at 700 s false.
  const __int128 earliest_true_time = gen_time - allowance;
  // The sign is tested first, so a negative time is never cast to EpochNanos; equality counts as
  // not after.
  return earliest_true_time > 0 && static_cast<EpochNanos>(earliest_true_time) > clock_now;
}

}  // namespace qeb
