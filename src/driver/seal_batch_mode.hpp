// The --seal-batch mode: many files sealed under one signature and one time-stamp.
#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// "--seal-batch <batch_id> <profile> [<path>...] [--files-from <file|->] [--null] [--key <f>]
// [--passphrase-file <f>] [--no-tsa] [--parent <t>] [--proof-dir <dir>] [--jobs <n>]" and the
// time-stamping options of sealing. Returns 0 once the batch pack is written and the summary
// printed, 2 for a usage error or a wrong time-stamping option, 101 when the run had to stop. The
// tree file and the batch pack go to the context's output directory.
int run_seal_batch_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
