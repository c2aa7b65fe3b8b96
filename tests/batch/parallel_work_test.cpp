// for_each_on_threads: which failure a run reports when several items fail on different threads.
#include "batch/parallel_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qeb {
namespace {

// Item 3 fails only after item 9 has failed on another thread: the run still reports item 3, the
// failure that one thread going through the items in order meets first.
TEST(ParallelWork, ReportsTheFailureOfTheLowestItemWhateverFailedFirst) {
  for (const unsigned jobs : {2u, 4u, 8u}) {
    std::atomic<bool> nine_failed{false};
    std::vector<std::atomic<bool>> done(12);
    const Status status = for_each_on_threads(12, jobs, [&](std::size_t item, unsigned) -> Status {
      done[item] = true;
      if (item == 3) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!nine_failed.load() && std::chrono::steady_clock::now() < give_up) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return fail("item 3");
      }
      if (item == 9) {
        nine_failed = true;
        return fail("item 9");
      }
      return ok_status();
    });
    ASSERT_FALSE(status) << jobs;
    EXPECT_EQ(status.error(), "item 3") << jobs;
    EXPECT_TRUE(nine_failed.load()) << jobs << ": item 9 was not reached while item 3 waited";
    for (std::size_t item = 0; item < 9; ++item) EXPECT_TRUE(done[item]) << jobs << " " << item;
  }
}

TEST(ParallelWork, OneThreadStopsAtTheFirstFailure) {
  std::vector<std::size_t> seen;
  const Status status = for_each_on_threads(10, 1, [&](std::size_t item, unsigned) -> Status {
    seen.push_back(item);
    return item == 4 ? fail("item 4") : ok_status();
  });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "item 4");
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
}  // namespace qeb
