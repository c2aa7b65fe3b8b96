#include "driver/seal_mode.hpp"

#include "base/utf8.hpp"
#include "driver/progress_line.hpp"
#include "driver/signing_key.hpp"
#include "driver/tsa_choice.hpp"
#include "pack/sealing.hpp"

namespace qeb {

int run_seal_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const Settings& settings = context.settings;
  SealRequest request;
  request.content_path = command.positionals().at(0);
  request.profile = command.positionals().at(1);
  request.content_id = command.positionals().at(2);
  request.parent = command.value("--parent").value_or("");
  request.time_stamp = !command.has("--no-tsa");
  request.output_directory = context.output_directory;
  request.key_path = command.value("--key").value_or("");

  // The time-stamping options are checked before any work; with --no-tsa they are not read.
  const auto tsa = sealing_tsa_options(command, settings, request.time_stamp);
  if (!tsa) return option_error(io, tsa.error());
  // A pack that would land on its own key file stops the run before a passphrase is asked for.
  if (const Status spared = refuse_pack_over_key_file(request); !spared) {
    return stop_run(io, spared.error());
  }
  // The key comes first: a bad key file stops the run before the content is touched.
  const auto key_pair =
      signing_key(command, passphrase_sources_for(command, context.passphrases), io);
  if (!key_pair) return stop_run(io, key_pair.error());
  ContentProgress content_progress(io.err, request.content_path.string());
  const auto sealed = seal_content(
      request, *key_pair, SealEnvironment{settings, context.transport, context.clock, io.err, *tsa},
      content_progress.sink(), [&content_progress] { content_progress.stop(); });
  content_progress.stop();
  if (!sealed) return stop_run(io, sealed.error());
  // Sealing under a content_id used before replaces that pack, as it always has; it is said.
  if (sealed->replaced_existing) {
    io.err << "qeb_pack_v5: replacing existing pack "
           << escape_control_characters(sealed->file_name) << "\n";
  }

  io.out << "Tessarin Evidence Pack V5\n"
         << "profile:     " << request.profile << "\n"
         << "content_id:  " << request.content_id << "\n"
         << "hash:        " << sealed->content_digest_hex << "\n"
         << "sealed_at:   " << sealed->sealed_at << "\n"
         << "root:        " << sealed->root_hex << "\n"
         << "tsa:         " << sealed->tsa_status << "\n"
         << "PACK CREATED: " << sealed->file_name << "\n";
  return kExitOk;
}

}  // namespace qeb
