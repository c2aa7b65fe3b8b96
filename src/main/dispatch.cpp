/*
 * Turns the argument list into one mode's run and hands back its exit status. run_program answers
 * a lone --help or --version itself, then asks chosen_mode for a table entry; a null entry ends in
 * the program's usage line. Otherwise the entry's grammar drives parse_command_line, and the
 * entry's function runs on the parsed result. Parsing comes before the run, so a mode never starts
 * on a command line its grammar refused.
 */
#include "main/dispatch.hpp"

#include "base/environment.hpp"
#include "base/utf8.hpp"
#include "driver/benchmark_mode.hpp"
#include "driver/export_mode.hpp"
#include "driver/key_convert_mode.hpp"
#include "driver/keygen_mode.hpp"
#include "driver/ltv_fix_mode.hpp"
#include "driver/member_proof_mode.hpp"
#include "driver/mode_grammars.hpp"
#include "driver/public_key_mode.hpp"
#include "driver/renew_mode.hpp"
#include "driver/seal_batch_mode.hpp"
#include "driver/seal_mode.hpp"
#include "driver/seal_shards_mode.hpp"
#include "driver/usage_error.hpp"
#include "driver/verify_member_mode.hpp"
#include "driver/verify_mode.hpp"
#include "main/help_text.hpp"

namespace qeb {
namespace {

constexpr const char* kProgramUsage =
    "Usage: qeb_pack_v5 <content> <profile> <content_id> [--key <f>] [--no-tsa]\n";

struct ModeEntry {
  const ModeGrammar& grammar;
  std::size_t minimum_arguments;  // of the whole list, the program name included
  int (*run)(const ParsedCommandLine&, ModeContext&);
};

// The mode that the first argument names, sealing when it names none; nothing when there are too
// few arguments for it.
const ModeEntry* chosen_mode(const ArgumentList& arguments) {
  // Being local statics, the entries are built on the first call and the pointers returned stay
  // good afterwards. A minimum of 2 is met by the mode word alone, so for those modes missing
  // arguments are left to the parser and the mode's own usage error.
  static const ModeEntry kModes[] = {
      {export_grammar(), 4, run_export_mode},
      {benchmark_grammar(), 2, run_benchmark_mode},
      {keygen_grammar(), 3, run_keygen_mode},
      {verify_grammar(), 3, run_verify_mode},
      {key_encrypt_grammar(), 2, run_key_encrypt_mode},
      {key_decrypt_grammar(), 2, run_key_decrypt_mode},
      {public_key_grammar(), 2, run_public_key_mode},
      {seal_batch_grammar(), 2, run_seal_batch_mode},
      {seal_shards_grammar(), 2, run_seal_shards_mode},
      {verify_member_grammar(), 2, run_verify_member_mode},
      {member_proof_grammar(), 2, run_member_proof_mode},
      {ltv_fix_grammar(), 2, run_ltv_fix_mode},
      {renew_grammar(), 2, run_renew_mode},
      {renew_due_grammar(), 2, run_renew_due_mode},
  };
  static const ModeEntry kSealing = {seal_grammar(), 4, run_seal_mode};
  const std::string_view first = arguments.size() > 1 ? arguments[1] : std::string_view();
  for (const ModeEntry& mode : kModes) {
    if (mode.grammar.mode_word != first) continue;
    // A matching word settles the choice: with too few arguments the result is null, not a fall
    // back to sealing. The program name and --keygen alone make 2, below its 3.
    return arguments.size() >= mode.minimum_arguments ? &mode : nullptr;
  }
  // An unknown first word is taken as sealing's first positional, so it gets here too and needs 4
  // entries in all.
  return arguments.size() >= kSealing.minimum_arguments ? &kSealing : nullptr;
}

}  // namespace

int run_program(const ArgumentList& arguments, ModeContext& context) {
  ModeIo& io = context.io;
  // `--help` and `--version` alone; with more arguments they keep the meaning they had (a content
  // file of that name), so no earlier command line changes what it does.
  if (arguments.size() == 2 && arguments[1] == "--help") {
    io.out << help_text();
    return kExitOk;
  }
  if (arguments.size() == 2 && arguments[1] == "--version") {
    io.out << version_text();
    return kExitOk;
  }
  const ModeEntry* mode = chosen_mode(arguments);
  if (mode == nullptr) {
    io.err << kProgramUsage;
    return kExitUsage;
  }
  const auto command = parse_command_line(arguments, mode->grammar, every_mode_grammar(),
                                          process_environment_variable);
  if (!command) return usage_error(io, command.error(), mode->grammar);
  for (const std::string& warning : command->warnings()) {
    io.err << "qeb_pack_v5: " << escape_control_characters(warning) << "\n";
  }
  return mode->run(*command, context);
}

}  // namespace qeb
