#include "driver/verify_mode.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "batch/proof.hpp"
#include "driver/progress_line.hpp"
#include "driver/tsa_choice.hpp"
#include "driver/verdict_report.hpp"
#include "tsa/token_verify.hpp"
#include "verify/pack_verification.hpp"
#include "verify/verification_report.hpp"

namespace qeb {
namespace {

// The largest pack whose token check is begun before anything else is decoded.
constexpr std::uintmax_t kEarlyStartPackBytes = 16U << 20U;

// The checks the command line asks for.
VerifyOptions verify_options_from(const ParsedCommandLine& command) {
  VerifyOptions options;
  options.pack_path = command.positionals().at(0);
  // The content path stays optional here, so a pack can be checked without --content; the member
  // mode insists on one.
  options.content_path = command.value("--content");
  options.strict = command.has("--strict");
  options.trusted_keys = command.values("--trusted-key");
  options.at_signing_time = command.has("--at-signing-time");
  options.json = command.has("--json");
  options.details = command.has("--details");
  options.require_ltv = command.has("--require-ltv");
  return options;
}

}  // namespace

int run_verify_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const Settings& settings = context.settings;
  // The token's openssl child is started before this process first uses libcrypto, so that the
  // two start up side by side: the --tsa-root certificates are decoded after it, and their
  // diagnostic still comes before anything else is reported.
  DeferredRootChecks root_checks;
  const auto tsa = read_tsa_options_deferring_decoding(command, settings,
                                                       TsaOptionScope::kTrustRoots, root_checks);
  if (!tsa) return option_error(io, tsa.error());
  const auto as_of_seconds = as_of_seconds_from(command);
  if (!as_of_seconds) {
    return option_error(io, root_checks.first_failure().value_or(as_of_seconds.error()));
  }
  const VerifyOptions options = verify_options_from(command);
  // A large pack is read only once the certificates have been decoded, as without the early
  // start: its reading could end the run (out of memory) before their diagnostic, and its own
  // checks take longer than the openssl child anyway.
  std::error_code no_size;
  const std::uintmax_t pack_bytes = std::filesystem::file_size(options.pack_path, no_size);
  if (!no_size && pack_bytes > kEarlyStartPackBytes) {
    if (const auto& failure = root_checks.first_failure()) return option_error(io, *failure);
  }
  auto pack_text = read_checked_text(options.pack_path);
  if (!pack_text) {
    if (const auto& failure = root_checks.first_failure()) return option_error(io, *failure);
    return print_unreadable_report(io, options.json, unreadable_pack_json(pack_text.error()),
                                   pack_text.error());
  }

  TokenCheckEnvironment environment{trust_roots_for(*tsa, settings), context.clock};
  environment.at_signing_time = options.at_signing_time;
  environment.as_of_seconds = *as_of_seconds;
  PackJson pack = read_pack_json(std::move(pack_text.value()));
  PrestartedTokenCheck prestarted;
  if (pack && pack->is_object()) {
    if (const Json* tsa_member = json_member(*pack, "tsa")) {
      prestarted = PrestartedTokenCheck::start(*tsa_member, environment);
    }
  }
  if (const auto& failure = root_checks.first_failure()) {
    prestarted.abandon();
    return option_error(io, *failure);
  }
  VerifyContext checks =
      token_checking_context(settings, environment, options.content_path, &prestarted);
  ContentProgress content_progress(io.err, options.content_path);
  checks.on_content_bytes = content_progress.sink();
  const VerificationOutcome outcome = verify_parsed_pack(std::move(pack), options, checks);
  // A check begun early and never taken over (the pack failed before its token step) ends here,
  // before anything is reported.
  prestarted.abandon();
  content_progress.stop();
  // After the report, on standard error: a member proof is read by another mode.
  const auto hint_at_member_proof = [&] {
    if (outcome.other_format == kProofFormat) {
      io.err << "qeb_pack_v5: " << display_text(options.pack_path)
             << " is a member proof of a batch, not a pack: check it with --verify-member "
                "<proof> --content <file>\n";
    }
  };
  if (options.json) {
    io.out << pretty_json(verification_report_json(outcome)) << "\n";
    io.out.flush();
    hint_at_member_proof();
    return outcome.failure ? kExitFailure : kExitOk;
  }
  if (outcome.failure) {
    const int status = print_failure_report(io, code_text(outcome.failure->code),
                                            outcome.failure->reason, outcome.time_stamp,
                                            options.details, outcome.revocation, outcome.links);
    hint_at_member_proof();
    return status;
  }
  io.out << "PACK VERIFIED\n";
  print_pack_verdict_lines(io.out, outcome, options.details);
  return kExitOk;
}

}  // namespace qeb
