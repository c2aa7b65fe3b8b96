/*
 * Makes one member's proof from a proof store and puts it on standard output or into a new file.
 * The target is checked first, then the proof is made, and the file is created last, so a path the
 * store gives no proof for leaves no file behind.
 */
#include "driver/member_proof_mode.hpp"

#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "batch/member_verification.hpp"
#include "batch/proof_store.hpp"
#include "driver/mode_grammars.hpp"
#include "driver/usage_error.hpp"
#include "driver/verdict_report.hpp"

namespace qeb {

int run_member_proof_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const std::string& store = command.positionals().at(0);
  const std::string& path = command.positionals().at(1);
  const auto out = command.value("--out");
  if (out) {
    // Checked before the store is read, so that a proof is never made for nowhere.
    const auto target = check_output_path(*out);
    if (!target)
      return stop_run(io,
                      escape_control_characters("cannot write " + *out + ": " + target.error()));
    if (target->file)
      return stop_run(io,
                      escape_control_characters("cannot write " + *out + ": it exists already"));
  }
  const auto proof = member_proof_from_store(store, path, context.settings.trusted_issuer_key);
  if (!proof) {
    return print_failure_report(io, code_text(proof.error().code), proof.error().reason,
                                std::nullopt, false);
  }
  // Standard output gets the proof and nothing else, no label and no added line break.
  if (!out) {
    io.out << *proof;
    io.out.flush();
    return kExitOk;
  }
  const auto created = create_file_atomically(*out, as_bytes(*proof), FileAccess::kDefault);
  if (!created) {
    return stop_run(io, escape_control_characters("cannot write " + *out + ": " + created.error()));
  }
  // The check at the start cannot rule out a file that appears while the proof is being made, so
  // creation reports a taken name apart from an error.
  if (*created == CreateOutcome::kNameTaken) {
    return stop_run(io, escape_control_characters("cannot write " + *out + ": it exists already"));
  }
  io.out << "PROOF WRITTEN: " << escape_control_characters(*out) << "\n";
  return kExitOk;
}

}  // namespace qeb
