#include "keys/keygen_mode.hpp"

#include "keys/key_file.hpp"

namespace qeb {

int run_keygen_mode(const Arguments& arguments, ModeIo& io) {
  const std::string& path = arguments.at(2);
  auto key_pair = generate_key_pair();
  if (!key_pair) {
    io.err << "qeb_pack_v5: cannot generate key: " << key_pair.error() << "\n";
    return kExitStopped;
  }
  const Status written = write_key_file(path, *key_pair);
  if (!written) {
    io.err << "qeb_pack_v5: cannot write key file " << path << ": " << written.error() << "\n";
    return kExitStopped;
  }
  io.out << "Key generated: " << path << "\nFingerprint: " << key_fingerprint(key_pair->public_key)
         << "\n";
  return kExitOk;
}

}  // namespace qeb
