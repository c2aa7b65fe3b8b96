// Preloaded into the program (LD_PRELOAD) by the proof store tests, so that two batch runs over the
// same files draw the same salts: RAND_bytes gives a fixed stream (byte k of the run's stream is
// k * 167 + 13 modulo 256, whatever the calls' sizes) and reports success. With the clock fixed too
// (libfaketime), a run with --proof-dir and one with --proof-store then seal the same batch pack,
// and their proofs can be compared byte for byte.
#include <cstddef>
#include <cstdint>

namespace {
std::uint64_t next_byte = 0;
}  // namespace

extern "C" int RAND_bytes(unsigned char* buffer, int count) {
  for (int i = 0; i < count; ++i) {
    buffer[i] = static_cast<unsigned char>((next_byte++ * 167 + 13) & 0xff);
  }
  return 1;
}
