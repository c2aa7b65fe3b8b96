// Hashing the files of a batch on several threads with bounded memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "base/digest.hpp"
#include "base/result.hpp"
#include "batch/file_list.hpp"

namespace qeb {

// All read buffers together: the memory hashing takes, whatever the files' sizes.
inline constexpr std::size_t kBatchReadBudget = std::size_t{16} << 20;

// What the hashing has done so far, updated as it goes and read from another thread.
struct HashingProgress {
  std::atomic<std::uint64_t> files_done{0};
  std::atomic<std::uint64_t> bytes_done{0};
};

// SHA-256 of each file, in the order given, hashed on `jobs` threads (at least 1), each reading in
// a stream through one buffer of its own of kBatchReadBudget / jobs bytes, at most 1 MiB. Each
// path is read only while it leads to the file it was listed as (sha256_of_listed_file: no link
// followed at its end, the same device and inode). The first file that cannot be read, or that
// changed after it was listed, stops all of them; the error is "cannot read <path>: <why>".
Result<std::vector<Sha256Digest>> hash_files(const std::vector<BatchFile>& files, unsigned jobs,
                                             HashingProgress* progress = nullptr);

}  // namespace qeb
