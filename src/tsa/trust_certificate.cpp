#include "tsa/trust_certificate.hpp"

#include <sys/stat.h>

#include <system_error>

namespace qeb {
namespace {

// True when neither the file nor any directory above it (symbolic links resolved) is writable by
// group or others.
bool only_owner_can_change(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::canonical(file, error);
  if (error) return false;
  for (;;) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
    if (!path.has_relative_path()) return true;  // the root directory
    path = path.parent_path();
  }
}

}  // namespace

std::filesystem::path freetsa_root_path(const Settings& settings) {
  if (!settings.trust_certificate.empty()) return settings.trust_certificate;
  std::filesystem::path relative = std::filesystem::path("trust") / "freetsa-root.pem";
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) return relative;
  std::filesystem::path beside = executable.parent_path() / relative;
  if (std::filesystem::is_regular_file(beside, error)) return beside;

  // The build directory's program may use the certificate of its source tree, which may be gone
  // by now: whoever could create that path would choose the trusted TSA, so the file and every
  // directory above it must be out of others' reach.
  const bool from_build_directory =
      !settings.build_output_dir.empty() &&
      std::filesystem::equivalent(executable.parent_path(), settings.build_output_dir, error) &&
      !error;
  if (from_build_directory && !settings.project_dir.empty()) {
    std::filesystem::path fallback = settings.project_dir / relative;
    if (std::filesystem::is_regular_file(fallback, error) && only_owner_can_change(fallback)) {
      return fallback;
    }
  }
  return beside;
}

}  // namespace qeb
