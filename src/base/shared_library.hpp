// Entry points of a library opened with dlopen, for the libraries a run loads only when it needs
// them.
#pragma once

#include <dlfcn.h>

#include <string>

namespace qeb {

// dlopen(`soname`) for the life of the process, its symbols kept to itself; nullptr with `error`
// set to "cannot load <label>: <why>" when it cannot be loaded.
inline void* open_shared_library(const char* soname, const char* label, std::string& error) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    error = std::string("cannot load ") + label + ": " + (reason ? reason : "unknown error");
  }
  return library;
}

// Sets `target` to the library's symbol `name`; false when the library has none.
template <typename F>
bool resolve_symbol(void* library, const char* name, F& target) {
  target = reinterpret_cast<F>(dlsym(library, name));
  return target != nullptr;
}

}  // namespace qeb
