// What every mode driver is run with besides its command line: the two output streams, the
// build-time settings, the clock, the HTTPS transport and the passphrase sources of the process.
#pragma once

#include <filesystem>

#include "base/clock.hpp"
#include "base/settings.hpp"
#include "driver/mode_io.hpp"
#include "keys/passphrase.hpp"
#include "tsa/https_transport.hpp"

namespace qeb {

struct ModeContext {
  ModeIo& io;
  const Settings& settings;
  const WallClock& clock;
  HttpsTransport& transport;  // only the modes that ask a TSA use it
  // QEB_PACK_PASSPHRASE, the terminal and the warning for an exposed passphrase file; the
  // drivers add --passphrase-file from the command line.
  PassphraseSources passphrases = {};
  // Where sealing writes its pack, tree file and proofs: the working directory when run from main.
  std::filesystem::path output_directory = ".";
};

}  // namespace qeb
