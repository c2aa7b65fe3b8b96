#include "batch/file_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "base/os_error.hpp"
#include "base/utf8.hpp"

namespace qeb {
namespace {

// The regular files under `directory`, walked without following links, sorted by the bytes of
// their paths.
Status walk_directory(const std::string& directory, std::vector<BatchFile>& files) {
  std::error_code error;
  std::vector<BatchFile> found;
  std::filesystem::recursive_directory_iterator walk(
      directory, std::filesystem::directory_options::none, error);
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    // The entry's type as the directory listing gave it (d_type): no system call per entry, and
    // a symbolic link is seen as one, never followed.
    const bool is_link = walk->is_symlink(error);
    if (error) break;
    if (is_link || !walk->is_regular_file(error)) {
      if (error) break;
      continue;
    }
    const std::uintmax_t size = walk->file_size(error);
    if (error) break;
    const std::string relative = walk->path().lexically_relative(directory).generic_string();
    found.push_back(BatchFile{tidy_path(directory + "/" + relative), size});
  }
  if (error) return fail("cannot walk " + directory + ": " + os_error_text(error.value()));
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
      files.push_back(BatchFile{tidy_path(path), static_cast<std::uint64_t>(status.st_size)});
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
