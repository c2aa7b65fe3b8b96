#include "pack/seal_mode.hpp"

#include "base/core_dump.hpp"
#include "driver/progress_line.hpp"
#include "keys/key_file.hpp"
#include "keys/passphrase.hpp"
#include "pack/sealing.hpp"

namespace qeb {

Result<KeyPair> signing_key(const Arguments& arguments, const PassphraseSources& passphrases,
                            ModeIo& io) {
  // The seed, generated or read, and any passphrase stay out of core dumps from here on.
  protect_secrets_from_core_dumps();
  if (!has_flag(arguments, "--key")) {
    auto generated = generate_key_pair();
    if (!generated) return fail("cannot generate key: " + generated.error());
    return std::move(generated.value());
  }
  const auto key_path = option_value(arguments, "--key");
  if (!key_path) return fail("--key needs a key file path");
  auto loaded = read_any_key_file(*key_path);
  if (!loaded) return fail(loaded.error());
  if (key_file_exposed(loaded->permissions)) {
    warn_file_exposed(io, "key file", *key_path, loaded->permissions);
  }
  if (const auto* encrypted = std::get_if<EncryptedKey>(&loaded->key)) {
    return unlock_encrypted_key(*encrypted, *key_path, arguments, passphrases);
  }
  return std::move(std::get<KeyPair>(loaded->key));
}

int run_seal_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                  const WallClock& clock, HttpsTransport& transport,
                  const std::filesystem::path& output_directory,
                  const PassphraseSources& passphrases) {
  SealRequest request;
  request.content_path = arguments.at(1);
  request.profile = arguments.at(2);
  request.content_id = arguments.at(3);
  request.parent = option_value(arguments, "--parent").value_or("");
  request.time_stamp = !has_flag(arguments, "--no-tsa");
  request.output_directory = output_directory;
  request.key_path = option_value(arguments, "--key").value_or("");

  // The time-stamping options are checked before any work; with --no-tsa they are not read.
  const auto tsa = sealing_tsa_options(arguments, settings, request.time_stamp);
  if (!tsa) return option_error(io, tsa.error());
  // A pack that would land on its own key file stops the run before a passphrase is asked for.
  if (const Status spared = refuse_pack_over_key_file(request); !spared) {
    return stop_run(io, spared.error());
  }
  // The key comes first: a bad key file stops the run before the content is touched.
  const auto key_pair = signing_key(arguments, passphrases, io);
  if (!key_pair) return stop_run(io, key_pair.error());
  ContentProgress content_progress(io.err, request.content_path.string());
  const auto sealed =
      seal_content(request, *key_pair, SealEnvironment{settings, transport, clock, io.err, *tsa},
                   content_progress.sink());
  content_progress.stop();
  if (!sealed) return stop_run(io, sealed.error());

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
