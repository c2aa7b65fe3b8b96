#include "batch/parallel_work.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qeb {

Status for_each_on_threads(std::size_t count, unsigned jobs,
                           const std::function<Status(std::size_t item, unsigned worker)>& work) {
  jobs = static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(count, 1)));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex failure_lock;
  // The failure of the lowest item: items are handed out in order and a worker finishes the item
  // it took, so every item below a failed one is done too, and the run reports the failure that
  // doing the items one after another would have met first, however the threads interleave.
  std::optional<std::string> failure;
  std::size_t failed_item = count;
  std::exception_ptr fault;

  const auto run_worker = [&](unsigned worker) {
    try {
      for (;;) {
        if (stopped.load()) return;
        const std::size_t item = next.fetch_add(1);  // taken, then always done
        if (item >= count) return;
        if (Status done = work(item, worker); !done) {
          const std::lock_guard<std::mutex> guard(failure_lock);
          if (item < failed_item) {
            failure = std::move(done.error());
            failed_item = item;
          }
          stopped = true;
          return;
        }
      }
    } catch (...) {
      // A fault inside a worker reaches the caller like any other, rather than ending the
      // process from a thread.
      const std::lock_guard<std::mutex> guard(failure_lock);
      if (!fault) fault = std::current_exception();
      stopped = true;
    }
  };
  std::vector<std::thread> threads;
  try {
    for (unsigned worker = 1; worker < jobs; ++worker) threads.emplace_back(run_worker, worker);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones that started, and this one, do the work.
  }
  run_worker(0);
  for (std::thread& thread : threads) thread.join();
  if (fault) std::rethrow_exception(fault);
  if (failure) return fail(std::move(*failure));
  return ok_status();
}

}  // namespace qeb
