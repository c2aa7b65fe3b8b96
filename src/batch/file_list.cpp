#include "batch/file_list.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace qeb {
namespace {

// `prefix/name`, the path of a directory entry as the list records it.
std::string entry_path(const std::string& prefix, std::string_view name) {
  std::string path;
  path.reserve(prefix.size() + 1 + name.size());
  path += prefix;
  path += '/';
  path += name;
  return path;
}

// Adds the regular files of the directory open at `directory_fd` to `found`, each recorded as
// `prefix/name`, then walks its subdirectories in turn. Returns 0, or the errno of the call that
// failed.
int walk_open_directory(UniqueFd directory_fd, const std::string& prefix,
                        std::vector<BatchFile>& found) {
  const UniqueDir listing(::fdopendir(directory_fd.get()));
  if (!listing) return errno;
  const int fd = directory_fd.release();  // the stream owns it now
  std::vector<std::string> subdirectories;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    // The entry's type as the listing gave it (d_type): a symbolic link is seen as one and never
    // followed; links, devices, FIFOs and sockets are left out without a system call.
    if (entry->d_type == DT_DIR) {
      subdirectories.emplace_back(name);
      continue;
    }
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    // One look at the file itself, relative to the directory and not following a link, gives its
    // size and the device and inode that the hashing later holds the opened file to.
    struct stat status {};
    if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(status.st_mode)) {
      subdirectories.emplace_back(name);
    } else if (S_ISREG(status.st_mode)) {
      found.push_back(BatchFile{tidy_path(entry_path(prefix, name)),
                                static_cast<std::uint64_t>(status.st_size),
                                FileIdentity{status.st_dev, status.st_ino}});
    }
  }
  for (const std::string& name : subdirectories) {
    // Opened from the parent's descriptor, never through a link (O_NOFOLLOW), so that the walk
    // stays inside the directory it began in.
    UniqueFd child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) return errno;
    if (const int error = walk_open_directory(std::move(child), entry_path(prefix, name), found)) {
      return error;
    }
  }
  return 0;
}

// The regular files under `directory`, walked without following links, sorted by the bytes of
// their paths.
Status walk_directory(const std::string& directory, std::vector<BatchFile>& files) {
  std::vector<BatchFile> found;
  // A link named as the directory itself was refused before; "link/" names the directory the link
  // leads to, here as for lstat(2).
  UniqueFd directory_fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  int error = directory_fd.valid() ? 0 : errno;
  if (error == 0) error = walk_open_directory(std::move(directory_fd), directory, found);
  if (error != 0) return fail("cannot walk " + directory + ": " + os_error_text(error));
  // std::string compares its bytes as unsigned char.
  std::sort(found.begin(), found.end(),
            [](const BatchFile& a, const BatchFile& b) { return a.path < b.path; });
  files.insert(files.end(), found.begin(), found.end());
  return ok_status();
}

}  // namespace

std::vector<std::string> paths_from_list(std::string_view list_text, bool nul_separated) {
  const char separator = nul_separated ? '\0' : '\n';
  std::vector<std::string> paths;
  std::size_t start = 0;
  while (start < list_text.size()) {
    std::size_t end = list_text.find(separator, start);
    if (end == std::string_view::npos) end = list_text.size();
    if (end > start) paths.emplace_back(list_text.substr(start, end - start));
    start = end + 1;
  }
  return paths;
}

std::string tidy_path(std::string_view path) {
  std::string tidy = path.starts_with('/') ? "/" : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!tidy.empty() && tidy.back() != '/') tidy += '/';
      tidy += part;
    }
    start = end + 1;
  }
  return tidy.empty() ? "." : tidy;
}

Result<std::vector<BatchFile>> batch_files(const std::vector<std::string>& paths) {
  std::vector<BatchFile> files;
  for (const std::string& path : paths) {
    if (!is_valid_utf8(path)) return fail("a file name is not valid UTF-8: " + utf8_lossy(path));
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      return fail("cannot read " + path + ": " + os_error_text(errno));
    }
    if (S_ISDIR(status.st_mode)) {
      if (const Status walked = walk_directory(path, files); !walked) return fail(walked.error());
    } else if (S_ISREG(status.st_mode)) {
      files.push_back(BatchFile{tidy_path(path), static_cast<std::uint64_t>(status.st_size),
                                FileIdentity{status.st_dev, status.st_ino}});
    } else {
      return fail("cannot read " + path + ": not a regular file or a directory");
    }
  }
  if (files.empty()) return fail("no files to seal");
  std::set<std::string_view> seen;
  for (const BatchFile& file : files) {
    if (!is_valid_utf8(file.path)) {
      return fail("a file name is not valid UTF-8: " + utf8_lossy(file.path));
    }
    if (!seen.insert(file.path).second) return fail("the file " + file.path + " is named twice");
  }
  return ok(std::move(files));
}

}  // namespace qeb
