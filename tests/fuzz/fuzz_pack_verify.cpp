// Pack verification on arbitrary text, in process: every check up to and including the local
// time-stamp checks (no scratch files, no child process), then the judgement of the "tsa"
// member's validation material, with fixed content and trusted keys.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/pack_verdict.hpp"
#include "verify/pack_verification.hpp"
#include "verify/time_stamp_revocation.hpp"

namespace {

qeb::VerifyOptions& options() {
  static qeb::VerifyOptions instance = [] {
    qeb::VerifyOptions made;
    const std::filesystem::path content =
        std::filesystem::temp_directory_path() / ("qeb-fuzz-content-" + std::to_string(getpid()));
    std::ofstream(content) << "fuzzed content\n";
    made.pack_path = "fuzz.json";
    made.content_path = content.string();
    made.trusted_keys = {"e11a61552f245407c96acb7aeb1d2d081ae5ae0a4ed4d93d161fafb79c90018c",
                         "806A8EADE3275E52CC5BBE6697536776A2C31A9E37EBA030387AA6647A087245"};
    return made;
  }();
  return instance;
}

// The roots of the seeds' tokens (tests/fuzz/seed_roots).
const qeb::TrustRoots& seed_roots() {
  static const qeb::TrustRoots roots(std::vector<std::filesystem::path>{
      QEB_FUZZ_SEED_ROOTS "/pack_seeds_root.pem", QEB_FUZZ_SEED_ROOTS "/member_seeds_root.pem"});
  return roots;
}

// 2030-01-01T00:00:00Z, the chain as of genTime: the seeds' material counts until then.
const qeb::RevocationTimes kRevocationTimes{1'893'456'000, qeb::ChainCheckTime::kGenTime};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qeb::VerifyContext context{
      "806a8eade3275e52cc5bbe6697536776a2c31a9e37eba030387aa6647a087245",
      [](const qeb::Json& tsa, std::string_view root_hex) -> qeb::TimeStampCheck {
        const auto local = qeb::check_tsa_token_locally(tsa, root_hex);
        if (!local) return local.error();
        // The revocation gate as if openssl had accepted the token, against the roots of the
        // seeds' tokens, so that the material of the seeds is judged all the way.
        return qeb::judge_time_stamp_material(tsa, local->token,
                                              qeb::tsa_result(qeb::TsaCode::kCryptoVerified),
                                              seed_roots(), kRevocationTimes);
      },
  };
  for (const bool strict : {false, true}) {
    qeb::VerifyOptions run = options();
    run.strict = strict;
    const auto verdict = qeb::testing::verify_pack_text(text, run, context);
    if (!verdict && qeb::code_text(verdict.error().code).empty()) std::abort();  // named code
    // A text that is not one JSON value is described with the position of the fault.
    if (!verdict &&
        verdict.error().code == qeb::VerificationCode(qeb::PackCheckCode::kPackCorrupt) &&
        verdict.error().reason.find(" at line ") == std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
