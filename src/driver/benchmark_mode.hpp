// The --tsa-benchmark mode: times the TSA exchange and the local token check over a number of runs,
// proves in each run that the token binds its own root and no other, and prints a verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// Prints the header, one line per run and the report on `io.out`, for each TSA chosen with the
// time-stamping options of tsa/tsa_options.hpp in turn (the build-time one when none is), and
// after several reports a comparison table with the verdict over all of them. Returns 0 for PASS
// (of every TSA), 1 for FAIL, 2 for a wrong time-stamping option, 101 when the wall clock reads
// before 1970.
// The number of runs is the argument right after the mode word when it is one (a whole number,
// a leading "+" allowed); a number given elsewhere is not read as the count, which a warning line
// says.
int run_benchmark_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
