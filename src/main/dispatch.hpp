// The program's modes, one table: each mode word with the fewest arguments it runs with, its
// grammar and its driver.
#pragma once

#include "driver/command_line.hpp"
#include "driver/mode_context.hpp"

namespace qeb {

// Runs the mode that `arguments` (the program name first) name and returns the exit status:
// --help and --version alone, a mode word and its arguments, or sealing's three positional
// arguments. Too few arguments for an original mode print the program's usage line (status 2);
// the modes added since print their own usage line under the problem. An original mode's
// warnings (unknown option words, a valued option given last) go to standard error first.
int run_program(const ArgumentList& arguments, ModeContext& context);

}  // namespace qeb
