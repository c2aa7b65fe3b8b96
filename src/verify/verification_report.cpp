#include "verify/verification_report.hpp"

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"

namespace qeb {
namespace {

// Only a missing optional becomes null; a text that is present but empty still goes through
// report_text.
Json optional_text(const std::optional<std::string>& text) {
  return text ? report_text(*text) : Json(nullptr);
}

// "code" and "reason" start as null, so a verified pack needs no further step for them and an
// unreadable one sets only the reason.
Json report_frame(std::string_view verdict) {
  return Json{{"program", "qeb_pack_v5"},
              {"version", std::string(kVersion)},
              {"verdict", std::string(verdict)},
              {"code", nullptr},
              {"reason", nullptr}};
}

Json checks_json(const std::vector<CheckRecord>& checks) {
  // Starts as an explicit array, so that a run without check records reports [] and not null.
  Json list = Json::array();
  for (const CheckRecord& check : checks) {
    list.push_back(Json{{"name", std::string(check_name_text(check.name))},
                        {"outcome", std::string(check_outcome_text(check.outcome))}});
  }
  return list;
}

// A missing fact keeps its key with the value null, so the object has the same shape however far
// the checks came.
Json facts_json(const PackFacts& facts) {
  return Json{{"content_id", optional_text(facts.content_id)},
              {"profile", optional_text(facts.profile)},
              {"parent", optional_text(facts.parent)},
              {"sealed_at", optional_text(facts.sealed_at)},
              {"root", optional_text(facts.root)},
              {"fingerprint", optional_text(facts.fingerprint)},
              {"public_key", optional_text(facts.public_key)}};
}

// "valid_until" only when validation material was judged and the chain found good: a pack
// without material gets the object it always had.
// "links" only for a renewed pack, "renew_before" once the newest link's token verified, "rehash"
// only for a chain with a re-hashed link.
Json links_json(const std::vector<LinkRecord>& links) {
  Json list = Json::array();
  for (const LinkRecord& link : links) {
    list.push_back(Json{{"index", link.index},
                        {"gen_time", optional_text(link.gen_time)},
                        {"status", std::string(status_text(link.status))},
                        {"code", std::string(code_text(link.code))}});
  }
  return list;
}

Json time_stamp_json(const TsaVerifyResult& result,
                     const std::optional<RevocationJudgement>& revocation,
                     const VerificationOutcome& outcome) {
  Json object{{"status", std::string(status_text(result.status))},
              {"code", std::string(code_text(result.code))},
              {"detail", report_text(result.detail)},
              {"provider", optional_text(result.provider)},
              {"token", result.token ? token_details_json(*result.token) : Json(nullptr)}};
  if (revocation && revocation->verdict == RevocationStatus::kGood) {
    object["valid_until"] = report_text(revocation->valid_until);
  }
  if (outcome.renew_before) object["renew_before"] = report_text(*outcome.renew_before);
  if (!outcome.links.empty()) object["links"] = links_json(outcome.links);
  // A re-hashed chain: from which link on it is SHA-512, and whether --content was compared.
  if (outcome.rehash) {
    object["rehash"] = Json{{"algorithm", "sha512"},
                            {"link", outcome.rehash->link},
                            {"content_checked", outcome.rehash->content_checked}};
  }
  return object;
}

}  // namespace

// Every text that comes from the pack, the token or a check's reason reaches the report through
// display_text: the report is valid UTF-8 whatever the input held, and a consumer that prints a
// value cannot be made to print a control character.
Json report_text(std::string_view text) { return Json(display_text(text)); }

Json token_details_json(const TokenDetails& details) {
  // Stays null when the token states no accuracy, so that this differs from an accuracy whose
  // parts are all zero. The signer below is handled in the same way.
  Json accuracy = nullptr;
  if (details.accuracy) {
    accuracy = Json{{"seconds", details.accuracy->seconds},
                    {"millis", details.accuracy->millis},
                    {"micros", details.accuracy->micros}};
  }
  Json signer = nullptr;
  if (details.signer) {
    signer = Json{{"subject", report_text(details.signer->subject)},
                  {"issuer", report_text(details.signer->issuer)},
                  {"not_before", report_text(details.signer->not_before)},
                  {"not_after", report_text(details.signer->not_after)}};
  }
  return Json{{"gen_time", report_text(details.gen_time)},
              {"serial_number", report_text(details.serial_number)},
              {"policy", report_text(details.policy)},
              {"nonce", optional_text(details.nonce)},
              {"accuracy", std::move(accuracy)},
              {"ordering", details.ordering},
              {"tsa_name", optional_text(details.tsa_name)},
              {"hash_algorithm", report_text(details.hash_algorithm)},
              {"signer", std::move(signer)}};
}

Json verification_report_json(const VerificationOutcome& outcome) {
  Json report = report_frame(outcome.failure ? "failed" : "verified");
  if (outcome.failure) {
    report["code"] = std::string(code_text(outcome.failure->code));
    report["reason"] = report_text(outcome.failure->reason);
  }
  report["checks"] = checks_json(outcome.checks);
  report["pack"] = facts_json(outcome.facts);
  report["content_hash_valid"] = outcome.content_hash_valid;
  report["issuer_trusted"] = outcome.issuer_trusted ? Json(*outcome.issuer_trusted) : Json(nullptr);
  report["strict"] = outcome.strict;
  report["time_stamp"] = outcome.time_stamp
                             ? time_stamp_json(*outcome.time_stamp, outcome.revocation, outcome)
                             : Json(nullptr);
  return report;
}

// Takes no outcome, since no check ran. The two false values therefore mean "not established"
// here, not that a check found something wrong.
Json unreadable_pack_json(const std::string& error) {
  Json report = report_frame("unreadable");
  report["reason"] = report_text(error);
  report["checks"] = Json::array();
  report["pack"] = nullptr;
  report["content_hash_valid"] = false;
  report["issuer_trusted"] = nullptr;
  report["strict"] = false;
  report["time_stamp"] = nullptr;
  return report;
}

}  // namespace qeb
