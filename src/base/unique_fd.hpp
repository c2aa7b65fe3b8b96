// An owned POSIX file descriptor, closed when it dies; an owned directory stream likewise.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace qeb {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Gives the descriptor up to a new owner (fdopendir(3)) without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports close(2)'s own failure, which matters after writes.
  int close_checked() {
    const int rc = ::close(std::exchange(fd_, -1));
    return rc;
  }

 private:
  int fd_ = -1;
};

struct DirectoryStreamCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

// A directory stream (opendir(3), fdopendir(3)), closed with its descriptor when it dies.
using UniqueDir = std::unique_ptr<DIR, DirectoryStreamCloser>;

}  // namespace qeb
