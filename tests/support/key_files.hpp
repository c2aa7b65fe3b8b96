// Plain key files as the tests read and write them: the program itself reads key files with
// read_any_key_file and writes them through its modes (keygen, key conversion).
#pragma once

#include <filesystem>

#include "base/result.hpp"
#include "keys/key_file.hpp"

namespace qeb::testing {

// read_any_key_file for a plain key file: the key pair, with the same errors; an encrypted key
// file is refused ("key file is encrypted: its passphrase is needed").
Result<KeyPair> load_key_file(const std::filesystem::path& path);

// Writes key_file_text(key_pair) owner-only, replacing the file that `path` leads to atomically.
Status write_key_file(const std::filesystem::path& path, const KeyPair& key_pair);

}  // namespace qeb::testing
