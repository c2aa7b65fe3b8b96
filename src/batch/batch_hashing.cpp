#include "batch/batch_hashing.hpp"

#include <malloc.h>

#include <algorithm>
#include <string>

#include "base/file_io.hpp"
#include "batch/parallel_work.hpp"

namespace qeb {

Result<std::vector<Sha256Digest>> hash_files(const std::vector<BatchFile>& files, unsigned jobs,
                                             HashingProgress* progress) {
  jobs = std::max(jobs, 1u);
  const std::size_t buffer_size = std::min(kHashReadSize, kBatchReadBudget / jobs);
  std::vector<Bytes> buffers(std::min<std::size_t>(jobs, std::max<std::size_t>(files.size(), 1)));
  std::vector<Sha256Digest> digests(files.size());
  const BytesHashedSink on_bytes = [progress](std::uint64_t bytes) {
    if (progress != nullptr) progress->bytes_done += bytes;
  };
  const Status hashed =
      for_each_on_threads(files.size(), jobs, [&](std::size_t index, unsigned worker) -> Status {
        Bytes& buffer = buffers[worker];
        if (buffer.empty()) buffer.resize(buffer_size);  // allocated by the thread that uses it
        auto digest =
            sha256_of_listed_file(files[index].path, files[index].identity, buffer, on_bytes);
        if (!digest) return fail("cannot read " + files[index].path + ": " + digest.error());
        digests[index] = *digest;
        if (progress != nullptr) ++progress->files_done;
        return ok_status();
      });
  // The buffers were allocated in the workers' own malloc arenas, which keep freed memory
  // resident: handed back to the system, it does not add to the peak of the tree and proofs
  // that come after (13 MiB of a million-file batch on 15 threads).
  buffers.clear();
  buffers.shrink_to_fit();
  ::malloc_trim(0);
  if (!hashed) return fail(hashed.error());
  return digests;
}

}  // namespace qeb
