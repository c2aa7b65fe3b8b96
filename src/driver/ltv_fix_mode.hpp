#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// --ltv-fix <pack> [--tsa-chain <pem>] [--crl <file>]... [--ocsp <file>]... [--tsa-root <pem>]...:
// fills in or refreshes the long-term validation material of the pack's time-stamp token, in
// place. With --tsa-chain, --crl or --ocsp the material comes from those files alone; without,
// from the network. Statuses: 0 when the pack was updated (also when material is still missing:
// one warning line each), 1 when material is still missing and the pack carries earlier
// revocation data (kept: the pack is left unchanged), 2 for a usage error, 101 when the run stops
// (an unreadable pack or file, material refused as not of this token's chain, a pack that cannot
// be replaced) with the pack unchanged.
int run_ltv_fix_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
