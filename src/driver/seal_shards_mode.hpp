// The --seal-shards mode: the stores of shards hashed apart (--seal-batch --tree-only) sealed into
// one batch under one signature and one time-stamp.
#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// "--seal-shards <batch_id> <profile> <store>... [--key <f>] [--passphrase-file <f>] [--no-tsa]
// [--parent <t>]" and the time-stamping options of sealing. Returns 0 once every store holds the
// top tree, the batch pack is written and the summary printed, 2 for a usage error or a wrong
// time-stamping option, 101 when the run had to stop (nothing changed then). The tree file and
// the batch pack go to the context's output directory.
int run_seal_shards_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
