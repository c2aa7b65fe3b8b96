/*
 * Changes two process settings independently, the second only when the soft limit is not already
 * 0.
 */
#include "base/core_dump.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>

namespace qeb {

void protect_secrets_from_core_dumps() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur != 0) {
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &limit);
  }
}

}  // namespace qeb
