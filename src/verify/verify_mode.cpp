/*
 * Carries one verification from the command line to the printed result. The options are read
 * first, then the pack file, and its text then goes to verify_pack_text with a context that holds
 * the trusted issuer key and a callback for the token check. Each step that fails returns at once
 * with its exit code, so the verdict lines on io.out appear only after the checks have passed.
 */
#include "verify/verify_mode.hpp"

#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "tsa/tsa_options.hpp"
#include "verify/pack_verification.hpp"

namespace qeb {
namespace {

// Texts from the pack (its content_id, the stored time and provider, openssl's words about its
// token) reach the terminal with their control characters escaped.
int verification_failed(ModeIo& io, const VerificationFailure& failure) {
  io.err << "VERIFICATION FAILED\n"
         << "Code: " << failure.code << "\n";
  // An empty reason drops the whole line instead of printing a bare "Reason:".
  if (!failure.reason.empty()) {
    io.err << "Reason: " << escape_control_characters(failure.reason) << "\n";
  }
  return kExitFailure;
}

const char* boolean_text(bool value) { return value ? "true" : "false"; }

}  // namespace

int run_verify_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                    const WallClock& clock) {
  // The options are judged before the pack is opened, so a wrong one is reported even when the
  // pack file is missing too.
  const auto tsa = read_tsa_options(arguments, settings, process_environment_variable,
                                    TsaOptionScope::kTrustRoots);
  if (!tsa) return option_error(io, tsa.error());
  const VerifyOptions options = parse_verify_options(arguments);
  const auto pack_text = read_whole_file(options.pack_path);
  if (!pack_text) {
    io.err << "ERROR: " << pack_text.error() << "\n";
    return kExitFailure;
  }
  // Checked before the text is handed on, so verify_pack_text gets only valid UTF-8 from here.
  if (!is_valid_utf8(*pack_text)) {
    io.err << "ERROR: stream did not contain valid UTF-8\n";
    return kExitFailure;
  }

  // The callback below holds this object by reference, so it must be declared before the context
  // and live until verify_pack_text has returned.
  const TokenCheckEnvironment environment{trust_roots_for(*tsa, settings), clock};
  const VerifyContext context{
      settings.trusted_issuer_key,
      [&environment](const Json& tsa, std::string_view root_hex) {
        return verify_tsa_token(tsa, root_hex, environment);
      },
  };
  const auto verdict = verify_pack_text(*pack_text, options, context);
  if (!verdict) return verification_failed(io, verdict.error());

  const VerificationReport& report = *verdict;
  // The lines with a fixed "true" need no value from the report, because a failed verdict has
  // already returned above.
  io.out << "PACK VERIFIED\n"
         << "content_id:      " << escape_control_characters(report.content_id) << "\n"
         << "root:            " << report.root << "\n"
         << "fingerprint:     " << report.fingerprint << "\n"
         << "integrity_valid: true\n"
         << "content_hash_valid: " << boolean_text(report.content_hash_valid) << "\n"
         << "root_match:      true\n"
         << "sig_valid:       true\n"
         << "issuer_trusted:  " << boolean_text(report.issuer_trusted) << "\n"
         << "tsa:         " << escape_control_characters(render(report.tsa)) << "\n"
         << "strict_verified: " << boolean_text(report.strict) << "\n";
  return kExitOk;
}

}  // namespace qeb
