// Member verification on arbitrary proof text, in process: the proof's reading, the member checks
// (digest, leaf, audit path, tree head) against a fixed content file, then the batch pack's checks
// up to and including the local time-stamp checks (no scratch files, no child process).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "batch/member_verification.hpp"

namespace {

qeb::MemberVerifyOptions& options() {
  static qeb::MemberVerifyOptions instance = [] {
    qeb::MemberVerifyOptions made;
    const std::filesystem::path content =
        std::filesystem::temp_directory_path() / ("qeb-fuzz-member-" + std::to_string(getpid()));
    std::ofstream(content) << "fuzzed content\n";
    made.proof_path = "fuzz.proof.json";
    made.content_path = content.string();
    return made;
  }();
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qeb::VerifyContext context{
      "806a8eade3275e52cc5bbe6697536776a2c31a9e37eba030387aa6647a087245",
      [](const qeb::Json& tsa, std::string_view root_hex) {
        const auto local = qeb::check_tsa_token_locally(tsa, root_hex);
        if (!local) return local.error();
        return qeb::tsa_result(qeb::TsaCode::kCryptoVerified);
      },
  };
  for (const bool strict : {false, true}) {
    qeb::MemberVerifyOptions run = options();
    run.strict = strict;
    const qeb::MemberOutcome outcome = qeb::verify_member(text, run, context);
    // Every run ends in a verdict: a named member failure, or the pack's checks.
    if (outcome.failure && qeb::code_text(outcome.failure->code).empty()) std::abort();
    if (!outcome.failure && !outcome.pack) std::abort();
  }
  return 0;
}
