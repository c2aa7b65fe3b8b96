// The --seal-batch and --verify-member modes.
#pragma once

#include <filesystem>

#include "base/arguments.hpp"
#include "base/clock.hpp"
#include "base/settings.hpp"
#include "driver/mode_io.hpp"
#include "keys/passphrase.hpp"
#include "tsa/https_transport.hpp"

namespace qeb {

// "--seal-batch <batch_id> <profile> [<path>...] [--files-from <file|->] [--null] [--key <f>]
// [--passphrase-file <f>] [--no-tsa] [--parent <t>] [--proof-dir <dir>] [--jobs <n>]" and the
// time-stamping options of sealing. Returns 0 once the batch pack is written and the summary
// printed, 2 for a usage error or a wrong time-stamping option, 101 when the run had to stop. The
// tree file and the batch pack go to `output_directory` (the working directory when run from main).
int run_seal_batch_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                        const WallClock& clock, HttpsTransport& transport,
                        const PassphraseSources& passphrases = {},
                        const std::filesystem::path& output_directory = ".");

// "--verify-member <proof> --content <file> [--strict] [--trusted-key <hex>]... [--json]
// [--details] [--at-signing-time] [--tsa-root <pem>]...". Returns 0 after the verdict report, 1
// after a failure report or an unreadable proof, 2 for a usage error.
int run_verify_member_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                           const WallClock& clock);

}  // namespace qeb
