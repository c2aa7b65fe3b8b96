// The --verify-member mode: one file checked against its member proof and the batch pack it
// carries.
#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// "--verify-member <proof> --content <file> [--strict] [--trusted-key <hex>]... [--json]
// [--details] [--at-signing-time] [--tsa-root <pem>]...". Returns 0 after the verdict report, 1
// after a failure report or an unreadable proof, 2 for a usage error.
int run_verify_member_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
