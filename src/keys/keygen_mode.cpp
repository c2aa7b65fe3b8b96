#include "keys/keygen_mode.hpp"

#include "base/file_io.hpp"
#include "keys/key_file.hpp"

namespace qeb {

int run_keygen_mode(const Arguments& arguments, ModeIo& io) {
  const std::string& path = arguments.at(2);
  const bool force = has_flag(arguments, "--force");
  const std::string cannot_write = "cannot write key file " + path + ": ";

  // The path is checked before the key is made: a key that cannot be stored is never generated.
  const auto target = resolve_output_path(path);
  if (!target) return stop_run(io, cannot_write + target.error());
  if (target->file && !force) return stop_run(io, cannot_write + kKeyFileExists);
  if (const Status allowed = check_output_replaceable(*target); !allowed) {
    return stop_run(io, cannot_write + allowed.error());
  }

  auto key_pair = generate_key_pair();
  if (!key_pair) {
    return stop_run(io, "cannot generate key: " + key_pair.error());
  }
  if (force) {
    const Status written = write_key_file(path, *key_pair);
    if (!written) return stop_run(io, cannot_write + written.error());
  } else {
    // Another run may have taken the name since the check; exactly one of them creates it.
    const auto created = create_key_file(path, *key_pair);
    if (!created) return stop_run(io, cannot_write + created.error());
    if (*created == CreateOutcome::kNameTaken) return stop_run(io, cannot_write + kKeyFileExists);
  }
  io.out << "Key generated: " << path << "\nFingerprint: " << key_fingerprint(key_pair->public_key)
         << "\n";
  return kExitOk;
}

}  // namespace qeb
