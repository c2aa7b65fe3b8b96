// The --tsa-export mode: stamps a fresh throw-away digest and writes the token and the digest out
// for checking with other tools.
#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// The first positional argument receives the token's DER bytes, the second the digest's hex and a
// line feed; the time-stamping options of tsa/tsa_options.hpp choose the TSAs. Returns 0 after the
// five name=value lines ("provider=" names the TSA that issued the token), 1 when the request
// failed (no file touched), 2 for a wrong time-stamping option (before anything else), 101 when the
// clock reads before 1970 or a file cannot be written.
int run_export_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
