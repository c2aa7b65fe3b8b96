// The key material of a run, from its command line: the passphrase sources with
// --passphrase-file, and the signing key of --key (or a one-time key).
#pragma once

#include "base/result.hpp"
#include "driver/command_line.hpp"
#include "driver/mode_io.hpp"
#include "keys/ed25519.hpp"
#include "keys/passphrase.hpp"

namespace qeb {

// `process` (the environment value, the terminal, the exposure warning) with the file of
// "--passphrase-file <f>" when the command line gives one.
PassphraseSources passphrase_sources_for(const ParsedCommandLine& command,
                                         const PassphraseSources& process);

// The key pair from "--key <file>" (with a warning on `io.err` when others may read the file), or
// a one-time key that signs this run's pack and is then dropped. An encrypted key file is
// unlocked with a passphrase from `passphrases`. The error is the diagnostic.
Result<KeyPair> signing_key(const ParsedCommandLine& command, const PassphraseSources& passphrases,
                            ModeIo& io);

}  // namespace qeb
