// Preloaded into the program (LD_PRELOAD) by the batch tests to interrupt a run while it writes
// its proofs, at a point chosen in advance: QEB_TEST_PROOF_FAULT="kill:<n>" ends the process with
// SIGKILL when it is about to create its n-th file named "*.proof.json"; "fail:<n>" makes that
// creation fail with ENOSPC, as a full disk would. Every other call goes to the C library as it
// is.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

using OpenAt = int (*)(int, const char*, int, ...);

bool is_proof_name(const char* path) {
  static constexpr char kSuffix[] = ".proof.json";
  const std::size_t length = std::strlen(path);
  return length >= sizeof kSuffix - 1 &&
         std::strcmp(path + length - (sizeof kSuffix - 1), kSuffix) == 0;
}

// Whether this creation is the one to interrupt; ends the process itself for "kill".
bool fails_here(const char* path, int flags) {
  static int created = 0;
  const char* fault = std::getenv("QEB_TEST_PROOF_FAULT");
  if (fault == nullptr || (flags & O_CREAT) == 0 || !is_proof_name(path)) return false;
  const char* colon = std::strchr(fault, ':');
  if (colon == nullptr || ++created != std::atoi(colon + 1)) return false;
  if (std::strncmp(fault, "kill:", 5) == 0) ::raise(SIGKILL);
  return true;
}

int forward(int directory, const char* path, int flags, mode_t mode) {
  static const auto real = reinterpret_cast<OpenAt>(::dlsym(RTLD_NEXT, "openat"));
  if (fails_here(path, flags)) {
    errno = ENOSPC;
    return -1;
  }
  return real(directory, path, flags, mode);
}

mode_t mode_argument(int flags, std::va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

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
