// The --public-key mode: the Ed25519 public key of a key file, as --trusted-key takes it.
#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// "--public-key <keyfile>": prints the key file's public key, 64 lower-case hex characters and a
// line feed, and returns 0. An encrypted key file gives its stored public key without a
// passphrase. A file that cannot be read or is no key file stops the run (101) with a
// diagnostic that names it.
int run_public_key_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
