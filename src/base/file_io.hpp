// Whole-file reads, streamed hashing of large files, and atomic replacement of output files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/unique_fd.hpp"

namespace qeb {

// A file system object as stat(2) names it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Reads the whole of a regular file (a pack or key file). Errors are os_error_text of the failing
// call; a FIFO, socket or device is refused unread with "not a regular file", so that a pipe that
// never ends or /dev/zero cannot hang the run or exhaust its memory.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// The identity of the file that `path` names once its symbolic links are followed (stat(2)), or
// nothing when there is none or it cannot be looked at: for refusing an output that would land on
// a file the run reads, however it is named.
std::optional<FileIdentity> existing_file_identity(const std::filesystem::path& path);

// What a file was when it was read: which file, how long, when it was last modified. A file that
// still matches was, as far as stat(2) can tell, not replaced or rewritten since.
struct FileSnapshot {
  FileIdentity identity;
  std::int64_t size = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanoseconds = 0;
  bool operator==(const FileSnapshot&) const = default;
};

// A regular file's bytes, its permission bits (st_mode & 07777) and its snapshot, all of the file
// that was opened and read (fstat), so that they belong to the bytes even when the path is swapped
// meanwhile.
struct RegularFileContents {
  std::string bytes;
  mode_t permissions = 0;
  FileSnapshot snapshot;
};

// read_whole_file, with the permission bits of what was read. A file of more than `max_bytes`
// bytes is refused with "larger than N bytes" once that is known, before more is read.
Result<RegularFileContents> read_regular_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// read_regular_file for a file that holds a secret (a key file, a passphrase file): its bytes are
// read straight into a SecretText, so that every buffer that held them is cleansed when freed.
struct SecretFileContents {
  SecretText text;
  mode_t permissions = 0;
  FileSnapshot snapshot;
};
Result<SecretFileContents> read_secret_file(
    const std::filesystem::path& path,
    std::size_t max_bytes = std::numeric_limits<std::size_t>::max());

// Bytes read per call when streaming a file through SHA-256.
inline constexpr std::size_t kHashReadSize = 1 << 20;

// SHA-256 of a regular file's bytes, read in pieces so memory stays small whatever its size.
// Anything that is not a regular file is refused before it is read: a directory with the EISDIR
// text, a FIFO, socket or device with "not a regular file", so that a pipe nobody closes cannot
// block the run forever.
Result<Sha256Digest> sha256_of_file(const std::filesystem::path& path);

// Called after each read with the number of bytes just hashed.
using BytesHashedSink = std::function<void(std::uint64_t bytes)>;

// sha256_of_file through the caller's buffer (the batch hashes many files with one buffer a
// thread), telling `on_bytes`, when set, each piece it hashed.
Result<Sha256Digest> sha256_of_file(const std::filesystem::path& path,
                                    std::span<std::uint8_t> buffer,
                                    const BytesHashedSink& on_bytes = {});

// The start of the error of sha256_of_listed_file when `path` no longer leads to the file that was
// listed; the rest says what stands there now.
inline constexpr const char* kChangedAfterListing = "the file changed after it was listed";

// SHA-256 and SHA-512 of a regular file's bytes, in one pass (a re-hashed renewal's content).
Result<ContentDigestStream::Digests> content_digests_of_file(const std::filesystem::path& path);

// sha256_of_file for a regular file found earlier, when a list of files was made, as `listed`
// (its device and inode then). The open does not follow a symbolic link at the end of `path`
// (O_NOFOLLOW), and the file opened is hashed only when it is that same regular file, so a file
// swapped for a link, another file or a FIFO in the meantime is never read under the listed name.
// The errors for such a swap are kChangedAfterListing followed by " (now a symbolic link)",
// " (now a directory)", " (now a FIFO)", " (now a socket)", " (now a device)" or, for another
// regular file, " (not the file that was listed)"; any other failure is os_error_text of the
// failing call (a file removed meanwhile: the ENOENT text).
Result<Sha256Digest> sha256_of_listed_file(const std::filesystem::path& path,
                                           const FileIdentity& listed,
                                           std::span<std::uint8_t> buffer,
                                           const BytesHashedSink& on_bytes = {});

// The whole of a list that is read once from start to end: a regular file, or a FIFO or pipe
// (a named FIFO, or a shell's process substitution such as /dev/fd/63), read until its last
// writer closes it; opening a FIFO waits for a writer, as cat(1) does. A directory is refused
// with the EISDIR text, a socket or device, unread, with kNotRegularFileOrFifo.
Result<std::string> read_file_or_fifo(const std::filesystem::path& path);

// The refusal of a list to read that is neither a regular file nor a FIFO.
inline constexpr const char* kNotRegularFileOrFifo = "not a regular file or a FIFO";

enum class FileAccess {
  kDefault,    // 0666 before the process umask, as any new file
  kOwnerOnly,  // 0600: readable and writable by the owner alone, from the moment it exists
};

// Creates `path` as a new file readable and writable by its owner only and writes `contents`
// whole. An existing file or symbolic link at `path` is an error (O_EXCL, O_NOFOLLOW): for
// scratch files in a private directory, which nothing else may have planted.
Status write_new_private_file(const std::filesystem::path& path, ByteView contents);

// The refusal of an output path that holds something other than a regular file or a directory.
inline constexpr const char* kNotRegularFile = "not a regular file";

// Where output to a path lands once the symbolic links at its end have been followed.
struct OutputTarget {
  // The name that is created or replaced: the path itself, or the file its chain of symbolic
  // links names (which may not exist yet: a dangling link names the file to create). The links
  // themselves stay as they are.
  std::filesystem::path path;
  FileIdentity directory;            // the directory that holds `path`
  std::optional<FileIdentity> file;  // the regular file at `path` now; empty when the name is free
};

// Follows the symbolic links at the end of `path`, at most 40 as the kernel does, and looks at what
// stands at the end of the chain without opening it. A free name or a regular file is accepted.
// Refused, as errors: a directory (the EISDIR text); a FIFO, socket or device (kNotRegularFile),
// since replacing one would destroy it (a system's /dev/null) rather than write to it; a chain that
// does not end (ELOOP); a missing or unsearchable directory (the text of lstat's or stat's errno).
Result<OutputTarget> resolve_output_path(const std::filesystem::path& path);

// Whether this process may put a new file at `target` with a rename, asked of the kernel with the
// effective ids (faccessat with AT_EACCESS, as an open for writing would be judged): write and
// search access to the directory; for an existing file, write access to it too, so a
// write-protected file is not silently replaced (the kernel lets root write any file, and so does
// this check, while read-only mounts and immutable files refuse root as well); and, in a sticky
// directory, ownership of the file or the directory, as rename(2) demands. The error is the text
// of the errno that refuses (EACCES, EPERM, EROFS, ...).
Status check_output_replaceable(const OutputTarget& target);

// resolve_output_path and then check_output_replaceable: the check a writer makes before it does
// any work whose result would have nowhere to go.
Result<OutputTarget> check_output_path(const std::filesystem::path& path);

// True when output to `a` and to `b` would end in the same file: one existing file (by device and
// inode, so also through links), or one free name in one directory.
bool same_output_file(const OutputTarget& a, const OutputTarget& b);

// Replaces (or creates) the file that `path` leads to with exactly `contents`. The path is checked
// as check_output_path does (links followed: the link stays and its final target is replaced);
// then the bytes go to a new temporary file in the target's directory, which is flushed to disk and
// renamed over the target, so the replacement is atomic. A failure at any point removes the
// temporary file and leaves an existing file untouched.
Status write_file_atomically(const std::filesystem::path& path, ByteView contents,
                             FileAccess access);

enum class ReplaceOutcome {
  kReplaced,     // the file now holds `contents`
  kFileChanged,  // the name no longer held the file that was read; nothing was written
};

// write_file_atomically for a file that is rewritten from what was read of it (a key file turned
// into its other form): just before the rename, the name that would be replaced must still hold
// the file `read` describes, the same device, inode, size and modification time, looked at with
// lstat(2) so that a symbolic link put there meanwhile counts as a change. Otherwise the temporary
// file is removed and nothing else is touched (kFileChanged). A change in the moment between that
// look and the rename itself is not seen. Errors as write_file_atomically.
Result<ReplaceOutcome> replace_file_atomically_if_unchanged(const std::filesystem::path& path,
                                                            ByteView contents, FileAccess access,
                                                            const FileSnapshot& read);

enum class CreateOutcome {
  kCreated,    // the file now holds `contents`
  kNameTaken,  // something already stood at the name; nothing was written
};

// Creates the file that `path` leads to with exactly `contents`, never replacing anything: the
// bytes go to a flushed temporary file in the target's directory that is then given the final
// name with rename(2)'s RENAME_NOREPLACE (or link(2) where the file system lacks it). Of two
// processes that create one name at the same moment exactly one gets kCreated. Errors as
// write_file_atomically, except that an existing regular file is kNameTaken, not a fault.
Result<CreateOutcome> create_file_atomically(const std::filesystem::path& path, ByteView contents,
                                             FileAccess access);

// A new file that a writer fills through its name (a database library opening it): made empty
// under a temporary name (".qeb-<random>.tmp", 0666 before the umask) in the directory of the file
// it is to become, and removed when the object dies unless publish() gave it that name.
class StagedFile {
 public:
  // Creates the temporary file beside `target` once target's symbolic links are followed, as
  // resolve_output_path reads them; errors as resolve_output_path, or the text of open's errno.
  static Result<StagedFile> create_beside(const std::filesystem::path& target);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // The temporary name, to be opened by the writer.
  const std::filesystem::path& path() const { return path_; }

