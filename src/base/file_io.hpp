// Whole-file reads, streamed hashing of large files, and atomic replacement of output files.
#pragma once

#include <filesystem>
#include <string>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "base/result.hpp"

namespace qeb {

// Reads the whole of a regular file (a pack or key file). Errors are os_error_text of the failing
// call; a FIFO, socket or device is refused unread with "not a regular file", so that a pipe that
// never ends or /dev/zero cannot hang the run or exhaust its memory.
Result<std::string> read_whole_file(const std::filesystem::path& path);

// Bytes read per call when streaming a file through SHA-256.
inline constexpr std::size_t kHashReadSize = 1 << 20;

// SHA-256 of a regular file's bytes, read in pieces so memory stays small whatever its size.
// Anything that is not a regular file is refused before it is read: a directory with the EISDIR
// text, a FIFO, socket or device with "not a regular file", so that a pipe nobody closes cannot
// block the run forever.
Result<Sha256Digest> sha256_of_file(const std::filesystem::path& path);

enum class FileAccess {
  kDefault,    // 0666 before the process umask, as any new file
  kOwnerOnly,  // 0600: readable and writable by the owner alone, from the moment it exists
};

// Creates `path` as a new file readable and writable by its owner only and writes `contents`
// whole. An existing file or symbolic link at `path` is an error (O_EXCL, O_NOFOLLOW): for
// scratch files in a private directory, which nothing else may have planted.
Status write_new_private_file(const std::filesystem::path& path, ByteView contents);

// Replaces (or creates) `path` with exactly `contents`: the bytes go to a new temporary file in the
// same directory, which is flushed to disk and then renamed over the target. A failure at any
// point removes the temporary file and leaves an existing file at `path` untouched.
Status write_file_atomically(const std::filesystem::path& path, ByteView contents,
                             FileAccess access);

}  // namespace qeb
