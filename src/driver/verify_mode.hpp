// The --verify mode: reads a pack, runs its checks and prints the verdict or the failure report.
#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// "--verify <pack> [--content <file>] [--strict] [--trusted-key <hex>]... [--tsa-root <pem>]...
// [--at-signing-time] [--json] [--details]". Returns 0 after the verdict report, 1 after a
// failure report or an unreadable pack file, 2 for a wrong "--tsa-root" (or QEB_PACK_TSA_ROOT),
// which replaces the certificate beside the program as the trust anchors of the token check.
int run_verify_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
