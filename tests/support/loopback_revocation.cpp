/*
 * Runs a Python revocation server as a child process and builds the certificates that name it. The
 * constructor starts the server first, because the port it reports goes into the certificates
 * through base_url(); the script then fills the folder the server was told to serve. Mode switches
 * travel as curl requests, while the request log is read straight from files in the log folder.
 */
#include "support/loopback_revocation.hpp"

#include <stdexcept>

#include "support/loopback_tsa.hpp"
#include "support/process.hpp"

namespace qeb::testing {

void make_revocation_pki(const std::filesystem::path& pki_dir, const std::string& base_url) {
  const ProcessResult made =
      run_process({"bash", (source_dir() / "tests/tsa_server/make_pki.sh").string(),
                   pki_dir.string(), "--revocation", base_url});
  if (made.exit_status != 0) {
    throw std::runtime_error("make_pki.sh --revocation failed: " + made.standard_error);
  }
}

// log_dir_ is built from scratch_, which works because scratch_ is declared, and so initialised,
// before it.
LoopbackRevocation::LoopbackRevocation(std::filesystem::path pki_dir)
    : pki_dir_(std::move(pki_dir)), log_dir_(scratch_ / "log") {
  std::filesystem::create_directories(log_dir_);
  if (pki_dir_.empty()) {
    pki_dir_ = scratch_ / "pki";
    std::filesystem::create_directories(pki_dir_);
    make_test_pki(pki_dir_);
  }
  const StartedServer server = start_loopback_server(
      "loopback_revocation.py",
      {"--dir", (pki_dir_ / "revocation").string(), "--port", "0", "--log", log_dir_.string()});
  pid_ = server.pid;
  port_ = server.port;
  try {
    make_revocation_pki(pki_dir_, base_url());
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child process is
    // ended here.
    stop();
    throw;
  }
}

LoopbackRevocation::~LoopbackRevocation() { stop(); }

void LoopbackRevocation::stop() { stop_loopback_server(pid_); }

std::string LoopbackRevocation::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::filesystem::path LoopbackRevocation::served_file(const std::string& relative_path) const {
  return pki_dir_ / "revocation" / relative_path;
}

void LoopbackRevocation::control(const std::string& path) const {
  // With --fail, curl exits non-zero on a status of 400 or above, so a mode the server refuses
  // becomes an exception.
  const ProcessResult answer =
      run_process({"curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "--max-time",
                   "10", base_url() + "/control/" + path});
  if (answer.exit_status != 0) {
    throw std::runtime_error("cannot set the loopback revocation server's " + path + ": " +
                             answer.standard_error);
  }
}

void LoopbackRevocation::set_mode(const std::string& mode) { control(mode); }

void LoopbackRevocation::set_mode(const std::string& kind, const std::string& mode) {
  control(kind + "/" + mode);
}

std::vector<std::string> LoopbackRevocation::requests() const {
  return complete_lines(log_dir_ / "requests.log");
}

std::string LoopbackRevocation::last_request_body() const {
  return read_file(log_dir_ / "last_request.body");
}

}  // namespace qeb::testing
