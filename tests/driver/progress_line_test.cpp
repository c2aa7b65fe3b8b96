// The progress line's text cut to a terminal's width: the label's end gives way first.
#include "driver/progress_line.hpp"

#include <gtest/gtest.h>

namespace qeb {
namespace {

TEST(FittedProgressText, TheLabelGivesWayToTheCounts) {
  const ProgressCounts counts{0, 0, 512u << 20, 1u << 30};
  const std::string full = progress_text("hashing caf\xc3\xa9-report.bin", counts, 2.0);
  ASSERT_EQ(full, "hashing caf\xc3\xa9-report.bin: 512.0 MiB of 1.0 GiB, 256.0 MiB/s, 0:02 left");
  struct Row {
    std::size_t columns;
    std::string text;
  };
  const Row rows[] = {
      {0, full},    // width unknown: as it is
      {200, full},  // room enough
      {70, full},   // 69 code points fit in 69 columns
      {69, "hashing caf\xc3\xa9-report...: 512.0 MiB of 1.0 GiB, 256.0 MiB/s, 0:02 left"},
      {55, "hashi...: 512.0 MiB of 1.0 GiB, 256.0 MiB/s, 0:02 left"},
      {50, "...: 512.0 MiB of 1.0 GiB, 256.0 MiB/s, 0:02 left"},
      // Even the counts do not fit: the line's end is cut.
      {20, "...: 512.0 MiB of 1"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(fitted_progress_text("hashing caf\xc3\xa9-report.bin", counts, 2.0, row.columns),
              row.text)
        << row.columns;
  }
}

}  // namespace
}  // namespace qeb
