// Starts and stops the loopback revocation server (tests/tsa_server/loopback_revocation.py) for a
// test, and makes the revocation PKI that points at it: an intermediate CA under a test PKI's
// time-stamping root, TSA signers under it revoked at chosen times for chosen reasons, CRLs, OCSP
// responder certificates; served over plain HTTP on 127.0.0.1, switchable into fault modes.
// tests/tsa_server/README.md lists the files and the timeline.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace qeb::testing {

// The timeline of the revocation PKI, in seconds since the epoch (UTC).
// The genTime that tests sign their tokens at: 2025-06-01T00:00:00Z.
inline constexpr long kRevocationGenTime = 1748736000;
// tsa-int-revoked-before revoked (superseded): 2025-03-01T00:00:00Z.
inline constexpr long kRevokedBeforeGenTime = 1740787200;
// tsa-int-revoked-after (cessationOfOperation), tsa-int-compromised (keyCompromise) and
// tsa-int-unspecified (no reason code) revoked: 2025-09-01T00:00:00Z.
inline constexpr long kRevokedAfterGenTime = 1756684800;
// tsa-int-compromised's invalidity date, the lastUpdate of crl/intermediate-before-gentime.crl,
// and producedAt and thisUpdate of the OCSP answers of mode "ocsp_stale": 2025-05-01T00:00:00Z.
inline constexpr long kBeforeGenTime = 1746057600;
// The nextUpdate of crl/intermediate-before-gentime.crl: 2025-05-31T00:00:00Z.
inline constexpr long kStaleCrlNextUpdate = 1748649600;

// Adds the revocation PKI to the PKI in `pki_dir` (made by make_test_pki), every certificate
// pointing at `base_url` ("http://127.0.0.1:<port>") for its issuer's CRL, OCSP responder and
// certificate. Throws when make_pki.sh fails.
void make_revocation_pki(const std::filesystem::path& pki_dir, const std::string& base_url);

class LoopbackRevocation {
 public:
  // Starts the server on a free port, serving `pki_dir`/revocation, and then makes the revocation
  // PKI in `pki_dir` (a PKI of make_test_pki; a fresh temporary one when empty) for that port: the
  // port is known before any certificate names it. The revocation PKI is made afresh for each
  // server, so two servers that run at once need two PKI folders. Throws when the server does not
  // come up or the PKI cannot be made.
  explicit LoopbackRevocation(std::filesystem::path pki_dir = {});
  ~LoopbackRevocation();
  LoopbackRevocation(const LoopbackRevocation&) = delete;
  LoopbackRevocation& operator=(const LoopbackRevocation&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // http://127.0.0.1:<port>
  const std::filesystem::path& pki_dir() const { return pki_dir_; }
  // A file the server serves, e.g. "crl/intermediate.crl", "ca/root.der" (DER).
  std::filesystem::path served_file(const std::string& relative_path) const;

  // Switches the answers to every kind of request: "ok", "not_found", "http500", "stall",
  // "not_der", "huge", or an OCSP-only mode ("ocsp_not_delegated", "ocsp_try_later",
  // "ocsp_unauthorized", "ocsp_stale") under which CRL and CA requests are answered as in "ok".
  void set_mode(const std::string& mode);
  // Switches the answers to one kind of request, "crl", "ca" or "ocsp", only.
  void set_mode(const std::string& kind, const std::string& mode);

  // One "METHOD TARGET MODE" line per request so far (control requests aside), in order; MODE is
  // "-" for a path the server does not serve.
  std::vector<std::string> requests() const;
  std::string last_request_body() const;

  void stop();

 private:
  void control(const std::string& path) const;

  TempDir scratch_;
  std::filesystem::path pki_dir_;
  std::filesystem::path log_dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qeb::testing
