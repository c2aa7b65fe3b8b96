/*
 * Reads and writes plain key files for tests through the program's own key code, passing read
 * errors on unchanged.
 */
#include "support/key_files.hpp"

#include <utility>
#include <variant>

#include "base/file_io.hpp"
#include "base/secret.hpp"

namespace qeb::testing {

Result<KeyPair> load_key_file(const std::filesystem::path& path) {
  auto contents = read_any_key_file(path);
  if (!contents) return fail(contents.error());
  if (std::holds_alternative<EncryptedKey>(contents->key)) {
    return fail("key file is encrypted: its passphrase is needed");
  }
  return std::move(std::get<KeyPair>(contents->key));
}

Status write_key_file(const std::filesystem::path& path, const KeyPair& key_pair) {
  // The text needs a name of its own, since as_bytes is given only a view of it.
  const SecretText text = key_file_text(key_pair);
  return write_file_atomically(path, as_bytes(text.view()), FileAccess::kOwnerOnly);
}

}  // namespace qeb::testing
