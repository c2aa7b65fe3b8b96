// The --key-encrypt and --key-decrypt modes: a key file turned into the other kind, in place.
#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// The positional argument is a plain key file; it is replaced, atomically and with mode 0600, by an
// encrypted key file of the same key under a new passphrase ("--passphrase-file", the environment,
// or the terminal, asked twice). Prints "Key encrypted: <path>\nFingerprint: <fp>\n". Returns 0
// once the file is replaced; 101, with the file untouched, when it cannot be read, is already
// encrypted, no passphrase is given or the write fails.
int run_key_encrypt_mode(const ParsedCommandLine& command, ModeContext& context);

// The positional argument is an encrypted key file; it is replaced, atomically and with mode 0600,
// by the plain key file of the same key, in the layout --keygen writes. The passphrase comes as for
// sealing (asked once on the terminal). Prints "Key decrypted: <path>\nFingerprint: <fp>\n".
// Returns 0 once the file is replaced; 101, with the file untouched, when it cannot be read, is not
// encrypted, cannot be decrypted ("cannot decrypt key file"), no passphrase is given or the write
// fails.
int run_key_decrypt_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
