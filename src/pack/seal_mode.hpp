// Pack creation: seals a content file into "<content_id>_v5_pack.json" in the working directory.
#pragma once

#include <filesystem>

#include "base/arguments.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/settings.hpp"
#include "driver/mode_io.hpp"
#include "keys/ed25519.hpp"
#include "keys/passphrase.hpp"
#include "tsa/https_transport.hpp"

namespace qeb {

// The key pair from "--key <file>" (with a warning on `io.err` when others may read the file), or
// a one-time key that signs this run's pack and is then dropped. An encrypted key file is
// unlocked with a passphrase from "--passphrase-file", `passphrases` or the terminal. The error is
// the diagnostic.
Result<KeyPair> signing_key(const Arguments& arguments, const PassphraseSources& passphrases,
                            ModeIo& io);

// arguments[1..3] are the content path, the profile and the content identifier; the options are
// "--key <file>", "--no-tsa", "--parent <text>" and the time-stamping options of
// tsa/tsa_options.hpp (read, with their environment variables, only without "--no-tsa"). Returns
// 0 once the pack is written and the summary printed (also when the time-stamp request failed),
// 2 for a wrong time-stamping option, 101 when the run had to stop (key file, content file,
// clock, signing or pack write), with one diagnostic on `io.err`.
// The pack file goes to `output_directory`: the working directory when run from main.
// An encrypted key file is decrypted with a passphrase from "--passphrase-file", `passphrases`'
// environment value or its terminal, before the content is read; a wrong passphrase or a damaged
// file stops the run with "cannot decrypt key file <path>: ...".
int run_seal_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                  const WallClock& clock, HttpsTransport& transport,
                  const std::filesystem::path& output_directory = ".",
                  const PassphraseSources& passphrases = {});

}  // namespace qeb
