#include "driver/key_convert_mode.hpp"

#include "base/core_dump.hpp"
#include "base/file_io.hpp"
#include "driver/signing_key.hpp"
#include "keys/encrypted_key_file.hpp"
#include "keys/key_file.hpp"

namespace qeb {
namespace {

// The key file's path after its mode word, checked the way every output path is, and what it
// holds now.
Result<KeyFileContents> key_file_to_convert(const std::string& path) {
  // The file is replaced by a rename beside it: refuse what could not be replaced before asking for
  // a passphrase or deriving anything.
  const auto target = check_output_path(path);
  if (!target) return fail("cannot write key file " + path + ": " + target.error());
  return read_any_key_file(path);
}

// Replaces the key file with its other form, but only while the path still leads to the file
// that was read: another file put there meanwhile (or that file rewritten) is left as it is,
// since converting what was read would overwrite it with an older key.
Status replace_key_file(const std::string& path, std::string_view text, const FileSnapshot& read) {
  const std::string cannot_write = "cannot write key file " + path + ": ";
  const auto replaced =
      replace_file_atomically_if_unchanged(path, as_bytes(text), FileAccess::kOwnerOnly, read);
  if (!replaced) return fail(cannot_write + replaced.error());
  if (*replaced == ReplaceOutcome::kFileChanged) {
    return fail(cannot_write + "it changed while it was being converted");
  }
  return ok_status();
}

}  // namespace

int run_key_encrypt_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const std::string& path = command.positionals().at(0);
  protect_secrets_from_core_dumps();
  auto contents = key_file_to_convert(path);
  if (!contents) return stop_run(io, contents.error());
  if (std::holds_alternative<EncryptedKey>(contents->key)) {
    return stop_run(io, "key file " + path + " is already encrypted");
  }
  const KeyPair& key_pair = std::get<KeyPair>(contents->key);
  const auto passphrase = obtain_passphrase(passphrase_sources_for(command, context.passphrases),
                                            PassphraseUse::kProtect, path);
  if (!passphrase) return stop_run(io, passphrase.error());
  const auto text = encrypted_key_file_text(key_pair, passphrase->view());
  if (!text) return stop_run(io, "cannot encrypt key: " + text.error());
  if (const Status replaced = replace_key_file(path, *text, contents->snapshot); !replaced) {
    return stop_run(io, replaced.error());
  }
  io.out << "Key encrypted: " << path << "\nFingerprint: " << key_fingerprint(key_pair.public_key)
         << "\n";
  return kExitOk;
}

int run_key_decrypt_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const std::string& path = command.positionals().at(0);
  protect_secrets_from_core_dumps();
  auto contents = key_file_to_convert(path);
  if (!contents) return stop_run(io, contents.error());
  if (std::holds_alternative<KeyPair>(contents->key)) {
    return stop_run(io, "key file " + path + " is not encrypted");
  }
  const auto key_pair = unlock_encrypted_key(std::get<EncryptedKey>(contents->key), path,
                                             passphrase_sources_for(command, context.passphrases));
  if (!key_pair) return stop_run(io, key_pair.error());
  const SecretText text = key_file_text(*key_pair);
  if (const Status replaced = replace_key_file(path, text.view(), contents->snapshot); !replaced) {
    return stop_run(io, replaced.error());
  }
  io.out << "Key decrypted: " << path << "\nFingerprint: " << key_fingerprint(key_pair->public_key)
         << "\n";
  return kExitOk;
}

}  // namespace qeb
