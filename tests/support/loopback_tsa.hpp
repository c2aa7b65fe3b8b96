// Starts and stops the loopback RFC 3161 TSA (tests/tsa_server/loopback_tsa.py) for a test: a real
// HTTPS server on 127.0.0.1 with a fresh test PKI, switchable into fault modes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "base/settings.hpp"
#include "base/unique_fd.hpp"
#include "support/temp_dir.hpp"

namespace qeb::testing {

class LoopbackTsa {
 public:
  // Makes a PKI in `pki_dir` (a fresh temporary one when empty) and starts the server on `port`
  // (0: any free port). Throws when the server does not come up.
  explicit LoopbackTsa(int port = 0, std::filesystem::path pki_dir = {});
  ~LoopbackTsa();
  LoopbackTsa(const LoopbackTsa&) = delete;
  LoopbackTsa& operator=(const LoopbackTsa&) = delete;

  int port() const { return port_; }
  std::string endpoint() const;                        // https://localhost:<port>/tsr
  std::filesystem::path tls_ca_file() const;           // trust anchor for the HTTPS server
  std::filesystem::path tsa_root_certificate() const;  // root of the token signing chain
  const std::filesystem::path& pki_dir() const { return pki_dir_; }

  // Settings that point the client at this server, with short time limits.
  Settings settings() const;

  // Switches the answer to POST /tsr ("ok", "http503", "hang", ...).
  void set_mode(const std::string& mode);

  std::string last_request_body() const;
  std::string last_request_json() const;  // {"method", "path", "headers": {...}}
  // One line "METHOD PATH MODE" for every request to a TSA path, in order; "" before the first.
  std::string request_log() const;

  void stop();

 private:
  TempDir scratch_;
  std::filesystem::path pki_dir_;
  std::filesystem::path log_dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback TCP port on which nothing answers: bound but never listening, so every connection to
// it is refused, and no other process can take it while this object lives. Throws when no port
// can be bound.
class RefusingPort {
 public:
  RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;

  int port() const { return port_; }
  std::string endpoint() const;  // https://127.0.0.1:<port>/tsr

 private:
  UniqueFd socket_;
  int port_ = 0;
};

// Makes a test PKI with tests/tsa_server/make_pki.sh.
void make_test_pki(const std::filesystem::path& directory);

std::filesystem::path source_dir();

}  // namespace qeb::testing
