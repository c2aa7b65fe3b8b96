#include "batch/batch_hashing.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/file_io.hpp"

namespace qeb {

Result<std::vector<Sha256Digest>> hash_files(const std::vector<BatchFile>& files, unsigned jobs,
                                             HashingProgress* progress) {
  jobs = static_cast<unsigned>(
      std::clamp<std::size_t>(jobs, 1, std::max<std::size_t>(files.size(), 1)));
  const std::size_t buffer_size = std::min(kHashReadSize, kBatchReadBudget / jobs);
  std::vector<Sha256Digest> digests(files.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  std::mutex failure_lock;
  std::optional<std::string> failure;
  std::exception_ptr fault;  // an InternalError or bad_alloc of a worker, rethrown here

  const BytesHashedSink on_bytes = [progress](std::uint64_t bytes) {
    if (progress != nullptr) progress->bytes_done += bytes;
  };
  const auto hash_some = [&] {
    Bytes buffer(buffer_size);
    for (;;) {
      const std::size_t index = next.fetch_add(1);
      if (index >= files.size() || stopped.load()) return;
      auto digest = sha256_of_file(files[index].path, buffer, on_bytes);
      if (!digest) {
        const std::lock_guard<std::mutex> guard(failure_lock);
        if (!failure) failure = "cannot read " + files[index].path + ": " + digest.error();
        stopped = true;
        return;
      }
      digests[index] = *digest;
      if (progress != nullptr) ++progress->files_done;
    }
  };
  // A fault inside a worker reaches the caller like any other, rather than ending the process
  // from a thread.
  const auto work = [&] {
    try {
      hash_some();
    } catch (...) {
      const std::lock_guard<std::mutex> guard(failure_lock);
      if (!fault) fault = std::current_exception();
      stopped = true;
    }
  };
  std::vector<std::thread> threads;
  try {
    for (unsigned i = 1; i < jobs; ++i) threads.emplace_back(work);
  } catch (const std::system_error&) {
    // No more threads to be had: the ones that started, and this one, do the work.
  }
  work();
  for (std::thread& thread : threads) thread.join();
  if (fault) std::rethrow_exception(fault);
  if (failure) return fail(std::move(*failure));
  return digests;
}

}  // namespace qeb
