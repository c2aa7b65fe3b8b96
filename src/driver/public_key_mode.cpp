/*
 * Prints a key file's public key as one line of hex, or stops the run with the reader's error when
 * the file cannot be read.
 */
#include "driver/public_key_mode.hpp"

#include "base/core_dump.hpp"
#include "base/hex.hpp"
#include "keys/key_file.hpp"

namespace qeb {

int run_public_key_mode(const ParsedCommandLine& command, ModeContext& context) {
  // A plain key file's seed is read along with its public key.
  protect_secrets_from_core_dumps();
  const auto contents = read_any_key_file(command.positionals().at(0));
  if (!contents) return stop_run(context.io, contents.error());
  // Both forms hold the public key in readable form, so an encrypted file is not decrypted here.
  const Ed25519PublicKey& public_key = std::holds_alternative<KeyPair>(contents->key)
                                           ? std::get<KeyPair>(contents->key).public_key
                                           : std::get<EncryptedKey>(contents->key).public_key;
  context.io.out << hex_encode(public_key) << "\n";
  return kExitOk;
}

}  // namespace qeb
