// Starts and stops the loopback RFC 3161 TSA (tests/tsa_server/loopback_tsa.py) for a test: a real
// HTTPS server on 127.0.0.1 with a fresh test PKI, switchable into fault modes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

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
  // Each answer to a POST comes this long after the request (0: at once).
  void set_delay_ms(int milliseconds);
  // The Retry-After header of 429 and 503 answers ("": none); percent-encode what is not a
  // path character.
  void set_retry_after(const std::string& value);
  // The signer of the tokens: `name`.pem and .key of the PKI folder, with the certificates of
  // `chain_file` (of the PKI folder) beside it ("tsa", "tsa-extra-certs.pem" at the start).
  void set_signer(const std::string& name, const std::string& chain_file);
  // A faketime offset for the TSA's clock ("-1h"; "": the real clock).
  void set_clock_offset(const std::string& offset);

  std::string last_request_body() const;
  std::string last_request_json() const;  // {"method", "path", "headers": {...}}
  // One "METHOD PATH MODE" line per request to a /tsr path so far, in order.
  std::vector<std::string> requests() const;

  void stop();

 private:
  void control(const std::string& path) const;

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

// A loopback server of tests/tsa_server that reported "READY <port>".
struct StartedServer {
  pid_t pid = -1;
  int port = 0;
};

// Starts `python3 tests/tsa_server/<script_name> <arguments...>` (standard input /dev/null) and
// waits up to 20 s for its "READY <port>" line. Throws, after ending it, when that line does not
// come.
StartedServer start_loopback_server(const std::string& script_name,
                                    const std::vector<std::string>& arguments);

// The lines of a log file that a server appends to, without the last one while it has no line
// feed yet; none when the file does not exist.
std::vector<std::string> complete_lines(const std::filesystem::path& file);

// Ends a server that start_loopback_server started (SIGTERM; SIGKILL after 5 s), waits for it and
// sets `pid` to -1. Does nothing when `pid` is not positive.
void stop_loopback_server(pid_t& pid);

std::filesystem::path source_dir();

}  // namespace qeb::testing
