#include "keys/keygen_mode.hpp"

#include "keys/key_file.hpp"

namespace qeb {

int run_keygen_mode(const Arguments& arguments, ModeIo& io) {
  const std::string& path = arguments.at(2);
  auto key_pair = generate_key_pair();
  if (!key_pair) {
    return stop_run(io, "cannot generate key: " + key_pair.error());
  }
  const Status written = write_key_file(path, *key_pair);
  if (!written) {
    return stop_run(io, "cannot write key file " + path + ": " + written.error());
  }
  io.out << "Key generated: " << path << "\nFingerprint: " << key_fingerprint(key_pair->public_key)
         << "\n";
  return kExitOk;
}

}  // namespace qeb
