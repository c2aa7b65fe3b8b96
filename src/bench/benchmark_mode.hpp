// The --tsa-benchmark mode: times the TSA exchange and the local token check over a number of runs,
// proves in each run that the token binds its own root and no other, and prints a verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/arguments.hpp"
#include "base/clock.hpp"
#include "base/settings.hpp"
#include "driver/mode_io.hpp"
#include "tsa/https_transport.hpp"

namespace qeb {

// Prints the header, one line per run and the report on `io.out`. Returns 0 for PASS, 1 for FAIL,
// 101 when the wall clock reads before 1970.
int run_benchmark_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                       const WallClock& clock, HttpsTransport& transport);

}  // namespace qeb
