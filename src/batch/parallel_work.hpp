// Running one piece of work per item on a few threads.
#pragma once

#include <cstddef>
#include <functional>

#include "base/result.hpp"

namespace qeb {

// Calls `work(item, worker)` for every item in [0, count) on up to `jobs` threads (the calling
// thread is one of them); `worker` is in [0, jobs) and no two threads share one at a time, so it
// can pick a buffer of the worker's own. Items are handed out in order. A failure stops the
// handing out; once every thread has stopped, the failure of the lowest item is returned (the
// one a single thread would have met first, whatever the threads' timing); an exception thrown by
// `work` (an InternalError, bad_alloc) is rethrown on the calling thread the same way. When no more
// threads can be started, the ones that did start do the work.
Status for_each_on_threads(std::size_t count, unsigned jobs,
                           const std::function<Status(std::size_t item, unsigned worker)>& work);

}  // namespace qeb
