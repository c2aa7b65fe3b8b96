// The --tsa-benchmark mode: times the TSA exchange and the local token check over a number of runs,
// proves in each run that the token binds its own root and no other, and prints a verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/arguments.hpp"
#include "base/clock.hpp"
#include "base/mode_io.hpp"
#include "base/settings.hpp"
#include "tsa/https_transport.hpp"

namespace qeb {

inline constexpr std::uint64_t kDefaultBenchmarkRuns = 10;

// An unsigned decimal that fits in 64 bits with at most one leading "+"; nothing otherwise.
std::optional<std::uint64_t> parse_run_count(std::string_view text);

// The element at index floor(p * n / 100), clamped to n - 1, of the sorted values; 0.0 when empty.
double percentile(const std::vector<double>& values, double p);

// Prints the header, one line per run and the report on `io.out`. Returns 0 for PASS, 1 for FAIL,
// 101 when the wall clock reads before 1970.
int run_benchmark_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                       const WallClock& clock, HttpsTransport& transport);

}  // namespace qeb
