#include "driver/keygen_mode.hpp"

#include "base/core_dump.hpp"
#include "base/file_io.hpp"
#include "driver/signing_key.hpp"
#include "keys/encrypted_key_file.hpp"
#include "keys/key_file.hpp"

namespace qeb {
namespace {

// The new key file's text: the plain layout, or encrypted under `passphrase` when there is one.
Result<SecretText> new_key_file_text(const KeyPair& key_pair, const SecretText* passphrase) {
  if (passphrase == nullptr) return key_file_text(key_pair);
  auto encrypted = encrypted_key_file_text(key_pair, passphrase->view());
  if (!encrypted) return fail(encrypted.error());
  return SecretText(*encrypted);
}

}  // namespace

int run_keygen_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const std::string& path = command.positionals().at(0);
  const bool force = command.has("--force");
  const std::string cannot_write = "cannot write key file " + path + ": ";
  protect_secrets_from_core_dumps();

  // The path is checked before the key is made: a key that cannot be stored is never generated.
  const auto target = resolve_output_path(path);
  if (!target) return stop_run(io, cannot_write + target.error());
  if (target->file && !force) return stop_run(io, cannot_write + kKeyFileExists);
  if (const Status allowed = check_output_replaceable(*target); !allowed) {
    return stop_run(io, cannot_write + allowed.error());
  }
  std::optional<SecretText> passphrase;
  if (command.has("--encrypt")) {
    auto obtained = obtain_passphrase(passphrase_sources_for(command, context.passphrases),
                                      PassphraseUse::kProtect, path);
    if (!obtained) return stop_run(io, obtained.error());
    passphrase.emplace(std::move(obtained.value()));
  }

  auto key_pair = generate_key_pair();
  if (!key_pair) {
    return stop_run(io, "cannot generate key: " + key_pair.error());
  }
  const auto text = new_key_file_text(*key_pair, passphrase ? &*passphrase : nullptr);
  if (!text) return stop_run(io, "cannot encrypt key: " + text.error());
  const ByteView bytes = as_bytes(text->view());
  if (force) {
    const Status written = write_file_atomically(path, bytes, FileAccess::kOwnerOnly);
    if (!written) return stop_run(io, cannot_write + written.error());
  } else {
    // Another run may have taken the name since the check; exactly one of them creates it.
    const auto created = create_file_atomically(path, bytes, FileAccess::kOwnerOnly);
    if (!created) return stop_run(io, cannot_write + created.error());
    if (*created == CreateOutcome::kNameTaken) return stop_run(io, cannot_write + kKeyFileExists);
  }
  io.out << "Key generated: " << path << "\nFingerprint: " << key_fingerprint(key_pair->public_key)
         << "\n";
  return kExitOk;
}

}  // namespace qeb
