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
namespace {

// What the threads of one run share: the handing out of items and what ended the run.
class SharedRun {
 public:
  explicit SharedRun(std::size_t count) : count_(count), failed_item_(count) {}

  // The next item to do, or nothing once all are handed out or the run has stopped. An item
  // taken is always done.
  std::optional<std::size_t> take() {
    if (stopped_.load()) return std::nullopt;
    const std::size_t item = next_.fetch_add(1);
    if (item >= count_) return std::nullopt;
    return item;
  }

  // Keeps the failure of the lowest item: items are handed out in order and each one taken is
  // done, so every item below a failed one is done too, and the run reports the failure that
  // doing the items one after another would have met first, however the threads interleave.
  void failed(std::size_t item, std::string error) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (item < failed_item_) {
      failure_ = std::move(error);
      failed_item_ = item;
    }
    stopped_ = true;
  }

  void faulted(std::exception_ptr fault) {
    const std::lock_guard<std::mutex> guard(lock_);
    if (!fault_) fault_ = std::move(fault);
    stopped_ = true;
  }

  // Once every thread has stopped.
  Status outcome() {
    if (fault_) std::rethrow_exception(fault_);
    if (failure_) return fail(std::move(*failure_));
    return ok_status();
  }

 private:
  const std::size_t count_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> stopped_{false};
  std::mutex lock_;
  std::optional<std::string> failure_;
  std::size_t failed_item_;
  std::exception_ptr fault_;
};

}  // namespace

Status for_each_on_threads(std::size_t count, unsigned jobs,
                           const std::function<Status(std::size_t item, unsigned worker)>& work) {
  jobs = static_cast<unsigned>(std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(count, 1)));
  SharedRun run(count);
  const auto run_worker = [&](unsigned worker) {
    try {
      while (const std::optional<std::size_t> item = run.take()) {
        if (Status done = work(*item, worker); !done) {
          run.failed(*item, std::move(done.error()));
          return;
        }
      }
    } catch (...) {
      // A fault inside a worker reaches the caller like any other, rather than ending the
      // process from a thread.
      run.faulted(std::current_exception());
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
  return run.outcome();
}

}  // namespace qeb
