// The wall clock as the program uses it: nanoseconds since 1970-01-01T00:00:00Z as an unsigned
// 128-bit count, and its UTC calendar text.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qeb {

using EpochNanos = unsigned __int128;

// The diagnostic of a run stopped because the wall clock reads before the Unix epoch.
inline constexpr std::string_view kClockBeforeEpoch =
    "system clock reads earlier than 1970-01-01T00:00:00Z";

// Source of wall-clock readings. Tests substitute fixed or pre-1970 readings.
class WallClock {
 public:
  virtual ~WallClock() = default;
  // Nanoseconds since the Unix epoch, or nothing when the clock reads earlier than the epoch.
  virtual std::optional<EpochNanos> now() const = 0;
};

class SystemWallClock final : public WallClock {
 public:
  std::optional<EpochNanos> now() const override;
};

// Source of monotonic readings for intervals and deadlines. Tests substitute a clock that moves
// only when they move it.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual std::chrono::steady_clock::time_point now() const = 0;
};

class SystemMonotonicClock final : public MonotonicClock {
 public:
  std::chrono::steady_clock::time_point now() const override {
    return std::chrono::steady_clock::now();
  }
};

// Plain decimal, no sign, no leading zeros ("0" for zero).
std::string to_decimal(EpochNanos value);

// "%Y-%m-%dT%H:%M:%SZ" of the reading truncated to whole seconds.
std::string utc_seconds_text(EpochNanos since_epoch);

// The instant that a text of exactly that form names, in seconds since the epoch: a real UTC
// calendar time from 1970-01-01T00:00:00Z to 9999-12-31T23:59:59Z (no leap second, no fraction,
// no offset other than Z). Nothing for any other text.
std::optional<long long> parse_utc_seconds_text(std::string_view text);

}  // namespace qeb
