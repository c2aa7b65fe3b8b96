/*
 * Reads the real-time clock and converts readings to and from text. EpochNanos is unsigned, so a
 * time before the epoch is turned away before conversion; it would otherwise wrap to a huge value.
 * The parser accepts a text only if utc_seconds_text writes the same characters back, so a change
 * of format must be made in both.
 */
#include "base/clock.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace qeb {

std::optional<EpochNanos> SystemWallClock::now() const {
  timespec reading{};
  clock_gettime(CLOCK_REALTIME, &reading);
  if (reading.tv_sec < 0) return std::nullopt;
  // Widened before multiplying, so the product is formed in 128 bits.
  return static_cast<EpochNanos>(reading.tv_sec) * 1'000'000'000u +
         static_cast<EpochNanos>(reading.tv_nsec);
}

std::string to_decimal(EpochNanos value) {
  std::string digits;
  // The body runs once even for zero, giving "0". Digits come out lowest first, 120 as "021",
  // hence the reversal.
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::string utc_seconds_text(EpochNanos since_epoch) {
  const auto seconds = static_cast<time_t>(since_epoch / 1'000'000'000u);
  tm calendar{};
  gmtime_r(&seconds, &calendar);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", calendar.tm_year + 1900,
                calendar.tm_mon + 1, calendar.tm_mday, calendar.tm_hour, calendar.tm_min,
                calendar.tm_sec);
  return text;
}

std::optional<long long> parse_utc_seconds_text(std::string_view text) {
  // The digits and separators first; the calendar is then judged by a round trip, since timegm
  // carries an out-of-range field (February 30, 24:00, second 60) into the next one.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    // A "d" in the shape takes any digit, other characters only themselves; field() below relies
    // on this and checks nothing.
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return std::nullopt;
  }
  const auto field = [&](std::size_t at, std::size_t length) {
    int value = 0;
    for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
    return value;
  };
  tm calendar{};
  calendar.tm_year = field(0, 4) - 1900;
  calendar.tm_mon = field(5, 2) - 1;
  calendar.tm_mday = field(8, 2);
  calendar.tm_hour = field(11, 2);
  calendar.tm_min = field(14, 2);
  calendar.tm_sec = field(17, 2);
  const time_t seconds = timegm(&calendar);
  if (seconds < 0) return std::nullopt;
  const auto since_epoch = static_cast<EpochNanos>(seconds) * 1'000'000'000u;
  // "2023-02-30T00:00:00Z" becomes March 2 in timegm, is written back as "2023-03-02T00:00:00Z"
  // and so is refused.
  if (utc_seconds_text(since_epoch) != text) return std::nullopt;
  return static_cast<long long>(seconds);
}

}  // namespace qeb
