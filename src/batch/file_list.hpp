// The files of a batch: paths given on the command line (a directory is walked), or read from a
// list, one a line or separated by NUL bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/file_io.hpp"
#include "base/result.hpp"

namespace qeb {

// The paths of `list_text`: one a line (a trailing line break is optional, empty lines are
// skipped), or, with `nul_separated`, separated by NUL bytes.
std::vector<std::string> paths_from_list(std::string_view list_text, bool nul_separated);

// "a/./b//c/" as "a/b/c": the path with empty and "." parts left out, "/" kept at the start of an
// absolute path. ".." is kept: what it leads to depends on links, not on the text.
std::string tidy_path(std::string_view path);

struct BatchFile {
  std::string path;        // as tidy_path writes it; the name the batch records
  std::uint64_t size = 0;  // when the list was made, for progress reports
  // The device and inode of the regular file found at `path` when the list was made: the hashing
  // reads `path` only while it still leads to this file.
  FileIdentity identity;
};

// Every file that the paths name, in order: a path that names a regular file is taken as it is
// written; a directory is walked, its regular files taken in the byte order of their paths and
// its symbolic links, devices, FIFOs and sockets left out (links are not followed, so a walk stays
// inside the directory). A path given directly that is a symbolic link, or anything but a regular
// file or a directory, is refused. The same file named twice, a name that is not UTF-8, or no file
// at all is refused. The error is one line naming the path. Each file is looked at once (lstat, or
// fstatat relative to the walked directory) and never opened here.
Result<std::vector<BatchFile>> batch_files(const std::vector<std::string>& paths);

}  // namespace qeb
