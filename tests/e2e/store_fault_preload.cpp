// Preloaded into the program (LD_PRELOAD) by the proof store fault tests to interrupt a run while
// it writes its proof store, at a point chosen in advance. The store is written under a temporary
// name (".qeb-<random>.tmp"); QEB_TEST_STORE_FAULT chooses what happens to a write or flush of that
// file:
//   kill:<n>   SIGKILL at its n-th write (pwrite64 or write), in the middle of the transaction;
//   fail:<n>   its n-th write fails with ENOSPC, as a full disk would;
//   killsync   SIGKILL at its flush (fsync), after SQLite's commit and before its rename.
// Every other call goes to the C library as it is.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

template <typename Function>
Function next(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) std::abort();
  return reinterpret_cast<Function>(found);
}

bool is_staged_store(int fd) {
  char link[4096];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(proc.c_str(), link, sizeof link - 1);
  if (length <= 0) return false;
  link[length] = '\0';
  const char* base = std::strrchr(link, '/');
  base = base == nullptr ? link : base + 1;
  const std::size_t size = std::strlen(base);
  return std::strncmp(base, ".qeb-", 5) == 0 && size > 4 &&
         std::strcmp(base + size - 4, ".tmp") == 0;
}

// Whether this write is the one to fail; ends the process itself for "kill".
bool write_fails_here(int fd) {
  static int writes = 0;
  const char* fault = std::getenv("QEB_TEST_STORE_FAULT");
  if (fault == nullptr || !is_staged_store(fd)) return false;
  const char* colon = std::strchr(fault, ':');
  if (colon == nullptr || ++writes != std::atoi(colon + 1)) return false;
  if (std::strncmp(fault, "kill:", 5) == 0) ::raise(SIGKILL);
  return std::strncmp(fault, "fail:", 5) == 0;
}

}  // namespace

extern "C" ssize_t pwrite64(int fd, const void* buffer, std::size_t count, off_t offset) {
  using Write = ssize_t (*)(int, const void*, std::size_t, off_t);
  static const auto real = next<Write>("pwrite64");
  if (write_fails_here(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buffer, count, offset);
}

extern "C" ssize_t write(int fd, const void* buffer, std::size_t count) {
  using Write = ssize_t (*)(int, const void*, std::size_t);
  static const auto real = next<Write>("write");
  if (write_fails_here(fd)) {
    errno = ENOSPC;
    return -1;
  }
  return real(fd, buffer, count);
}

extern "C" int fsync(int fd) {
  using Sync = int (*)(int);
  static const auto real = next<Sync>("fsync");
  const char* fault = std::getenv("QEB_TEST_STORE_FAULT");
  if (fault != nullptr && std::strcmp(fault, "killsync") == 0 && is_staged_store(fd)) {
    ::raise(SIGKILL);
  }
  return real(fd);
}
