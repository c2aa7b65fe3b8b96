// What only the mode drivers and main may touch: the process's two output streams and its exit
// statuses. Domain code returns values; it cannot include this header (the driver targets, main
// and the tests of drivers compile with QEB_MODE_DRIVER, nothing else does).
#pragma once

#ifndef QEB_MODE_DRIVER
#error "driver/mode_io.hpp is for mode drivers and main only: domain code returns values"
#endif

#include <sys/types.h>

#include <cstdio>
#include <ostream>
#include <string_view>

namespace qeb {

// The two output streams a mode driver writes to. `main` passes the process's own; tests pass
// string streams.
struct ModeIo {
  std::ostream& out;  // results
  std::ostream& err;  // usage, warnings, progress lines, failure reports, diagnostics
};

// Exit statuses of the whole program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitStopped = 101;

// Ends a run whose option has a wrong value before any work: one diagnostic line on standard
// error that names the option and what it wants, status 2. (The grammar errors of the command
// line print the usage text instead, in main.)
inline int option_error(ModeIo& io, std::string_view diagnostic) {
  io.err << "qeb_pack_v5: " << diagnostic << "\n";
  return kExitUsage;
}

// Warns, on one line of standard error, that the group or others may access a file that holds a
// secret (`what` names its kind: "key file", "passphrase file"); its permission bits in octal, four
// digits or more, as ls and chmod write them. The run goes on.
inline void warn_file_exposed(ModeIo& io, std::string_view what, std::string_view path,
                              mode_t permissions) {
  char octal[16];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(permissions & 07777));
  io.err << "qeb_pack_v5: warning: " << what << " " << path << " is accessible by others (mode "
         << octal << ")\n";
}

// Ends a run that cannot go on: one diagnostic line on standard error, status 101.
inline int stop_run(ModeIo& io, std::string_view diagnostic) {
  io.err << "qeb_pack_v5: " << diagnostic << "\n";
  return kExitStopped;
}

}  // namespace qeb
