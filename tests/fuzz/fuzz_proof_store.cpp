// Proof stores from arbitrary bytes: the bytes are written to a file and read as a proof store by
// --member-proof's reader, for the member "files/f0000" (the seeds' first member). Every run ends
// in a named MEMBER_ failure or in a proof that the member checks accept; SQLite's own reading of
// a hostile file runs under the sanitizers with it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "batch/member_verification.hpp"
#include "batch/proof_store.hpp"

namespace {

const std::filesystem::path& store_path() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("qeb-fuzz-store-" + std::to_string(getpid()));
  return path;
}

constexpr std::string_view kTrustedIssuer =
    "806a8eade3275e52cc5bbe6697536776a2c31a9e37eba030387aa6647a087245";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(store_path(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto proof = qeb::member_proof_from_store(store_path(), "files/f0000", kTrustedIssuer);
  if (!proof) {
    if (!qeb::code_text(proof.error().code).starts_with("MEMBER_")) std::abort();
    return 0;
  }
  // A proof handed out passes every check that needs neither the file nor openssl.
  if (qeb::check_proof_without_content(*proof, kTrustedIssuer)) std::abort();
  return 0;
}
