// The --json report of a verification: one JSON object for a verified pack, a failed one and a
// pack file that could not be read, as docs/verify-report.schema.json describes.
#pragma once

#include <string>

#include "base/json_fwd.hpp"
#include "verify/pack_verification.hpp"

namespace qeb {

// The report of a run of the checks.
Json verification_report_json(const VerificationOutcome& outcome);

// The report when the pack file could not be read: verdict "unreadable", the read error as the
// reason, no checks run.
Json unreadable_pack_json(const std::string& error);

// The token's details as the report gives them.
Json token_details_json(const TokenDetails& details);

// A text from the pack, the token or a check's reason as a report value: display_text of it.
Json report_text(std::string_view text);

}  // namespace qeb
