// Shared pieces of the batch tests: a tree of files to seal, the Python reading of a sealed batch
// (tests/e2e/batch_check.py) and runs of --verify-member.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/e2e_support.hpp"

namespace qeb::e2e {

// Writes `count` small files below `directory` (a third of them one folder deeper, some with a
// space and a non-ASCII letter in the name, each with bytes of its own) and returns their paths
// relative to `base`, in the byte order in which a walk of the folder takes them.
inline std::vector<std::string> make_batch_files(const std::filesystem::path& base,
                                                 const std::string& directory, std::size_t count) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%04zu", i);
    std::string path = directory + (i % 3 == 2 ? "/sub/" : "/") + name;
    if (i % 5 == 1) path += " caf\xc3\xa9";
    std::filesystem::create_directories((base / path).parent_path());
    testing::write_file(base / path, "member " + std::to_string(i) + "\n");
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// batch_check.py over the batch `id` sealed in `directory` with its proofs in `proof_dir`:
// {"leaf_count", "paths", "proofs"} (paths and proof names in leaf order). A failed check is a
// test failure, with an empty object.
inline nlohmann::json batch_check(const std::filesystem::path& directory, const std::string& id,
                                  const std::string& proof_dir = "") {
  const std::string proofs = proof_dir.empty() ? id + "_proofs" : proof_dir;
  const ProcessResult checked = testing::run_process(
      {QEB_TEST_SYSTEM_PYTHON, std::string(QEB_TEST_SOURCE_DIR) + "/tests/e2e/batch_check.py",
       (directory / (id + "_v5_tree.json")).string(), (directory / (id + "_v5_pack.json")).string(),
       (directory / proofs).string(), directory.string()});
  EXPECT_EQ(checked.exit_status, 0) << checked.standard_error;
  if (checked.exit_status != 0) return nlohmann::json::object();
  return nlohmann::json::parse(checked.standard_output);
}

// The first `count` lines of a text.
inline std::vector<std::string> first_lines(const std::string& text, std::size_t count) {
  std::vector<std::string> all = lines(text);
  all.resize(std::min(all.size(), count));
  return all;
}

// A file of `size` bytes that are all holes: hashed at memory speed, stored in no block. It keeps
// a run in its hashing stage long enough for a progress line to be drawn.
inline void make_sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  std::filesystem::create_directories(path.parent_path());
  testing::write_file(path, "");
  std::filesystem::resize_file(path, size);
}

// What a terminal's standard error holds besides progress lines: `text` without every piece that
// starts with a carriage return, is a "hashing: " or "writing proofs: " line or nothing, and ends
// with the erase to the line's end (ECMA-48 EL, "\x1b[K").
inline std::string without_progress(const std::string& text) {
  std::string rest;
  std::size_t start = 0;
  while (start < text.size()) {
    if (text[start] != '\r') {
      const std::size_t next = text.find('\r', start);
      rest += text.substr(start, next - start);
      start = next == std::string::npos ? text.size() : next;
      continue;
    }
    const std::size_t end = text.find("\x1b[K", start);
    const std::string line =
        end == std::string::npos ? "" : text.substr(start + 1, end - start - 1);
    const bool progress =
        end != std::string::npos && line.find('\n') == std::string::npos &&
        (line.empty() || line.starts_with("hashing: ") || line.starts_with("writing proofs: "));
    if (!progress) {
      rest += text.substr(start, 1);
      ++start;
      continue;
    }
    start = end + 3;
  }
  return rest;
}

}  // namespace qeb::e2e
