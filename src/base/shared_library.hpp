// Entry points of a library opened with dlopen, for the libraries a run loads only when it needs
// them.
#pragma once

#include <dlfcn.h>

namespace qeb {

// Sets `target` to the library's symbol `name`; false when the library has none.
template <typename F>
bool resolve_symbol(void* library, const char* name, F& target) {
  target = reinterpret_cast<F>(dlsym(library, name));
  return target != nullptr;
}

}  // namespace qeb
