// The human report of a pack's checks, shared by --verify and --verify-member: the verdict
// lines, the failure report, and the context the checks run in.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "base/settings.hpp"
#include "driver/command_line.hpp"
#include "driver/mode_io.hpp"
#include "tsa/token_verify.hpp"
#include "verify/pack_verification.hpp"

namespace qeb {

// The context of a run's checks: the built-in trusted issuer key, and the full token check
// (openssl ts -verify, then the judgement of the token's validation material) under
// `environment`, which must outlive the context. With `content_path`, a chain with a re-hashed
// link has that file's SHA-512 compared with the one it covers (read only then). A check in
// `prestarted` (which must outlive the context too) is offered to the token check begun early.
VerifyContext token_checking_context(const Settings& settings,
                                     const TokenCheckEnvironment& environment,
                                     std::optional<std::string> content_path = std::nullopt,
                                     PrestartedTokenCheck* prestarted = nullptr);

// The lines of the verdict report after its first line, from "content_id:" on, and with
// `details` the token's details.
void print_pack_verdict_lines(std::ostream& out, const VerificationOutcome& outcome, bool details);

// The failure report on `io.err`: "VERIFICATION FAILED", the code, the reason when there is one,
// and with `details` the token's details when the token was read and the judgement of its
// validation material when there was one, and the links of a renewed pack. Returns 1.
int print_failure_report(ModeIo& io, std::string_view code, std::string_view reason,
                         const std::optional<TsaVerifyResult>& time_stamp, bool details,
                         const std::optional<RevocationJudgement>& revocation = std::nullopt,
                         const std::vector<LinkRecord>& links = {});

// The report of a pack or proof file that could not be read: `json_report` on standard output
// with --json, else "ERROR: <reason>" on standard error. Returns 1.
int print_unreadable_report(ModeIo& io, bool json, const Json& json_report,
                            std::string_view reason);

// The instant that --at names, in seconds since the epoch; nothing without --at. A value that is
// not a UTC time "YYYY-MM-DDThh:mm:ssZ" from 1970 on is an error, the line for option_error.
Result<std::optional<long long>> as_of_seconds_from(const ParsedCommandLine& command);

// A pack's or a proof's file text, or the read error as the reports give it ("stream did not
// contain valid UTF-8" for bytes that are not UTF-8).
Result<std::string> read_checked_text(const std::string& path);

}  // namespace qeb
