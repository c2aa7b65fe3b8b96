// Where the TSA's root certificate, the trust anchor of every token check, is found.
#pragma once

#include <filesystem>

#include "base/settings.hpp"

namespace qeb {

// `settings.trust_certificate` when set; else trust/freetsa-root.pem beside the running
// executable (its real directory, symbolic links resolved) when that file exists; else, for the
// program running from its build directory only, the same file under `settings.project_dir` when
// neither it nor any directory above it can be changed by anyone but its owner and root. When
// none of these holds, the path beside the executable, which then does not exist. Never fails.
std::filesystem::path freetsa_root_path(const Settings& settings);

}  // namespace qeb
