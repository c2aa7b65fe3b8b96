/*
 * Runs the full pack verification and narrows its outcome to a flat report of plain values, or to
 * the failure when the outcome holds one.
 */
#include "support/pack_verdict.hpp"

#include <utility>

namespace qeb::testing {

Result<VerificationReport, VerificationFailure> verify_pack_text(std::string_view pack_text,
                                                                 const VerifyOptions& options,
                                                                 const VerifyContext& context) {
  VerificationOutcome outcome = verify_pack(pack_text, options, context);
  if (outcome.failure) return fail(std::move(*outcome.failure));
  VerificationReport report;
  report.content_id = outcome.facts.content_id.value_or("");
  report.root = outcome.facts.root.value_or("");
  report.fingerprint = outcome.facts.fingerprint.value_or("");
  report.content_hash_valid = outcome.content_hash_valid;
  report.issuer_trusted = outcome.issuer_trusted.value_or(false);
  // The time-stamp result is dereferenced without a test, so this relies on an outcome without a
  // failure carrying one.
  report.tsa = std::move(*outcome.time_stamp);
  report.strict = options.strict;
  return report;
}

}  // namespace qeb::testing
