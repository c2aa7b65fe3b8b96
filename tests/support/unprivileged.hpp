// Permission bits do not bind root. A suite that runs as root runs its permission cases as nobody:
// a run of the program through setpriv(1) (tests/e2e/fault_support.hpp), and a piece of library
// code in a forked child that drops to nobody (as_unprivileged_user below). Any other user runs
// them as itself.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace qeb::testing {

inline constexpr uid_t kUnprivilegedUser = 65534;   // nobody
inline constexpr gid_t kUnprivilegedGroup = 65534;  // nogroup

bool running_as_root();

// Gives `path`, and everything below it when it is a directory, to the user whom permission bits
// bind (a failed ownership change fails the test); nothing to do for a suite that already runs as
// such a user.
void give_to_unprivileged_user(const std::filesystem::path& path);

// Runs `body` as a user whom permission bits bind and returns what it returned: in this process
// when it does not run as root, else in a forked child that has dropped to nobody (no
// supplementary groups) before it calls `body`, whose text comes back through a pipe. `body` must
// not use GoogleTest assertions (the child's would be lost); it returns what the test compares.
// Throws when the child cannot drop its privileges, throws itself or ends abnormally.
std::string as_unprivileged_user(const std::function<std::string()>& body);

}  // namespace qeb::testing
