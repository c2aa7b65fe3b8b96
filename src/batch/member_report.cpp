/*
 * Builds the JSON report of a member check. The batch pack's report is made first and a "member"
 * object is then added to it, so a run that stopped early has the same layout as a complete one. A
 * failure of a member check replaces the verdict that the pack report came with.
 */
#include "batch/member_report.hpp"

#include "base/hex.hpp"
#include "verify/verification_report.hpp"

namespace qeb {
namespace {

// The batch pack's outcome, or one in which none of its checks ran.
VerificationOutcome pack_outcome(const MemberOutcome& outcome) {
  if (outcome.pack) return *outcome.pack;
  VerificationOutcome not_run;
  // The cast relies on the CheckName values running from 0 to kCheckCount - 1 without a gap.
  for (std::size_t i = 0; i < kCheckCount; ++i) {
    not_run.checks.push_back(CheckRecord{static_cast<CheckName>(i), CheckOutcome::kNotRun});
  }
  return not_run;
}

Json member_json(const MemberOutcome& outcome) {
  Json checks = Json::array();
  for (std::size_t i = 0; i < kMemberCheckCount; ++i) {
    checks.push_back(Json{{"name", std::string(member_check_text(static_cast<MemberCheck>(i)))},
                          {"outcome", std::string(check_outcome_text(outcome.checks[i]))}});
  }
  // The keys exist as null from the start, so a proof that could not be read still yields them.
  Json member{{"checks", std::move(checks)}, {"path", nullptr},        {"leaf_index", nullptr},
              {"leaf_count", nullptr},       {"file_digest", nullptr}, {"tree_root", nullptr},
              {"batch_id", nullptr}};
  if (outcome.member) {
    member["path"] = report_text(outcome.member->path);
    member["leaf_index"] = outcome.member->leaf_index;
    member["file_digest"] = hex_encode(outcome.member->file_digest);
  }
  if (outcome.tree_head) {
    member["leaf_count"] = outcome.tree_head->leaf_count;
    member["tree_root"] = hex_encode(outcome.tree_head->root);
    member["batch_id"] = report_text(outcome.tree_head->batch_id);
  }
  return member;
}

}  // namespace

Json member_report_json(const MemberOutcome& outcome) {
  Json report = verification_report_json(pack_outcome(outcome));
  // verify_member returns before the pack is checked when a member check fails, so the report
  // built above holds only checks that did not run and cannot name this failure.
  if (outcome.failure) {
    report["verdict"] = "failed";
    report["code"] = std::string(code_text(outcome.failure->code));
    report["reason"] = report_text(outcome.failure->reason);
    report["pack"] = nullptr;
  }
  report["member"] = member_json(outcome);
  return report;
}

Json unreadable_proof_json(const std::string& error) {
  Json report = unreadable_pack_json(error);
  MemberOutcome nothing_run;
  // The default member initializer gives the enumerator of value 0, so kNotRun is set explicitly,
  // as verify_member does.
  nothing_run.checks.fill(CheckOutcome::kNotRun);
  report["member"] = member_json(nothing_run);
  return report;
}

}  // namespace qeb
