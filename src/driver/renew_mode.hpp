#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// --renew <pack> [--ltv] [--ltv-required] [--tsa-chain <pem>] [TSA options]: appends a link to the
// pack's renewal chain (docs/renewal.md), in place. The pack is first verified as --verify
// --strict verifies it, without the content and issuer checks, as of the clock's reading; then the
// renewal digest of its newest link is time-stamped with the checks of sealing (and its material
// gathered with --ltv) and the pack is replaced only while it is still the file that was read.
// Statuses: 0 when the pack was renewed; 1 when it failed its verification (the failure report on
// standard error); 2 for a usage error; 101 when the run stops (an unreadable pack, no token from
// any TSA, a pack that cannot be replaced). The pack is left unchanged on every status but 0.
int run_renew_mode(const ParsedCommandLine& command, ModeContext& context);

// --renew-due <days> <pack>... [--tsa-root <pem>]...: prints each pack whose renew_before falls
// within <days> days of the clock's reading, or has passed, or cannot be established (the reason
// on standard error). Statuses: 0 when none is due, 1 when some are, 2 for a usage error.
int run_renew_due_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
