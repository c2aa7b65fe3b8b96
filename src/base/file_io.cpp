#include "base/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"

namespace qeb {
namespace {

Failure<std::string> os_failure(int error_number) { return fail(os_error_text(error_number)); }

struct OpenedFile {
  UniqueFd fd;
  mode_t permissions = 0;
  std::size_t size = 0;  // st_size when it was opened
  FileSnapshot snapshot;
};

FileSnapshot snapshot_of(const struct stat& status) {
  return FileSnapshot{FileIdentity{status.st_dev, status.st_ino},
                      static_cast<std::int64_t>(status.st_size),
                      static_cast<std::int64_t>(status.st_mtim.tv_sec),
                      static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

// Opens a regular file for blocking reads. Anything else is refused before a byte is read: a
// directory with the EISDIR text, a FIFO, socket or device with "not a regular file". O_NONBLOCK
// keeps the open itself from waiting for a writer when the path names a FIFO; it stays set, as it
// has no effect on reading a regular file (POSIX, open(2)).
Result<OpenedFile> open_regular_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    const int error = errno;
    // A UNIX socket cannot be opened at all (ENXIO); it is refused like the other non-files.
    struct stat status {};
    if (error == ENXIO && ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode)) {
      return fail(kNotRegularFile);
    }
    return os_failure(error);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return os_failure(errno);
  if (S_ISDIR(status.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(status.st_mode)) return fail(kNotRegularFile);
  return OpenedFile{std::move(fd), status.st_mode & 07777, static_cast<std::size_t>(status.st_size),
                    snapshot_of(status)};
}

// Reads up to `size` bytes, retrying after signals. Returns -1 with errno set on failure.
ssize_t read_some(int fd, void* buffer, std::size_t size) {
  for (;;) {
    const ssize_t count = ::read(fd, buffer, size);
    if (count >= 0 || errno != EINTR) return count;
  }
}

// Reads an opened file to its end into one buffer of its known size (and one byte to notice
// growth), directly: a key file's bytes then exist in this buffer alone. A file that grows while it
// is read gets a larger buffer, and the one it outgrew is wiped before it is freed. More than
// `max_bytes` bytes is refused with "larger than N bytes", and what was read is wiped. `Buffer` is
// std::string, or the cleansing container of a SecretText.
template <typename Buffer>
Status read_to_end(const OpenedFile& opened, std::size_t max_bytes, Buffer& bytes) {
  const auto too_large = [max_bytes] {
    return "larger than " + std::to_string(max_bytes) + " bytes";
  };
  if (opened.size > max_bytes) return fail(too_large());
  bytes.assign(opened.size + 1, '\0');
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      Buffer larger(bytes.size() * 2, '\0');
      std::copy(bytes.begin(), bytes.end(), larger.begin());
      OPENSSL_cleanse(bytes.data(), bytes.size());
      bytes.swap(larger);
    }
    const ssize_t count = read_some(opened.fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (count < 0) {
      const int error = errno;
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return os_failure(error);
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
    if (filled > max_bytes) {
      OPENSSL_cleanse(bytes.data(), bytes.size());
      return fail(too_large());
    }
  }
  bytes.resize(filled);  // shrinking keeps the buffer
  return ok_status();
}

// SHA-256 of an opened file's bytes from where it stands to its end, read through `buffer`.
Result<Sha256Digest> hash_to_end(const OpenedFile& opened, std::span<std::uint8_t> buffer,
                                 const BytesHashedSink& on_bytes) {
  const int fd = opened.fd.get();
  // Read-ahead matters for large files only; for the many small files of a batch it is a system
  // call each for nothing.
  if (opened.size > buffer.size()) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  Sha256Stream hasher;
  for (;;) {
    const ssize_t count = read_some(fd, buffer.data(), buffer.size());
    if (count < 0) return os_failure(errno);
    if (count == 0) break;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(count)));
    if (on_bytes) on_bytes(static_cast<std::uint64_t>(count));
  }
  return hasher.finish();
}

// What stands where a regular file was expected, in words: "a symbolic link", "a directory", ...
std::string kind_of_file(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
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

// The kernel's own bound on the symbolic links followed in one lookup (MAXSYMLINKS).
constexpr int kMaxSymbolicLinks = 40;

std::filesystem::path directory_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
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

// A temporary file beside an output file; unlinked when the object dies unless it was published
// under its final name by a rename.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // Writes `contents` to a new file in `directory` and flushes it to disk.
  Status write(const std::filesystem::path& directory, ByteView contents, FileAccess access) {
    const mode_t mode = access == FileAccess::kOwnerOnly ? 0600 : 0666;
    UniqueFd fd;
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
      const std::filesystem::path candidate = directory / (".qeb-" + random_suffix() + ".tmp");
      fd.reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
      if (fd.valid()) path_ = candidate;
      if (!fd.valid() && errno != EEXIST) return os_failure(errno);
    }
    if (!fd.valid()) return os_failure(EEXIST);

    int error = 0;
    // A restrictive umask may have taken the owner's write bit too; owner-only means 0600 exactly.
    if (access == FileAccess::kOwnerOnly && ::fchmod(fd.get(), 0600) != 0) error = errno;
    if (error == 0) error = write_all(fd.get(), contents);
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    if (error == 0 && fd.close_checked() != 0) error = errno;
    if (error != 0) return os_failure(error);
    return ok_status();
  }

