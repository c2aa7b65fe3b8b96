// Member verification on arbitrary proof text, in process: the proof's reading, the member checks
// (digest, leaf, audit path, tree head) against a fixed content file, then the batch pack's checks
// up to and including the local time-stamp checks (no scratch files, no child process), then the
// judgement of the "tsa" member's validation material.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "batch/member_verification.hpp"
#include "verify/time_stamp_revocation.hpp"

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
    qeb::MemberVerifyOptions run = options();
    run.strict = strict;
    const qeb::MemberOutcome outcome = qeb::verify_member(text, run, context);
    // Every run ends in a verdict: a named member failure, or the pack's checks.
    if (outcome.failure && qeb::code_text(outcome.failure->code).empty()) std::abort();
    if (!outcome.failure && !outcome.pack) std::abort();
  }
  return 0;
}
