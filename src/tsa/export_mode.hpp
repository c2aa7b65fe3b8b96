// The --tsa-export mode: stamps a fresh throw-away digest and writes the token and the digest out
// for checking with other tools.
#pragma once

#include "base/arguments.hpp"
#include "base/clock.hpp"
#include "base/settings.hpp"
#include "driver/mode_io.hpp"
#include "tsa/https_transport.hpp"

namespace qeb {

// arguments[2] receives the token's DER bytes, arguments[3] the digest's hex and a line feed; the
// time-stamping options of tsa/tsa_options.hpp choose the TSAs. Returns 0 after the five
// name=value lines ("provider=" names the TSA that issued the token), 1 when the request failed
// (no file touched), 2 for a wrong time-stamping option (before anything else), 101 when the
// clock reads before 1970 or a file cannot be written.
int run_export_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                    const WallClock& clock, HttpsTransport& transport);

}  // namespace qeb
