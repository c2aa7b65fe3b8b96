// Pack creation: seals a content file into "<content_id>_v5_pack.json" in the output directory.
#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// The positional arguments are the content path, the profile and the content identifier; the
// options are "--key <file>", "--passphrase-file <f>", "--no-tsa", "--parent <text>" and the
// time-stamping options (read, with their environment variables, only without "--no-tsa").
// Returns 0 once the pack is written and the summary printed (also when the time-stamp request
// failed), 2 for a wrong time-stamping option, 101 when the run had to stop (key file, content
// file, clock, signing or pack write), with one diagnostic on standard error.
// An encrypted key file is decrypted with a passphrase from "--passphrase-file", the environment
// or the terminal, before the content is read; a wrong passphrase or a damaged file stops the run
// with "cannot decrypt key file <path>: ...".
int run_seal_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
