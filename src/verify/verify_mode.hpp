// The --verify mode: reads a pack, runs its checks and prints the verdict or the failure report.
#pragma once

#include "base/arguments.hpp"
#include "base/clock.hpp"
#include "base/settings.hpp"
#include "driver/mode_io.hpp"

namespace qeb {

// Returns 0 after the verdict report, 1 after a failure report or an unreadable pack file, 2 for a
// wrong "--tsa-root" (or QEB_PACK_TSA_ROOT), which replaces the certificate beside the program as
// the trust anchors of the token check.
int run_verify_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                    const WallClock& clock);

}  // namespace qeb
