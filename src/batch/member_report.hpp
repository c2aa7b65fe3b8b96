// The --json report of a member check: the pack report of the batch pack, with a "member" object
// for the file's own checks, as docs/verify-report.schema.json describes.
#pragma once

#include <string>

#include "base/json_fwd.hpp"
#include "batch/member_verification.hpp"

namespace qeb {

Json member_report_json(const MemberOutcome& outcome);

// The report when the proof file could not be read: verdict "unreadable", no check run.
Json unreadable_proof_json(const std::string& error);

}  // namespace qeb
