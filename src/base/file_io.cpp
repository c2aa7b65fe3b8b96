#include "base/file_io.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace qeb {
namespace {

Failure<std::string> os_failure(int error_number) { return fail(os_error_text(error_number)); }

// Opens a regular file for blocking reads. Anything else is refused before a byte is read: a
// directory with the EISDIR text, a FIFO, socket or device with "not a regular file". O_NONBLOCK
// keeps the open itself from waiting for a writer when the path names a FIFO.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    const int error = errno;
    // A UNIX socket cannot be opened at all (ENXIO); it is refused like the other non-files.
    struct stat status {};
    if (error == ENXIO && ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
      return fail("not a regular file");
    }
    return os_failure(error);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return os_failure(errno);
  if (S_ISDIR(status.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return os_failure(errno);
  return fd;
}

// Reads up to `size` bytes, retrying after signals. Returns -1 with errno set on failure.
ssize_t read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

int write_all(int fd, ByteView bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t count = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    written += static_cast<std::size_t>(count);
  }
  return 0;
}

std::string random_suffix() {
  std::uint8_t random[8] = {};
  if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    // Uniqueness comes from O_EXCL; the random part only avoids collisions in the common case.
    const auto pid = static_cast<unsigned>(::getpid());
    for (std::size_t i = 0; i < sizeof random; ++i)
      random[i] ^= static_cast<std::uint8_t>(pid >> i);
  }
  return hex_encode(random);
}

}  // namespace

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto fd = open_regular_file(path);
  if (!fd) return fail(fd.error());
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t count = read_some(fd->get(), buffer, sizeof buffer);
    if (count < 0) return os_failure(errno);
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

Result<Sha256Digest> sha256_of_file(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(opened.error());
  UniqueFd fd = std::move(opened.value());
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256Stream hasher;
  Bytes buffer(kHashReadSize);
  for (;;) {
    const ssize_t count = read_some(fd.get(), buffer.data(), buffer.size());
    if (count < 0) return os_failure(errno);
    if (count == 0) break;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(count)));
  }
  return hasher.finish();
}

Status write_new_private_file(const std::filesystem::path& path, ByteView contents) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return os_failure(errno);
  int error = write_all(fd.get(), contents);
  if (error == 0 && fd.close_checked() != 0) error = errno;
  if (error != 0) return os_failure(error);
  return ok_status();
}

Status write_file_atomically(const std::filesystem::path& path, ByteView contents,
                             FileAccess access) {
  const std::filesystem::path directory =
      path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const mode_t mode = access == FileAccess::kOwnerOnly ? 0600 : 0666;

  std::filesystem::path temporary;
  UniqueFd fd;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temporary = directory / (".qeb-" + random_suffix() + ".tmp");
    fd.reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid() && errno != EEXIST) return os_failure(errno);
  }
  if (!fd.valid()) return os_failure(EEXIST);

  int error = 0;
  // A restrictive umask may have taken the owner's write bit too; owner-only means 0600 exactly.
  if (access == FileAccess::kOwnerOnly && ::fchmod(fd.get(), 0600) != 0) error = errno;
  if (error == 0) error = write_all(fd.get(), contents);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (error == 0 && fd.close_checked() != 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    fd.reset();
    ::unlink(temporary.c_str());
    return os_failure(error);
  }
  // Make the rename itself durable; the new contents are already complete either way.
  UniqueFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory_fd.valid()) ::fsync(directory_fd.get());
  return ok_status();
}

}  // namespace qeb