  // Flushes the file to disk (fsync), gives it the final name without replacing anything
  // (RENAME_NOREPLACE, or link(2)) and flushes the directory. kNameTaken when something stands at
  // the name by then: the temporary file is removed and nothing else is touched.
  Result<CreateOutcome> publish();

 private:
  StagedFile(std::filesystem::path path, std::filesystem::path target)
      : path_(std::move(path)), target_(std::move(target)) {}
  std::filesystem::path path_;    // empty once published or moved from
  std::filesystem::path target_;  // the final name, symbolic links followed
};

// A directory that a run fills with new files: opened once and named relative to that handle
// (openat), so that the directory cannot be swapped for another while it is being filled.
class FreshDirectory {
 public:
  // Opens `path` when it is an empty directory (not a symbolic link to one), or creates it (0777
  // before the umask) when nothing stands there. Anything else is refused: a non-empty directory
  // with the ENOTEMPTY text, a file with the ENOTDIR text.
  static Result<FreshDirectory> open_empty(const std::filesystem::path& path);

  // Creates `name` (one name, no "/") in the directory with exactly `contents` (0666 before the
  // umask), never replacing anything (O_EXCL, O_NOFOLLOW). Not flushed: see sync(). Threads may
  // create files at the same time.
  Status create_file(const std::string& name, ByteView contents);

  // Flushes every file written so far to disk: the whole file system that holds the directory
  // (syncfs(2), one call for any number of files), then the directory's own entries.
  Status sync();

  // Removes the files that create_file made, and the directory when open_empty created it; for a
  // run that failed, so that it leaves nothing half-made. Best effort: errors are ignored.
  void remove_created();

  const std::filesystem::path& path() const { return path_; }

 private:
  FreshDirectory(std::filesystem::path path, UniqueFd fd, bool created);

  std::filesystem::path path_;
  UniqueFd fd_;
  bool created_ = false;
  std::unique_ptr<std::mutex> created_files_lock_ = std::make_unique<std::mutex>();
  std::vector<std::string> created_files_;
};

}  // namespace qeb
