// The tests' outside reference for batch sealing: tests/batch/batch_reference.py, written with
// Python's hashlib and json from RFC 6962, asked once per request.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/digest.hpp"
#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "support/process.hpp"

namespace qeb::batch_test {

// Runs `batch_reference.py vectors` on `request` and returns its answer.
inline Json python_reference(const Json& request) {
  testing::ProcessOptions options;
  options.standard_input = request.dump();
  const testing::ProcessResult result = testing::run_process(
      {QEB_TEST_PYTHON, QEB_TEST_SOURCE_DIR "/tests/batch/batch_reference.py", "vectors"}, options);
  if (result.exit_status != 0) {
    throw std::runtime_error("batch_reference.py failed: " + result.standard_error);
  }
  return Json::parse(result.standard_output);
}

inline Sha256Digest digest_from_hex(const std::string& hex) {
  Sha256Digest digest{};
  const Bytes bytes = hex_decode(hex).value();
  if (bytes.size() != digest.size()) throw std::invalid_argument("not 32 bytes: " + hex);
  std::copy(bytes.begin(), bytes.end(), digest.begin());
  return digest;
}

}  // namespace qeb::batch_test
