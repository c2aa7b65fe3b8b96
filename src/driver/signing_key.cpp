/*
 * Builds the passphrase sources of a run and obtains its signing key. The result of
 * passphrase_sources_for() is passed on to signing_key(), which uses it only when the key file
 * turns out to be encrypted. Without --key a fresh pair is generated.
 */
#include "driver/signing_key.hpp"

#include "base/core_dump.hpp"
#include "driver/mode_grammars.hpp"
#include "keys/key_file.hpp"

namespace qeb {

PassphraseSources passphrase_sources_for(const ParsedCommandLine& command,
                                         const PassphraseSources& process) {
  PassphraseSources sources = process;
  const OptionUse& file = command.use(kPassphraseFileOption);
  if (!file.values.empty()) {
    sources.file_choice = PassphraseFileChoice::kPath;
    sources.file = file.values.front();
  } else if (file.given) {
    // Given without a path is kept apart from not given, which leaves the choice in `process` as
    // it was.
    sources.file_choice = PassphraseFileChoice::kPathMissing;
  }
  return sources;
}

Result<KeyPair> signing_key(const ParsedCommandLine& command, const PassphraseSources& passphrases,
                            ModeIo& io) {
  // The seed, generated or read, and any passphrase stay out of core dumps from here on.
  protect_secrets_from_core_dumps();
  if (!command.has("--key")) {
    auto generated = generate_key_pair();
    if (!generated) return fail("cannot generate key: " + generated.error());
    return std::move(generated.value());
  }
  const auto key_path = command.value("--key");
  // A bare --key is an error and does not fall back to a generated key.
  if (!key_path) return fail("--key needs a key file path");
  auto loaded = read_any_key_file(*key_path);
  if (!loaded) return fail(loaded.error());
  // Exposure only warns; the key is still used.
  if (key_file_exposed(loaded->permissions)) {
    warn_file_exposed(io, "key file", *key_path, loaded->permissions);
  }
  if (const auto* encrypted = std::get_if<EncryptedKey>(&loaded->key)) {
    return unlock_encrypted_key(*encrypted, *key_path, passphrases);
  }
  return std::move(std::get<KeyPair>(loaded->key));
}

}  // namespace qeb
