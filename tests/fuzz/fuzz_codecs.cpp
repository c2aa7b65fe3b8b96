// The strict base64 and hex decoders: whatever decodes must encode back to the same text.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/base64.hpp"
#include "base/hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto decoded = qeb::base64_decode(text)) {
    if (qeb::base64_encode(*decoded) != text) std::abort();
  }
  if (const auto decoded = qeb::hex_decode(text)) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (qeb::hex_encode(*decoded) != lower) std::abort();
    if (!qeb::is_hex(text)) std::abort();
  } else if (qeb::is_hex(text)) {
    std::abort();
  }
  return 0;
}
