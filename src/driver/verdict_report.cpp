/*
 * Prints what a pack's checks found as text for people, and builds the context of callbacks
 * through which those checks reach the token code. token_checking_context comes before the checks;
 * afterwards print_pack_verdict_lines serves a pack that passed and print_failure_report one that
 * did not. Both use the same detail printers, which skip what the outcome lacks and escape their
 * values through labelled. The two readers at the end prepare input and return their errors as
 * text, leaving the printing to the caller.
 */
#include "driver/verdict_report.hpp"

#include <string>

#include "base/file_io.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "verify/pack_verification.hpp"
#include "verify/renewal_chain.hpp"
#include "verify/time_stamp_revocation.hpp"
#include "verify/verification_report.hpp"

namespace qeb {
namespace {

const char* boolean_text(bool value) { return value ? "true" : "false"; }

// A labelled line of the human report; texts from the pack or the token reach the terminal as
// display_text has them: valid UTF-8, control characters escaped.
void labelled(std::ostream& out, std::string_view label, std::string_view value) {
  std::string line(label);
  // Values start in column 23: "token_gen_time:" has 15 characters and gets 7 spaces. A label of
  // 22 or more still gets one space, so it does not run into its value.
  line.append(label.size() < 22 ? 22 - label.size() : 1, ' ');
  out << line << display_text(value) << "\n";
}

// --details: what the token's signed TSTInfo and its signer's certificate say.
void print_token_details(std::ostream& out, const std::optional<TsaVerifyResult>& time_stamp) {
  // Covers both a run without a time stamp and one whose token gave no details, so callers need
  // not test for either.
  if (!time_stamp || !time_stamp->token) return;
  const TokenDetails& token = *time_stamp->token;
  labelled(out, "token_gen_time:", token.gen_time);
  labelled(out, "token_serial_number:", token.serial_number);
  labelled(out, "token_policy:", token.policy);
  labelled(out, "token_nonce:", token.nonce.value_or("none"));
  labelled(out, "token_accuracy:",
           token.accuracy ? std::to_string(token.accuracy->seconds) + " s " +
                                std::to_string(token.accuracy->millis) + " ms " +
                                std::to_string(token.accuracy->micros) + " us"
                          : std::string("unspecified"));
  labelled(out, "token_ordering:", boolean_text(token.ordering));
  labelled(out, "token_tsa_name:", token.tsa_name.value_or("none"));
  labelled(out, "token_hash_algorithm:", token.hash_algorithm);
  // This branch leaves the function, so a new line that does not depend on the signer belongs
  // above it.
  if (!token.signer) {
    labelled(out, "token_signer:", "not in the token");
    return;
  }
  labelled(out, "token_signer:", token.signer->subject);
  labelled(out, "token_signer_issuer:", token.signer->issuer);
  labelled(out, "token_signer_valid:", token.signer->not_before + " .. " + token.signer->not_after);
}

// "good (ocsp)", "revoked (crl: keyCompromise at 2025-09-01T00:00:00Z)", "unknown": a
// certificate's status and the data that decided it.
std::string certificate_status_text(const CertificateRevocation& certificate) {
  std::string text(revocation_status_text(certificate.status));
  if (!certificate.decided_by) return text;
  text += " (" + *certificate.decided_by;
  if (certificate.revoked_at) {
    // A certificate can have a revocation time and still be judged good. The word "listed" then
    // marks the entry as a fact beside the verdict, as in "good (crl: listed keyCompromise at
    // 2025-09-01T00:00:00Z)", where the bare reason would seem to contradict it.
    text += ": " + (certificate.status == RevocationStatus::kGood ? std::string("listed ") : "") +
            certificate.reason.value_or("no reason") + " at " + *certificate.revoked_at;
  }
  return text + ")";
}

// --details, when validation material was judged: how long the evidence holds (for a good chain)
// and each certificate's status, signer first.
void print_revocation_details(std::ostream& out,
                              const std::optional<RevocationJudgement>& revocation) {
  if (!revocation) return;
  // The end date is printed only for a good verdict, while the certificates below are listed
  // whatever the verdict is.
  if (revocation->verdict == RevocationStatus::kGood) {
    labelled(out, "valid_until:", revocation->valid_until);
  }
  std::string line;
  for (const CertificateRevocation& certificate : revocation->certificates) {
    if (!line.empty()) line += "; ";
    line += certificate.subject + ": " + certificate_status_text(certificate);
  }
  labelled(out, "revocation:", line);
}

// --details of a renewed pack: one line per link judged, with the instant it was judged at.
void print_link_details(std::ostream& out, const std::vector<LinkRecord>& links) {
  for (const LinkRecord& link : links) {
    std::string line = link.gen_time.value_or("-") + " " + std::string(status_text(link.status)) +
                       " " + std::string(code_text(link.code));
    if (link.judged_at) line += " judged at " + *link.judged_at;
    labelled(out, "link_" + std::to_string(link.index) + ":", line);
  }
}

void print_renew_before(std::ostream& out, const std::optional<std::string>& renew_before) {
  if (renew_before) labelled(out, "renew_before:", *renew_before);
}

}  // namespace

// The code is written as given, so it should be one of the program's own texts; the reason may
// quote outside data and is escaped. The time stamp, revocation and links are looked at only with
// details.
int print_failure_report(ModeIo& io, std::string_view code, std::string_view reason,
                         const std::optional<TsaVerifyResult>& time_stamp, bool details,
                         const std::optional<RevocationJudgement>& revocation,
                         const std::vector<LinkRecord>& links) {
  io.err << "VERIFICATION FAILED\n"
         << "Code: " << code << "\n";
  if (!reason.empty()) io.err << "Reason: " << display_text(reason) << "\n";
  if (details) {
    print_token_details(io.err, time_stamp);
    print_revocation_details(io.err, revocation);
    print_link_details(io.err, links);
  }
  return kExitFailure;
}

void print_pack_verdict_lines(std::ostream& out, const VerificationOutcome& outcome, bool details) {
  // Call this only for an outcome that passed: time_stamp is dereferenced without a check, and
  // integrity_valid, root_match and sig_valid are printed as a fixed "true". report_member_outcome
  // returns on pack.failure before it gets here.
  const TsaVerifyResult& time_stamp = *outcome.time_stamp;
  out << "content_id:      " << display_text(outcome.facts.content_id.value_or("")) << "\n"
      << "root:            " << display_text(outcome.facts.root.value_or("")) << "\n"
      << "fingerprint:     " << display_text(outcome.facts.fingerprint.value_or("")) << "\n"
      << "integrity_valid: true\n"
      << "content_hash_valid: " << boolean_text(outcome.content_hash_valid) << "\n"
      << "root_match:      true\n"
      << "sig_valid:       true\n"
      << "issuer_trusted:  " << boolean_text(outcome.issuer_trusted.value_or(false)) << "\n"
      << "tsa:         "
      << display_text(details ? render_with_signer(time_stamp) : render(time_stamp)) << "\n"
      << "strict_verified: " << boolean_text(outcome.strict) << "\n";
  // A renewed pack: the existence its chain proves (link 0's genTime, on the tsa line) and the
  // newest link's time.
  if (!outcome.links.empty()) {
    // The last entry is taken as the newest, so the links must be ordered from oldest to newest.
    out << "tsa_links:       " << outcome.links.size() << " (newest "
        << display_text(outcome.links.back().gen_time.value_or("-")) << ")\n";
  }
  // A re-hashed chain: SHA-512 from that link on; its content binding holds only when checked.
  if (outcome.rehash) {
    out << "tsa_rehash:      sha512 from link " << outcome.rehash->link
        << (outcome.rehash->content_checked ? ", content checked\n"
                                            : ", content not checked (no --content)\n");
  }
  if (details) {
    print_token_details(out, outcome.time_stamp);
    print_revocation_details(out, outcome.revocation);
    print_link_details(out, outcome.links);
    print_renew_before(out, outcome.renew_before);
  }
}

VerifyContext token_checking_context(const Settings& settings,
                                     const TokenCheckEnvironment& environment,
                                     std::optional<std::string> content_path,
                                     PrestartedTokenCheck* prestarted) {
  // The path is moved into the closure, and the file is hashed only when that closure is called.
  // Without a path content_sha512 stays default-constructed and is passed on in that state.
  ContentSha512 content_sha512;
  if (content_path) {
    content_sha512 = [path = std::move(*content_path)]() -> Result<Sha512Digest> {
      auto digests = content_digests_of_file(path);
      if (!digests) return fail(digests.error());
      return digests->sha512;
    };
  }
  // The members are filled by position, so the key and the callback must keep the order of
  // VerifyContext's fields. The callbacks hold environment by reference and see changes made to it
  // after this call.
  VerifyContext context{
      settings.trusted_issuer_key,
      [&environment](const Json& tsa, std::string_view root_hex) {
        return verify_time_stamp_chain(tsa, root_hex, environment);
      },
  };
  context.start_token = [&environment, prestarted](const Json& tsa, std::string_view root_hex) {
    return start_time_stamp_check(tsa, root_hex, environment, prestarted);
  };
  // The content hasher is copied into this callback, so it stays usable after the function
  // returns; environment is still only referenced.
  context.verify_token_with_view = [&environment, content_sha512](const Json& tsa,
                                                                  std::string_view root_hex,
                                                                  const Sha512Digest& view_sha512) {
    return verify_time_stamp_chain(tsa, root_hex, environment,
                                   RehashInputs{content_sha512, view_sha512});
  };
  return context;
}

int print_unreadable_report(ModeIo& io, bool json, const Json& json_report,
                            std::string_view reason) {
  if (json) {
    io.out << pretty_json(json_report) << "\n";
  } else {
    // The reason is written as given, which is why run_verify_member_mode puts the pack's path
    // through display_text before passing it.
    io.err << "ERROR: " << reason << "\n";
  }
  return kExitFailure;
}

Result<std::optional<long long>> as_of_seconds_from(const ParsedCommandLine& command) {
  const std::optional<std::string> text = command.value("--at");
  // Three results are kept apart: an error, no --at, and a time. 1970-01-01T00:00:00Z is second 0
  // and still counts as a time, because the inner optional holds a value.
  if (!text) return std::optional<long long>();
  const std::optional<long long> seconds = parse_utc_seconds_text(*text);
  if (!seconds) {
    return fail("--at wants a UTC time as YYYY-MM-DDThh:mm:ssZ from 1970 on, got '" +
                display_text(*text) + "'");
  }
  return seconds;
}

Result<std::string> read_checked_text(const std::string& path) {
  auto text = read_whole_file(path);
  if (!text) return fail(text.error());
  // Checked before any parsing, so a file with malformed bytes is reported as unreadable and not
  // as bad JSON.
  if (!is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  return ok(std::move(text.value()));
}

}  // namespace qeb
