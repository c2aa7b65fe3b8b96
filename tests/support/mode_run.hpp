// Runs the program's modes in process, the way main does, with what a test chooses in place of
// the process's settings, clock, network and passphrase sources.
#pragma once

#include <filesystem>

#include "base/clock.hpp"
#include "base/settings.hpp"
#include "driver/command_line.hpp"
#include "driver/mode_io.hpp"
#include "keys/passphrase.hpp"
#include "tsa/https_transport.hpp"

namespace qeb::testing {

struct ModeRunOptions {
  const Settings* settings = nullptr;   // default: empty settings
  const WallClock* clock = nullptr;     // default: the system's clock
  HttpsTransport* transport = nullptr;  // default: libcurl's
  PassphraseSources passphrases = {};
  std::filesystem::path output_directory = ".";
};

// `arguments` start with the program name, as argv does.
int run_mode(const ArgumentList& arguments, ModeIo& io, const ModeRunOptions& options = {});

}  // namespace qeb::testing
