#include "tsa/trust_certificate.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <system_error>

#include "base/file_io.hpp"
#include "base/openssl_handles.hpp"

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

Status check_trust_root_file(const std::filesystem::path& path) {
  const auto text = read_whole_file(path);
  if (!text) return fail(text.error());
  return check_trust_root_text(*text);
}

Status check_trust_root_text(std::string_view text) {
  BioPtr input(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!input) throw_libcrypto_failure("BIO_new_mem_buf");
  X509Ptr first(PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!first) return fail("no PEM certificate in it");
  return ok_status();
}

Result<std::vector<Bytes>> read_pem_certificates(const std::filesystem::path& path) {
  const auto text = read_whole_file(path);
  if (!text) return fail(text.error());
  BioPtr input(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  if (!input) throw_libcrypto_failure("BIO_new_mem_buf");
  std::vector<Bytes> certificates;
  while (X509Ptr certificate{PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)}) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    if (length <= 0) throw_libcrypto_failure("encoding a certificate");
    const OpenSslMemoryPtr<unsigned char> owned(der);
    certificates.emplace_back(der, der + length);
  }
  // The loop ends at the end of the text (PEM_R_NO_START_LINE) or at a block that does not decode.
  const unsigned long last = ERR_peek_last_error();
  ERR_clear_error();
  if (ERR_GET_LIB(last) != ERR_LIB_PEM || ERR_GET_REASON(last) != PEM_R_NO_START_LINE) {
    return fail(std::string("a PEM certificate in it does not decode"));
  }
  if (certificates.empty()) return fail(std::string("no PEM certificate in it"));
  return certificates;
}

Result<std::string> joined_trust_roots(const TrustRoots& roots) {
  std::string joined;
  for (const std::filesystem::path& file : roots.files) {
    const auto text = read_whole_file(file);
    if (!text) return fail("cannot read trust certificate " + file.string() + ": " + text.error());
    joined += *text;
    if (!joined.empty() && joined.back() != '\n') joined += '\n';
  }
  return ok(std::move(joined));
}

}  // namespace qeb
