// The texts that `--help` and `--version` print.
#pragma once

#include <string>

namespace qeb {

// Every mode and option, on standard output with status 0.
std::string help_text();

// "qeb_pack_v5 <version>\n".
std::string version_text();

}  // namespace qeb
