/*
 * Launches the Python time-stamping server for tests and holds the process helpers that the
 * revocation server shares. start_loopback_server spawns a script with its standard output on a
 * pipe and blocks until the script prints its port; stop_loopback_server ends and reaps it. A
 * LoopbackTsa starts its server on a PKI folder, steers it with curl requests under /control/ and
 * reads back what it logged from files. RefusingPort needs no process: it just holds a bound
 * socket.
 */
#include "support/loopback_tsa.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/process.hpp"

// POSIX leaves this declaration to the program; posix_spawnp below uses it to hand the test's
// environment to the server.
extern char** environ;

namespace qeb::testing {

std::filesystem::path source_dir() { return QEB_TEST_SOURCE_DIR; }

void make_test_pki(const std::filesystem::path& directory) {
  const ProcessResult made = run_process(
      {"bash", (source_dir() / "tests/tsa_server/make_pki.sh").string(), directory.string()});
  if (made.exit_status != 0) throw std::runtime_error("make_pki.sh failed: " + made.standard_error);
}

LoopbackTsa::LoopbackTsa(int port, std::filesystem::path pki_dir)
    : pki_dir_(std::move(pki_dir)), log_dir_(scratch_ / "log") {
  std::filesystem::create_directories(log_dir_);
  // A folder passed in is used as it stands, so it must already hold a PKI; only an empty path
  // gets a new one.
  if (pki_dir_.empty()) {
    pki_dir_ = scratch_ / "pki";
    std::filesystem::create_directories(pki_dir_);
    make_test_pki(pki_dir_);
  }

  const StartedServer server = start_loopback_server(
      "loopback_tsa.py",
      {"--pki", pki_dir_.string(), "--port", std::to_string(port), "--log", log_dir_.string()});
  pid_ = server.pid;
  port_ = server.port;
}

LoopbackTsa::~LoopbackTsa() { stop(); }

void LoopbackTsa::stop() { stop_loopback_server(pid_); }

StartedServer start_loopback_server(const std::string& script_name,
                                    const std::vector<std::string>& arguments) {
  int out_pipe[2];
  // Close-on-exec keeps both ends of the pipe out of child processes. The copy made as descriptor
  // 1 below does not inherit the flag, so the server keeps its standard output.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> command = {QEB_TEST_PYTHON,
                                      (source_dir() / "tests/tsa_server" / script_name).string()};
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `command`, which must not change or go away before the
  // spawn.
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  StartedServer server;
  const int rc = posix_spawnp(&server.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end, or the read below would never see end of file when the
  // script dies early.
  close(out_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    throw std::runtime_error("cannot start " + script_name);
  }

  // Wait for "READY <port>\n".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd fd{out_pipe[0], POLLIN, 0};
    // Waiting in steps of 200 ms lets the loop look at the deadline again even when the server
    // prints nothing.
    if (poll(&fd, 1, 200) <= 0) continue;
    char buffer[256];
    const ssize_t n = read(out_pipe[0], buffer, sizeof buffer);
    // Zero means that the script closed its output, usually by exiting, so there is no point in
    // waiting out the 20 s.
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  close(out_pipe[0]);
  if (line.rfind("READY ", 0) != 0) {
    stop_loopback_server(server.pid);
    throw std::runtime_error(script_name + " did not start: '" + line + "'");
  }
  // Skips the six characters of "READY "; stoi stops at the line feed, so "READY 8443\n" gives
  // 8443.
  server.port = std::stoi(line.substr(6));
  return server;
}

void stop_loopback_server(pid_t& pid) {
  // kill() with zero or a negative number would signal a whole group of processes. The check also
  // makes a second stop harmless, as when the destructor runs after an explicit stop().
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // With WNOHANG, waitpid returns 0 while the child still runs. Any other result ends the loop,
  // and a child that has exited is reaped by that same call.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10'000);
  }
  pid = -1;
}

std::string LoopbackTsa::endpoint() const {
  return "https://localhost:" + std::to_string(port_) + "/tsr";
}

std::filesystem::path LoopbackTsa::tls_ca_file() const { return pki_dir_ / "tls-ca.pem"; }

std::filesystem::path LoopbackTsa::tsa_root_certificate() const {
  return pki_dir_ / "tsa-root.pem";
}

Settings LoopbackTsa::settings() const {
  Settings settings;
  settings.tsa_endpoint = endpoint();
  settings.tsa_provider = "loopback-tsa";
  settings.tsa_ca_file = tls_ca_file().string();
  settings.trusted_issuer_key = "806a8eade3275e52cc5bbe6697536776a2c31a9e37eba030387aa6647a087245";
  settings.project_dir = source_dir();
  settings.trust_certificate = tsa_root_certificate();
  settings.http.connect_timeout_ms = 5'000;
  settings.http.stall_timeout_ms = 3'000;
  settings.http.total_timeout_ms = 10'000;
  return settings;
}

void LoopbackTsa::control(const std::string& path) const {
  const ProcessResult answer = run_process(
      {"curl", "--silent", "--show-error", "--fail", "--noproxy", "*", "--cacert",
       tls_ca_file().string(), "https://localhost:" + std::to_string(port_) + "/control/" + path});
  if (answer.exit_status != 0) {
    throw std::runtime_error("cannot set the loopback TSA's " + path + ": " +
                             answer.standard_error);
  }
}

void LoopbackTsa::set_mode(const std::string& mode) { control(mode); }

void LoopbackTsa::set_delay_ms(int milliseconds) {
  control("delay/" + std::to_string(milliseconds));
}

void LoopbackTsa::set_retry_after(const std::string& value) { control("retry_after/" + value); }

void LoopbackTsa::set_signer(const std::string& name, const std::string& chain_file) {
  // For example, "tsa" with "tsa-extra-certs.pem" requests
  // /control/signer/tsa/tsa-extra-certs.pem.
  control("signer/" + name + "/" + chain_file);
}

void LoopbackTsa::set_clock_offset(const std::string& offset) { control("clock_offset/" + offset); }

std::vector<std::string> LoopbackTsa::requests() const {
  return complete_lines(log_dir_ / "requests.log");
}

std::vector<std::string> complete_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  if (!std::filesystem::exists(file)) return lines;
  const std::string text = read_file(file);
  std::size_t start = 0;
  // Each pass takes the text up to the next line feed, so "a\nb\nc" gives "a" and "b" and leaves
  // "c" out.
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) break;  // a line still being written
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

RefusingPort::RefusingPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then writes the chosen port back into `address`, in
  // network byte order. The || chain keeps the order: socket, bind, then the query.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (!socket_.valid() ||
      ::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot bind a loopback port");
  }
  port_ = ntohs(address.sin_port);
}

std::string RefusingPort::endpoint() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/tsr";
}

std::string LoopbackTsa::last_request_body() const {
  return read_file(log_dir_ / "last_request.body");
}

std::string LoopbackTsa::last_request_json() const {
  return read_file(log_dir_ / "last_request.json");
}

}  // namespace qeb::testing
