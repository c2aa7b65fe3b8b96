// Where the TSA's root certificate, the trust anchor of every token check, is found, and the
// trust anchors a user names instead.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/settings.hpp"

namespace qeb {

// `settings.trust_certificate` when set; else trust/freetsa-root.pem beside the running
// executable (its real directory, symbolic links resolved) when that file exists; else, for the
// program running from its build directory only, the same file under `settings.project_dir` when
// neither it nor any directory above it can be changed by anyone but its owner and root. When
// none of these holds, the path beside the executable, which then does not exist. Never fails.
std::filesystem::path freetsa_root_path(const Settings& settings);

// The certificates that a time-stamp token's signer must chain to: one PEM file (the certificate
// beside the program, or one the user named), or several that are trusted alike.
struct TrustRoots {
  TrustRoots() = default;
  // Converts on purpose: one file is the common case, and every caller that names a single
  // certificate path means exactly this.
  TrustRoots(const std::filesystem::path& file)  // NOLINT(google-explicit-constructor)
      : files{file} {}
  explicit TrustRoots(std::vector<std::filesystem::path> several) : files(std::move(several)) {}

  std::vector<std::filesystem::path> files;
};

// Checks that `path` names a readable regular file that holds at least one PEM certificate.
// The error is one line: the operating system's text, or "no PEM certificate in it".
Status check_trust_root_file(const std::filesystem::path& path);

// The second half of check_trust_root_file, for the text read from such a file.
Status check_trust_root_text(std::string_view text);

// The DER encodings of the PEM certificates of `path`, in order. The error is one line: the
// operating system's text, "no PEM certificate in it", or "a PEM certificate in it does not
// decode".
Result<std::vector<Bytes>> read_pem_certificates(const std::filesystem::path& path);

// The text of every file of `roots` in order, each ending in a line feed: one CA file for a
// program that takes only one. The error names the file that cannot be read.
Result<std::string> joined_trust_roots(const TrustRoots& roots);

}  // namespace qeb
