// UTC instants read from their "YYYY-MM-DDThh:mm:ssZ" text, against epoch seconds computed by
// Python's calendar.timegm.
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace qeb {
namespace {

// Each row is checked in both directions. 2000 is a leap year because 400 divides it,
// 2'147'483'648 is the first second beyond a signed 32-bit count, and the last row is the end of
// the four-digit years.
TEST(UtcSecondsText, ReadsExactlyTheInstantsItWrites) {
  struct Row {
    const char* text;
    long long seconds;
  };
  const Row rows[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2000-02-29T12:00:00Z", 951'825'600},
      {"2030-01-01T00:00:00Z", 1'893'456'000},
      {"2038-01-19T03:14:08Z", 2'147'483'648},
      {"9999-12-31T23:59:59Z", 253'402'300'799},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_utc_seconds_text(row.text), row.seconds);
    // The cast comes before the multiplication so that the product is formed in EpochNanos: the
    // last row gives about 2.5e20, more than 64 bits hold.
    EXPECT_EQ(utc_seconds_text(static_cast<EpochNanos>(row.seconds) * 1'000'000'000u), row.text);
  }
}

// Covers wrong shapes as well as impossible dates. 2100 has no 29 February, since 100 divides it
// and 400 does not. 23:59:60 is refused although a leap second was inserted then, as is the second
// before the epoch. The last text has a non-ASCII digit zero, U+0660, among its seconds.
TEST(UtcSecondsText, RefusesEverythingElse) {
  for (const char* text : {"",
                           "2030-01-01",
                           "2030-01-01T00:00:00",
                           "2030-01-01T00:00:00z",
                           "2030-01-01t00:00:00Z",
                           "2030-01-01T00:00:00+00:00",
                           "2030-01-01 00:00:00Z",
                           "2030-01-01T00:00:00.0Z",
                           " 2030-01-01T00:00:00Z",
                           "2030-01-01T00:00:00Z ",
                           "+030-01-01T00:00:00Z",
                           "2030-1-01T00:00:00Z",
                           "2030-13-01T00:00:00Z",
                           "2030-00-10T00:00:00Z",
                           "2030-02-29T00:00:00Z",
                           "2100-02-29T00:00:00Z",
                           "2030-04-31T00:00:00Z",
                           "2030-01-00T00:00:00Z",
                           "2030-01-01T24:00:00Z",
                           "2030-01-01T00:60:00Z",
                           "2016-12-31T23:59:60Z",
                           "1969-12-31T23:59:59Z",
                           "0000-01-01T00:00:00Z",
                           "2030-01-01T00:00:0\xd9\xa0Z"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_utc_seconds_text(text), std::nullopt);
  }
}

}  // namespace
}  // namespace qeb
