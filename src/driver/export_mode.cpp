/*
 * Settles the options and both output paths first, then hashes a clock-based text, has a TSA stamp
 * the digest, and writes token and digest only once a response is in hand. Every failing step
 * returns at once, so the PASS report is printed only after both writes succeeded. The optional
 * validation capture hooks into the request through the exchange context and hands its material
 * back through a local variable that the report reads.
 */
#include "driver/export_mode.hpp"

#include "base/digest.hpp"
#include "base/file_io.hpp"
#include "driver/tsa_choice.hpp"
#include "evidence/ltv_capture.hpp"
#include "tsa/tsa_client.hpp"

namespace qeb {

int run_export_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const Settings& settings = context.settings;
  const WallClock& clock = context.clock;
  const std::string& token_path = command.positionals().at(0);
  const std::string& root_path = command.positionals().at(1);
  const std::string cannot_write_token = "cannot write token file " + token_path + ": ";
  const std::string cannot_write_root = "cannot write root file " + root_path + ": ";
  const auto tsa = read_tsa_options(command, settings, TsaOptionScope::kExchange);
  if (!tsa) return option_error(io, tsa.error());

  // Both destinations are settled before the time-stamp is asked for: a token that cannot be
  // stored is never fetched, and neither file is written over the other.
  const auto token_target = check_output_path(token_path);
  if (!token_target) return stop_run(io, cannot_write_token + token_target.error());
  const auto root_target = check_output_path(root_path);
  if (!root_target) return stop_run(io, cannot_write_root + root_target.error());
  if (same_output_file(*token_target, *root_target)) {
    return stop_run(io, cannot_write_root + "it is the token file " + token_path);
  }

  const auto now = clock.now();
  if (!now) return stop_run(io, kClockBeforeEpoch);
  // The clock reading goes into the hashed text, so runs at different readings ask for different
  // digests.
  const std::string root_hex = sha256_hex("juv-tsa-independent-verify:" + to_decimal(*now));

  const TrustRoots trust_roots = trust_roots_for(*tsa, settings);
  // The context holds a pointer into `tsa`, which must therefore outlive the request.
  TsaClientContext exchange{settings, context.transport, clock, io.err, trust_roots, &tsa->plan};
  exchange.untrusted_certificates = tsa->chain_certificates;
  // Handed to the token check below and read again for the report, so it is declared outside the
  // block that sets up the capture.
  std::optional<ValidationMaterial> validation;
  if (tsa->ltv) {
    const LtvCapture capture{trust_roots, tsa->chain_certificates, tsa->ltv_required, clock,
                             io.err};
    exchange.accept_token = ltv_token_check(capture, validation);
    exchange.fetch_intermediates = ltv_intermediate_fetch(capture);
  }
  const auto response = request_tsa_token(root_hex, exchange);
  if (!response) {
    // A clock failure during the request ends like the one above, without a TSA_EXPORT=FAIL line.
    if (response.error().clock_before_epoch) return stop_run(io, response.error().text);
    io.err << "TSA_EXPORT=FAIL " << response.error().text << "\n";
    return kExitFailure;
  }

  if (const Status written =
          write_file_atomically(token_path, response->token, FileAccess::kDefault);
      !written) {
    return stop_run(io, cannot_write_token + written.error());
  }
  // The token file is already in place here, so a failure now leaves it there without its new
  // digest.
  if (const Status written =
          write_file_atomically(root_path, as_bytes(root_hex + "\n"), FileAccess::kDefault);
      !written) {
    return stop_run(io, cannot_write_root + written.error());
  }

  io.out << "TSA_EXPORT=PASS\n"
         << "provider=" << response->provider << "\n"
         << "root=" << root_hex << "\n"
         << "token_bytes=" << response->token.size() << "\n"
         << "gen_time=" << response->gen_time << "\n";
  if (tsa->ltv) {
    // When the capture left no material, an empty one stands in and the three counts print as 0.
    const ValidationMaterial material = validation.value_or(ValidationMaterial{});
    io.out << "validation_certificates=" << material.certificates.size() << "\n"
           << "validation_ocsp=" << material.ocsp.size() << "\n"
           << "validation_crls=" << material.crls.size() << "\n";
  }
  return kExitOk;
}

}  // namespace qeb