  const std::filesystem::path& path() const { return path_; }
  // The file now has its final name; there is nothing left to remove.
  void published() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// Makes a rename or link in `directory` durable; the new contents are complete either way.
void sync_directory(const std::filesystem::path& directory) {
  UniqueFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory_fd.valid()) ::fsync(directory_fd.get());
}

// Gives the temporary file the name `target` unless that name is taken. Returns 0, EEXIST when the
// name is taken, or another errno.
int publish_without_replacing(TemporaryFile& temporary, const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
      0) {
    temporary.published();
    return 0;
  }
  // File systems without RENAME_NOREPLACE answer EINVAL; link(2) never replaces either, and the
  // temporary name is then removed by the TemporaryFile.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::link(temporary.path().c_str(), target.c_str()) != 0) return errno;
  return 0;
}

}  // namespace

Result<RegularFileContents> read_regular_file(const std::filesystem::path& path,
                                              std::size_t max_bytes) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(opened.error());
  RegularFileContents contents;
  contents.permissions = opened->permissions;
  contents.snapshot = opened->snapshot;
  if (const Status read = read_to_end(*opened, max_bytes, contents.bytes); !read) {
    return fail(read.error());
  }
  return contents;
}

Result<SecretFileContents> read_secret_file(const std::filesystem::path& path,
                                            std::size_t max_bytes) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(opened.error());
  SecretFileContents contents;
  contents.permissions = opened->permissions;
  contents.snapshot = opened->snapshot;
  if (const Status read = read_to_end(*opened, max_bytes, contents.text.chars()); !read) {
    return fail(read.error());
  }
  return contents;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
  auto read = read_regular_file(path);
  if (!read) return fail(read.error());
  return ok(std::move(read->bytes));
}

Result<std::string> read_file_or_fifo(const std::filesystem::path& path) {
  // A FIFO is opened in blocking mode, so that the open waits for a writer: opened without
  // waiting, a FIFO whose writer has not come yet reads as empty. Anything else is opened without
  // waiting (O_NONBLOCK), so that a device that waits in open(2) cannot hang the run before fstat
  // refuses it.
  struct stat named {};
  const bool fifo = ::stat(path.c_str(), &named) == 0 && S_ISFIFO(named.st_mode);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (fifo ? 0 : O_NONBLOCK)));
  if (!fd.valid()) {
    const int error = errno;
    // A UNIX socket cannot be opened at all (ENXIO); it is refused like the other non-files.
    if (error == ENXIO && ::stat(path.c_str(), &named) == 0 && S_ISSOCK(named.st_mode)) {
      return fail(kNotRegularFileOrFifo);
    }
    return os_failure(error);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return os_failure(errno);
  if (S_ISDIR(status.st_mode)) return os_failure(EISDIR);
  if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode)) return fail(kNotRegularFileOrFifo);
  // A FIFO put in the place of a regular file after the stat above is read in blocking mode too:
  // each read then waits for data while a writer holds the FIFO open.
  if (!fifo && S_ISFIFO(status.st_mode) &&
      ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return os_failure(errno);
  }
  const OpenedFile opened{std::move(fd), status.st_mode & 07777,
                          static_cast<std::size_t>(S_ISREG(status.st_mode) ? status.st_size : 0),
                          snapshot_of(status)};
  std::string bytes;
  if (const Status read = read_to_end(opened, std::numeric_limits<std::size_t>::max(), bytes);
      !read) {
    return fail(read.error());
  }
  return ok(std::move(bytes));
}

