// The --member-proof mode: the self-contained proof of one member, made from a batch's proof
// store.
#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// "--member-proof <store> <path> [--out <file>]". Writes the proof to standard output, or to the
// new file --out names (then "PROOF WRITTEN: <file>" on standard output), and returns 0; a store
// that does not give a proof for the path is the failure report of --verify-member with a MEMBER_
// code and 1, with nothing written; a file that cannot be written is 101; a usage error 2.
int run_member_proof_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
