/*
 * Checks that one file belongs to a sealed batch and reports the verdict as text or JSON. The
 * command line is validated first, then the optional batch pack is parsed and the proof is read
 * from a file or made from a store, and only then does verify_member run. Whichever way the proof
 * was obtained, a finished outcome goes through report_member_outcome, which also picks the exit
 * status; unreadable input is reported separately.
 */
#include "driver/verify_member_mode.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"
#include "batch/member_report.hpp"
#include "batch/member_verification.hpp"
#include "batch/proof_store.hpp"
#include "driver/mode_grammars.hpp"
#include "driver/progress_line.hpp"
#include "driver/tsa_choice.hpp"
#include "driver/usage_error.hpp"
#include "driver/verdict_report.hpp"
#include "pack/pack_document.hpp"

namespace qeb {
namespace {

// The checks the command line asks for.
MemberVerifyOptions member_verify_options_from(const ParsedCommandLine& command) {
  MemberVerifyOptions options;
  // One field serves both sources: the positional proof file or, without one, the store.
  // run_verify_member_mode tells them apart by --store. batch_pack is not set here but by that
  // function, once the pack is parsed.
  options.proof_path = command.positionals().empty() ? command.value("--store").value_or("")
                                                     : command.positionals().at(0);
  options.content_path = command.value("--content").value_or("");
  options.strict = command.has("--strict");
  options.trusted_keys = command.values("--trusted-key");
  options.at_signing_time = command.has("--at-signing-time");
  options.json = command.has("--json");
  options.details = command.has("--details");
  options.require_ltv = command.has("--require-ltv");
  return options;
}

// The outcome of a store that gives no proof for the path: the proof check failed.
MemberOutcome store_failure_outcome(MemberFailure failure) {
  MemberOutcome outcome;
  // Everything is marked as not run before the proof check is set to failed; the other way round,
  // fill would erase the failure.
  outcome.checks.fill(CheckOutcome::kNotRun);
  outcome.checks[static_cast<std::size_t>(MemberCheck::kProof)] = CheckOutcome::kFailed;
  outcome.failure = std::move(failure);
  return outcome;
}

// The run's report of a finished outcome, and its status.
int report_member_outcome(ModeIo& io, const MemberVerifyOptions& options,
                          const MemberOutcome& outcome) {
  // After the report, on standard error: a pack is read by another mode.
  const auto hint_at_pack = [&] {
    if (outcome.proof_is_pack) {
      io.err << "qeb_pack_v5: " << display_text(options.proof_path)
             << " is a pack, not a member proof: check it with --verify <pack> (a batch pack "
                "with --content <tree file>)\n";
    }
  };
  if (options.json) {
    io.out << pretty_json(member_report_json(outcome)) << "\n";
    // Flushed before the hint goes to standard error, so the report comes first when both streams
    // end in the same place.
    io.out.flush();
    hint_at_pack();
    return outcome.verified() ? kExitOk : kExitFailure;
  }
  if (outcome.failure) {
    const int status = print_failure_report(io, code_text(outcome.failure->code),
                                            outcome.failure->reason, std::nullopt, false);
    hint_at_pack();
    return status;
  }
  // Dereferenced only after the failure branch: an outcome without a failure must hold a pack, and
  // for a verified one the member and tree head as well.
  const VerificationOutcome& pack = *outcome.pack;
  if (pack.failure) {
    return print_failure_report(io, code_text(pack.failure->code), pack.failure->reason,
                                pack.time_stamp, options.details, pack.revocation);
  }
  io.out << "MEMBER VERIFIED\n"
         << "path:            " << display_text(outcome.member->path) << "\n"
         << "leaf_index:      " << outcome.member->leaf_index << "\n"
         << "leaf_count:      " << outcome.tree_head->leaf_count << "\n"
         << "file_digest:     " << hex_encode(outcome.member->file_digest) << "\n"
         << "tree_root:       " << hex_encode(outcome.tree_head->root) << "\n";
  print_pack_verdict_lines(io.out, pack, options.details);
  return kExitOk;
}

}  // namespace

int run_verify_member_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const Settings& settings = context.settings;
  if (!command.value("--content")) {
    return usage_error(io, verify_member_grammar().missing_positionals, verify_member_grammar());
  }
  const auto tsa = read_tsa_options(command, settings, TsaOptionScope::kTrustRoots);
  if (!tsa) return option_error(io, tsa.error());
  const auto as_of_seconds = as_of_seconds_from(command);
  if (!as_of_seconds) return option_error(io, as_of_seconds.error());
  const bool from_store = command.has("--store");
  // The two options go together, so having exactly one of them is the error; the message names the
  // missing partner.
  if (from_store != command.has("--path")) {
    return usage_error(io, from_store ? "--store needs --path <path>" : "--path goes with --store",
                       verify_member_grammar());
  }
  MemberVerifyOptions options = member_verify_options_from(command);
  if (const std::optional<std::string> pack_path = command.value("--pack")) {
    auto pack = read_checked_text(*pack_path);
    JsonReadOptions limits;
    limits.max_values = kMaxPackJsonValues;
    // A read error is turned into a failed parse result, so the branch below handles an unreadable
    // file and malformed JSON alike.
    auto parsed = pack ? parse_json(*pack, limits) : Result<Json>(fail(pack.error()));
    if (!parsed) {
      const std::string reason =
          "cannot read pack " + display_text(*pack_path) + ": " + parsed.error();
      return print_unreadable_report(io, options.json, unreadable_proof_json(reason), reason);
    }
    options.batch_pack = std::move(parsed.value());
  }
  std::string proof_text;
  if (from_store) {
    auto made = member_proof_from_store(options.proof_path, *command.value("--path"),
                                        settings.trusted_issuer_key);
    // A store that yields no proof counts as a failed proof check and gets a full member report,
    // while an unreadable proof file below gets the shorter unreadable report.
    if (!made) return report_member_outcome(io, options, store_failure_outcome(made.error()));
    proof_text = std::move(made.value());
  } else {
    auto read = read_checked_text(options.proof_path);
    if (!read) {
      return print_unreadable_report(io, options.json, unreadable_proof_json(read.error()),
                                     read.error());
    }
    proof_text = std::move(read.value());
  }

  // The context refers to this object, so it is declared first and outlives the checks. The inner
  // value of as_of_seconds may be empty, which means that no --at was given.
  TokenCheckEnvironment environment{trust_roots_for(*tsa, settings), context.clock};
  environment.at_signing_time = options.at_signing_time;
  environment.as_of_seconds = *as_of_seconds;
  VerifyContext checks = token_checking_context(settings, environment);
  ContentProgress content_progress(io.err, options.content_path);
  checks.on_content_bytes = content_progress.sink();
  const MemberOutcome outcome = verify_member(proof_text, options, checks);
  // Stopped before the report, which may write to the same standard error stream as the progress
  // line.
  content_progress.stop();
  return report_member_outcome(io, options, outcome);
}

}  // namespace qeb
