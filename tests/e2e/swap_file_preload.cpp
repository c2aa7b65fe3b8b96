// Preloaded into the program (LD_PRELOAD) by the batch tests to change a file after the program
// listed it and before it reads it. The first time the program opens the path QEB_TEST_SWAP_ON,
// the shim moves QEB_TEST_SWAP_WHAT (the same path when unset) aside to "<what>.swapped" and puts
// something else in its place, as QEB_TEST_SWAP_BY says: "link:<target>" a symbolic link to
// <target>, "file:<bytes>" a new regular file with those bytes, "fifo" a FIFO, "directory" an
// empty directory; then the open goes on to the C library as it was asked. Every other call goes
// to the C library as it is.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

OpenAt real_openat() {
  static const auto real = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
  return real;
}

// Puts the replacement in place; a step that fails ends the run with status 99, so that a test
// never mistakes a swap that did not happen for one that the program missed.
void swap(const char* on) {
  const char* what_variable = std::getenv("QEB_TEST_SWAP_WHAT");
  const std::string what = what_variable != nullptr ? what_variable : on;
  const std::string by =
      std::getenv("QEB_TEST_SWAP_BY") != nullptr ? std::getenv("QEB_TEST_SWAP_BY") : "";
  bool made = ::rename(what.c_str(), (what + ".swapped").c_str()) == 0;
  if (made && by.starts_with("link:")) {
    made = ::symlink(by.c_str() + 5, what.c_str()) == 0;
  } else if (made && by.starts_with("file:")) {
    const int fd = real_openat()(AT_FDCWD, what.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    const std::size_t size = by.size() - 5;
    made = fd >= 0 && ::write(fd, by.c_str() + 5, size) == static_cast<ssize_t>(size);
    if (fd >= 0) ::close(fd);
  } else if (made && by == "fifo") {
    made = ::mkfifo(what.c_str(), 0644) == 0;
  } else if (made && by == "directory") {
    made = ::mkdir(what.c_str(), 0755) == 0;
  } else {
    made = false;
  }
  if (!made) ::_exit(99);
}

int forward(int directory, const char* path, int flags, mode_t mode) {
  static std::atomic<bool> swapped{false};
  const char* on = std::getenv("QEB_TEST_SWAP_ON");
  if (on != nullptr && std::strcmp(path, on) == 0 && !swapped.exchange(true)) swap(on);
  return real_openat()(directory, path, flags, mode);
}

mode_t mode_argument(int flags, std::va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

extern "C" int open(const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return forward(AT_FDCWD, path, flags, mode);
}

extern "C" int open64(const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return forward(AT_FDCWD, path, flags, mode);
}

extern "C" int openat(int directory, const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return forward(directory, path, flags, mode);
}

extern "C" int openat64(int directory, const char* path, int flags, ...) {
  std::va_list arguments;
  va_start(arguments, flags);
  const mode_t mode = mode_argument(flags, arguments);
  va_end(arguments);
  return forward(directory, path, flags, mode);
}