Result<Sha256Digest> sha256_of_file(const std::filesystem::path& path) {
  Bytes buffer(kHashReadSize);
  return sha256_of_file(path, buffer);
}

Result<Sha256Digest> sha256_of_file(const std::filesystem::path& path,
                                    std::span<std::uint8_t> buffer,
                                    const BytesHashedSink& on_bytes) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(opened.error());
  return hash_to_end(*opened, buffer, on_bytes);
}

Result<ContentDigestStream::Digests> content_digests_of_file(const std::filesystem::path& path) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(opened.error());
  if (opened->size > kHashReadSize) ::posix_fadvise(opened->fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Bytes buffer(kHashReadSize);
  ContentDigestStream hasher;
  for (;;) {
    const ssize_t count = read_some(opened->fd.get(), buffer.data(), buffer.size());
    if (count < 0) return os_failure(errno);
    if (count == 0) break;
    hasher.update(ByteView(buffer.data(), static_cast<std::size_t>(count)));
  }
  return hasher.finish();
}

Result<Sha256Digest> sha256_of_listed_file(const std::filesystem::path& path,
                                           const FileIdentity& listed,
                                           std::span<std::uint8_t> buffer,
                                           const BytesHashedSink& on_bytes) {
  const auto changed = [](const std::string& now) {
    return fail(std::string(kChangedAfterListing) + " (" + now + ")");
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!fd.valid()) {
    const int error = errno;
    // O_NOFOLLOW refuses a link at the end with ELOOP; a socket cannot be opened (ENXIO). What
    // stands there is then named, unopened.
    struct stat status {};
    if ((error == ELOOP || error == ENXIO) && ::lstat(path.c_str(), &status) == 0 &&
        !S_ISREG(status.st_mode)) {
      return changed("now " + kind_of_file(status.st_mode));
    }
    return os_failure(error);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return os_failure(errno);
  if (!S_ISREG(status.st_mode)) return changed("now " + kind_of_file(status.st_mode));
  if (FileIdentity{status.st_dev, status.st_ino} != listed) {
    return changed("not the file that was listed");
  }
  OpenedFile opened{std::move(fd), status.st_mode & 07777, static_cast<std::size_t>(status.st_size),
                    snapshot_of(status)};
  return hash_to_end(opened, buffer, on_bytes);
}

Status write_new_private_file(const std::filesystem::path& path, ByteView contents) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return os_failure(errno);
  int error = write_all(fd.get(), contents);
  if (error == 0 && fd.close_checked() != 0) error = errno;
  if (error != 0) return os_failure(error);
  return ok_status();
}

std::optional<FileIdentity> existing_file_identity(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileIdentity{status.st_dev, status.st_ino};
}

