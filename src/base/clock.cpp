#include "base/clock.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>

namespace qeb {

std::optional<EpochNanos> SystemWallClock::now() const {
  timespec reading{};
  clock_gettime(CLOCK_REALTIME, &reading);
  if (reading.tv_sec < 0) return std::nullopt;
  return static_cast<EpochNanos>(reading.tv_sec) * 1'000'000'000u +
         static_cast<EpochNanos>(reading.tv_nsec);
}

std::string to_decimal(EpochNanos value) {
  std::string digits;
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

}  // namespace qeb
