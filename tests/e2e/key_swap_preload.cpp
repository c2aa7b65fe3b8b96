// Preloaded into the program (LD_PRELOAD) by the key conversion tests to change the key file
// between the moment it was read and the rename that replaces it. When the program flushes the
// temporary file of an atomic write (fsync of a file named ".qeb-*"),
// QEB_TEST_KEY_SWAP="<how>:<path>" first does, once:
//   swap     moves <path> to <path>.read and puts a new file holding "another key\n" at <path>;
//   rewrite  rewrites <path> in place (same inode) with "another key, rewritten\n";
//   remove   moves <path> to <path>.read and leaves the name free.
// Every call then goes to the C library as it is.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using Fsync = int (*)(int);

bool is_temporary_file(int fd) {
  char target[4096] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 && std::strstr(target, "/.qeb-") != nullptr;
}

void write_text(const std::string& path, const char* text, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0600);
  if (fd < 0) std::abort();
  const std::size_t length = std::strlen(text);
  if (::write(fd, text, length) != static_cast<ssize_t>(length)) std::abort();
  ::close(fd);
}

void change_key_file() {
  static bool done = false;
  const char* setting = std::getenv("QEB_TEST_KEY_SWAP");
  if (done || setting == nullptr) return;
  done = true;
  const char* colon = std::strchr(setting, ':');
  if (colon == nullptr) std::abort();
  const std::string how(setting, colon);
  const std::string path(colon + 1);
  if (how == "rewrite") {
    write_text(path, "another key, rewritten\n", O_TRUNC);
    return;
  }
  if (::rename(path.c_str(), (path + ".read").c_str()) != 0) std::abort();
  if (how == "swap") write_text(path, "another key\n", O_CREAT | O_EXCL);
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = reinterpret_cast<Fsync>(::dlsym(RTLD_NEXT, "fsync"));
  if (is_temporary_file(fd)) change_key_file();
  return real(fd);
}
