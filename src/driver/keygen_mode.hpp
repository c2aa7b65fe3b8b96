// The --keygen mode: writes a fresh key file and prints its path and fingerprint.
#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// The refusal of --keygen without --force when a file already stands at the path.
inline constexpr const char* kKeyFileExists = "key file exists";

// The positional argument is the key file path. An existing file there is refused ("key file
// exists") unless some argument is "--force", which replaces it atomically; a path that leads to
// anything but a regular file or a free name is refused either way. With "--encrypt" the file is an
// encrypted key file (keys/encrypted_key_file.hpp) under a passphrase from "--passphrase-file", the
// environment or the terminal (asked twice), obtained after the path is checked and before the key
// is made. Returns the exit status: 0 after the file is written and the two lines printed, 101 when
// the path is refused, no passphrase is given, or the random source or the write fails (nothing on
// `io.out` then).
int run_keygen_mode(const ParsedCommandLine& command, ModeContext& context);

}  // namespace qeb
