// The PKI that make_evidence_pki.sh makes (its header lists every file and every chosen time),
// and the tokens its time-stamp signers grant.
#pragma once

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/digest.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/tsa_tokens.hpp"
#include "tsa/trust_certificate.hpp"
#include "tsa/tsa_request.hpp"

namespace qeb::testing {

inline constexpr long kEvidenceGenTime = 1'622'505'600;     // 2021-06-01T00:00:00Z
inline constexpr long kEvidenceEvaluation = 1'704'067'200;  // 2024-01-01T00:00:00Z

// The PKI's directory, made on first use when the CTest fixture has not made it.
inline const std::filesystem::path& evidence_pki() {
  static const std::filesystem::path directory = QEB_EVIDENCE_PKI_DIR;
  static std::once_flag made;
  std::call_once(made, [] {
    if (std::filesystem::exists(directory / "complete")) return;
    const ProcessResult result = run_process({"bash", QEB_EVIDENCE_PKI_SCRIPT, directory.string()});
    if (result.exit_status != 0) {
      throw std::runtime_error("make_evidence_pki.sh failed: " + result.standard_error);
    }
  });
  return directory;
}

// The bytes of a file of the PKI ("tsa-good.der", "crl/root-current.der").
inline Bytes evidence_file(const std::string& name) {
  const std::string text = read_file(evidence_pki() / name);
  return Bytes(text.begin(), text.end());
}

// The time-stamp signer `name` ("tsa-good") of the PKI; its tokens carry its certificate alone.
inline TsaSigner evidence_signer(const std::string& name) {
  return TsaSigner{evidence_pki() / (name + ".pem"), evidence_pki() / (name + ".key"), {}};
}

// A token by that signer with genTime kEvidenceGenTime over a request that asks for the signer's
// certificate.
inline Bytes evidence_token(const std::string& signer, long gen_time = kEvidenceGenTime) {
  const Bytes query = build_timestamp_request(Sha256Digest{}, 0x1122334455667788);
  return token_with_gen_time(evidence_signer(signer), query, gen_time);
}

// The fixture's root certificate as the trust roots.
inline TrustRoots evidence_roots() { return TrustRoots(evidence_pki() / "root.pem"); }

// The lines, each ended by a line feed: a readable failure message of a list.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace qeb::testing