Result<OutputTarget> resolve_output_path(const std::filesystem::path& path) {
  if (path.empty()) return os_failure(ENOENT);
  std::filesystem::path current = path;
  for (int links = 0;; ++links) {
    struct stat status {};
    std::optional<FileIdentity> file;
    if (::lstat(current.c_str(), &status) != 0) {
      if (errno != ENOENT) return os_failure(errno);
    } else if (S_ISLNK(status.st_mode)) {
      if (links == kMaxSymbolicLinks) return os_failure(ELOOP);
      std::error_code error;
      const std::filesystem::path link = std::filesystem::read_symlink(current, error);
      if (error) return os_failure(error.value());
      // A relative link is read from the directory that holds it.
      current = link.is_absolute() ? link : directory_of(current) / link;
      continue;
    } else if (S_ISDIR(status.st_mode)) {
      return os_failure(EISDIR);
    } else if (!S_ISREG(status.st_mode)) {
      return fail(kNotRegularFile);
    } else {
      file = FileIdentity{status.st_dev, status.st_ino};
    }

    // The new file is made in this directory and renamed within it, so it must be one.
    struct stat directory {};
    if (::stat(directory_of(current).c_str(), &directory) != 0) return os_failure(errno);
    if (!S_ISDIR(directory.st_mode)) return os_failure(ENOTDIR);
    return OutputTarget{current, FileIdentity{directory.st_dev, directory.st_ino}, file};
  }
}

Status check_output_replaceable(const OutputTarget& target) {
  const std::filesystem::path directory = directory_of(target.path);
  if (target.file) {
    if (::faccessat(AT_FDCWD, target.path.c_str(), W_OK, AT_EACCESS) != 0) {
      return os_failure(errno);
    }
  }
  if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return os_failure(errno);
  }
  if (target.file) {
    // rename(2) in a sticky directory (such as /tmp) replaces only a file that the caller or the
    // directory's owner owns, unless the caller holds CAP_FOWNER (root, here).
    struct stat directory_status {};
    struct stat file_status {};
    const uid_t user = ::geteuid();
    if (::stat(directory.c_str(), &directory_status) == 0 &&
        (directory_status.st_mode & S_ISVTX) != 0 && user != 0 && directory_status.st_uid != user &&
        ::lstat(target.path.c_str(), &file_status) == 0 && file_status.st_uid != user) {
      return os_failure(EPERM);
    }
  }
  return ok_status();
}

Result<OutputTarget> check_output_path(const std::filesystem::path& path) {
  auto target = resolve_output_path(path);
  if (!target) return target;
  if (const Status allowed = check_output_replaceable(*target); !allowed) {
    return fail(allowed.error());
  }
  return target;
}

bool same_output_file(const OutputTarget& a, const OutputTarget& b) {
  if (a.file && b.file) return *a.file == *b.file;
  if (a.file || b.file) return false;
  return a.directory == b.directory && a.path.filename() == b.path.filename();
}

namespace {

// write_file_atomically, and when `read` is given, replace_file_atomically_if_unchanged.
Result<ReplaceOutcome> replace_atomically(const std::filesystem::path& path, ByteView contents,
                                          FileAccess access, const FileSnapshot* read) {
  const auto target = check_output_path(path);
  if (!target) return fail(target.error());
  const std::filesystem::path directory = directory_of(target->path);

  TemporaryFile temporary;
  if (const Status written = temporary.write(directory, contents, access); !written) {
    return fail(written.error());
  }
  if (read != nullptr) {
    // Looked at as late as possible: the temporary file's bytes are on disk by now.
    struct stat status {};
    if (::lstat(target->path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
        snapshot_of(status) != *read) {
      return ReplaceOutcome::kFileChanged;  // the temporary file goes with `temporary`
    }
  }
  if (::rename(temporary.path().c_str(), target->path.c_str()) != 0) return os_failure(errno);
  temporary.published();
  sync_directory(directory);
  return ReplaceOutcome::kReplaced;
}

}  // namespace

Status write_file_atomically(const std::filesystem::path& path, ByteView contents,
                             FileAccess access) {
  const auto replaced = replace_atomically(path, contents, access, nullptr);
  if (!replaced) return fail(replaced.error());
  return ok_status();
}

Result<ReplaceOutcome> replace_file_atomically_if_unchanged(const std::filesystem::path& path,
                                                            ByteView contents, FileAccess access,
                                                            const FileSnapshot& read) {
  return replace_atomically(path, contents, access, &read);
}

Result<CreateOutcome> create_file_atomically(const std::filesystem::path& path, ByteView contents,
                                             FileAccess access) {
  const auto target = resolve_output_path(path);
  if (!target) return fail(target.error());
  if (target->file) return CreateOutcome::kNameTaken;
  if (const Status allowed = check_output_replaceable(*target); !allowed) {
    return fail(allowed.error());
  }
  const std::filesystem::path directory = directory_of(target->path);

  TemporaryFile temporary;
  if (const Status written = temporary.write(directory, contents, access); !written) {
    return fail(written.error());
  }
  const int error = publish_without_replacing(temporary, target->path);
  if (error == EEXIST) return CreateOutcome::kNameTaken;
  if (error != 0) return os_failure(error);
  sync_directory(directory);
  return CreateOutcome::kCreated;
}

Result<StagedFile> StagedFile::create_beside(const std::filesystem::path& target) {
  const auto resolved = resolve_output_path(target);
  if (!resolved) return fail(resolved.error());
  const std::filesystem::path directory = directory_of(resolved->path);
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::filesystem::path candidate = directory / (".qeb-" + random_suffix() + ".tmp");
    UniqueFd fd(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.valid()) {
      StagedFile staged(candidate, resolved->path);
      if (fd.close_checked() != 0) return os_failure(errno);
      return staged;
    }
    if (errno != EEXIST) return os_failure(errno);
  }
  return os_failure(EEXIST);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::move(other.path_)), target_(std::move(other.target_)) {
  other.path_.clear();
}

