// The passphrase of an encrypted key file: from a file named on the command line, from the
// environment, or typed on the terminal.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "base/terminal.hpp"
#include "keys/encrypted_key_file.hpp"

namespace qeb {

// The environment variable that may hold the passphrase.
inline constexpr const char* kPassphraseVariable = "QEB_PACK_PASSPHRASE";

// The longest passphrase accepted, in bytes, from any source; and the largest passphrase file
// (only its first line is the passphrase).
inline constexpr std::size_t kMaxPassphraseBytes = 1024;
inline constexpr std::size_t kMaxPassphraseFileBytes = std::size_t{64} * 1024;

// Told of a passphrase file that the group or others may read, write or run (any bit of 077),
// with the path as given and the file's permission bits, once the file has been read; the run
// goes on.
using ExposedPassphraseFileSink = std::function<void(std::string_view path, mode_t permissions)>;

// Whether "--passphrase-file" was given, and how.
enum class PassphraseFileChoice {
  kNone,         // not given
  kPath,         // given with the path in PassphraseSources::file
  kPathMissing,  // given last, without its path
};

// Where a passphrase may come from; the driver fills it in from the command line and the process,
// tests pass their own.
struct PassphraseSources {
  const char* environment = nullptr;  // the value of QEB_PACK_PASSPHRASE; nullptr when unset
  SecretPrompt* terminal = nullptr;   // nullptr: no terminal is asked
  ExposedPassphraseFileSink on_exposed_file = {};  // empty: nobody is told
  PassphraseFileChoice file_choice = PassphraseFileChoice::kNone;
  std::string file;  // the path given with "--passphrase-file", with PassphraseFileChoice::kPath
};

enum class PassphraseUse {
  kUnlock,   // decrypting: asked once
  kProtect,  // encrypting: asked twice on the terminal, and the two answers must agree
};

// The passphrase, from the first source that is there: the first line (without "\n" or "\r\n")
// of the regular file `sources.file` (which `sources.on_exposed_file` hears of when
// others may access it), else QEB_PACK_PASSPHRASE, else the terminal.
// The passphrase is the bytes as given (no Unicode normalisation). Refused, with a message that
// never holds the passphrase: "--passphrase-file" without its path, a file that cannot be read
// or is not a regular file or is larger than kMaxPassphraseFileBytes, an empty passphrase, one
// longer than kMaxPassphraseBytes, two typed answers that differ, and no source at all (the
// message then says how to give one). `key_path` names the key file in prompts and messages.
Result<SecretText> obtain_passphrase(const PassphraseSources& sources, PassphraseUse use,
                                     std::string_view key_path);

// The key pair of an encrypted key file (read with read_any_key_file): its passphrase obtained as
// above for unlocking, then the key decrypted. Every run that signs with a key file, and
// --key-decrypt, unlocks it here. Errors: obtain_passphrase's, or "cannot decrypt key file
// <key_path>: ..." for a wrong passphrase or a damaged file.
Result<KeyPair> unlock_encrypted_key(const EncryptedKey& key, std::string_view key_path,
                                     const PassphraseSources& sources);

}  // namespace qeb
