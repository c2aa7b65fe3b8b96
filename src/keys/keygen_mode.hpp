// The --keygen mode: writes a fresh key file and prints its path and fingerprint.
#pragma once

#include "base/arguments.hpp"
#include "base/mode_io.hpp"

namespace qeb {

// arguments[2] is the key file path. Returns the exit status: 0 after the file is written and the
// two lines printed, 101 when the random source or the write fails (nothing on `io.out` then).
int run_keygen_mode(const Arguments& arguments, ModeIo& io);

}  // namespace qeb
