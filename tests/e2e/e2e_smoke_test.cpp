/*
 * Checks that the program exits with status 2 without arguments and that the loopback server has a
 * port.
 */
#include <gtest/gtest.h>

#include "support/loopback_tsa.hpp"
#include "support/process.hpp"

TEST(Placeholder, UsageStatus) {
  auto result = qeb::testing::run_process({QEB_TEST_PROGRAM});
  EXPECT_EQ(result.exit_status, 2);
}
TEST(Placeholder, LoopbackServer) {
  qeb::testing::LoopbackTsa tsa;
  tsa.set_mode("http503");
  EXPECT_GT(tsa.port(), 0);
}
