// The --verify mode: reads a pack, runs its checks and prints the verdict or the failure report.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/arguments.hpp"
#include "base/clock.hpp"
#include "base/settings.hpp"
#include "driver/mode_io.hpp"
#include "verify/pack_verification.hpp"

namespace qeb {

// The context of a run's checks: the built-in trusted issuer key, and the full token check
// (openssl ts -verify) under `environment`, which must outlive the context.
VerifyContext token_checking_context(const Settings& settings,
                                     const TokenCheckEnvironment& environment);

// The lines of the verdict report after its first line, from "content_id:" on, and with
// `details` the token's details.
void print_pack_verdict_lines(std::ostream& out, const VerificationOutcome& outcome, bool details);

// The failure report on `io.err`: "VERIFICATION FAILED", the code, the reason when there is one,
// and with `details` the token's details when the token was read. Returns 1.
int print_failure_report(ModeIo& io, std::string_view code, std::string_view reason,
                         const std::optional<TsaVerifyResult>& time_stamp, bool details);

// Returns 0 after the verdict report, 1 after a failure report or an unreadable pack file, 2 for a
// wrong "--tsa-root" (or QEB_PACK_TSA_ROOT), which replaces the certificate beside the program as
// the trust anchors of the token check.
int run_verify_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                    const WallClock& clock);

}  // namespace qeb
