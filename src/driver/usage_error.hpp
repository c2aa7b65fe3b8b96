// The usage error of a mode read in the strict form: the problem, then the mode's usage line.
#pragma once

#include <string_view>

#include "base/utf8.hpp"
#include "driver/command_line.hpp"
#include "driver/mode_io.hpp"

namespace qeb {

// "qeb_pack_v5: <problem>" (control characters escaped) over the grammar's usage line; status 2.
inline int usage_error(ModeIo& io, std::string_view problem, const ModeGrammar& grammar) {
  io.err << "qeb_pack_v5: " << escape_control_characters(problem) << "\n" << grammar.usage;
  return kExitUsage;
}

}  // namespace qeb