StagedFile::~StagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<CreateOutcome> StagedFile::publish() {
  {
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return os_failure(errno);
    if (::fsync(fd.get()) != 0) return os_failure(errno);
  }
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
    path_.clear();
  } else {
    if (errno == EEXIST) return CreateOutcome::kNameTaken;
    if (errno != EINVAL && errno != ENOSYS) return os_failure(errno);
    // File systems without RENAME_NOREPLACE: link(2) never replaces either; the temporary name
    // goes when this object does.
    if (::link(path_.c_str(), target_.c_str()) != 0) {
      if (errno == EEXIST) return CreateOutcome::kNameTaken;
      return os_failure(errno);
    }
  }
  sync_directory(directory_of(target_));
  return CreateOutcome::kCreated;
}

FreshDirectory::FreshDirectory(std::filesystem::path path, UniqueFd fd, bool created)
    : path_(std::move(path)), fd_(std::move(fd)), created_(created) {}

namespace {

// Whether the directory open at `directory_fd` holds nothing but "." and "..".
Result<bool> directory_is_empty(int directory_fd) {
  const int listing_fd = ::dup(directory_fd);
  if (listing_fd < 0) return os_failure(errno);
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(listing_fd);
    return os_failure(error);
  }
  bool empty = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(listing);
  return ok(empty);
}

}  // namespace

Result<FreshDirectory> FreshDirectory::open_empty(const std::filesystem::path& path) {
  bool created = false;
  if (::mkdir(path.c_str(), 0777) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return os_failure(errno);
  }
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    const int error = errno;
    if (created) ::rmdir(path.c_str());
    return os_failure(error == ELOOP ? ENOTDIR : error);
  }
  if (!created) {
    const auto empty = directory_is_empty(fd.get());
    if (!empty) return fail(empty.error());
    if (!*empty) return os_failure(ENOTEMPTY);
  }
  return FreshDirectory(path, std::move(fd), created);
}

Status FreshDirectory::create_file(const std::string& name, ByteView contents) {
  UniqueFd fd(::openat(fd_.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return os_failure(errno);
  {
    const std::lock_guard<std::mutex> guard(*created_files_lock_);
    created_files_.push_back(name);
  }
  int error = write_all(fd.get(), contents);
  if (fd.close_checked() != 0 && error == 0) error = errno;
  if (error != 0) return os_failure(error);
  return ok_status();
}

Status FreshDirectory::sync() {
  if (::syncfs(fd_.get()) != 0 || ::fsync(fd_.get()) != 0) return os_failure(errno);
  return ok_status();
}

void FreshDirectory::remove_created() {
  const std::lock_guard<std::mutex> guard(*created_files_lock_);
  for (const std::string& name : created_files_) ::unlinkat(fd_.get(), name.c_str(), 0);
  created_files_.clear();
  if (created_) ::rmdir(path_.c_str());
}

}  // namespace qeb
