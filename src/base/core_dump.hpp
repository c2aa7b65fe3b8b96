// Keeping secrets (passphrases, seeds) out of core dumps.
#pragma once

namespace qeb {

// Makes the rest of this process's life free of core dumps: it is marked not dumpable
// (prctl PR_SET_DUMPABLE 0), which the kernel checks before it writes any core, whether to a file
// or to a core_pattern pipe; and its soft RLIMIT_CORE becomes 0 (the hard limit is kept). Called
// before the first secret is read, and idempotent. Only system calls, so a signal handler may call
// it too. Neither call can be refused for these arguments; a failure would leave the process as it
// was, so nothing is reported.
//
// What a non-dumpable process keeps: it still reads its own /proc/self entries (/proc/self/exe
// included: the kernel always lets a thread group inspect itself); /proc/<pid> files belong to
// root for everyone else, and a user without CAP_SYS_PTRACE can no longer attach a debugger.
// A child started with execve is dumpable again but inherits the soft core limit of 0.
void protect_secrets_from_core_dumps();

}  // namespace qeb
