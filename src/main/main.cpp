// Entry point: picks one of the modes from the argument list and ends with its status.
#include <openssl/crypto.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <new>

#include "base/result.hpp"
#include "base/settings.hpp"
#include "base/terminal.hpp"
#include "base/utf8.hpp"
#include "driver/mode_context.hpp"
#include "driver/mode_io.hpp"
#include "main/dispatch.hpp"

namespace {

qeb::Settings build_time_settings() {
  qeb::Settings settings;
  settings.tsa_endpoint = QEB_TSA_ENDPOINT;
  settings.tsa_provider = QEB_TSA_PROVIDER;
  settings.tsa_ca_file = QEB_TSA_CA_FILE;
  settings.trusted_issuer_key = QEB_TRUSTED_ISSUER_KEY;
  settings.project_dir = QEB_PROJECT_DIR;
  settings.build_output_dir = QEB_BUILD_OUTPUT_DIR;
  return settings;
}

// The mode's run with the process's streams, settings, clock and passphrase sources.
int run(const qeb::ArgumentList& arguments, qeb::ModeIo& io) {
  const qeb::Settings settings = build_time_settings();
  const qeb::SystemWallClock clock;
  // libcurl is loaded only when an exchange starts.
  const auto transport = qeb::make_curl_transport(settings);
  // Encrypted key files take their passphrase from --passphrase-file, this variable or the
  // terminal; the modes read them only when a key file is encrypted or is to be.
  qeb::TerminalPrompt terminal;
  qeb::ModeContext context{io, settings, clock, *transport};
  context.passphrases.environment = std::getenv(qeb::kPassphraseVariable);
  context.passphrases.terminal = &terminal;
  context.passphrases.on_exposed_file = [&io](std::string_view path, mode_t permissions) {
    qeb::warn_file_exposed(io, "passphrase file", path, permissions);
  };
  return qeb::run_program(arguments, context);
}

}  // namespace

int main(int argc, char** argv) {
  const qeb::ArgumentList arguments(argv, argv + argc);
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (!qeb::is_valid_utf8(arguments[i])) {
      std::cerr << "qeb_pack_v5: argument " << i << " is not valid UTF-8\n";
      return qeb::kExitStopped;
    }
  }
  // A write past RLIMIT_FSIZE must fail with EFBIG, and a write to a closed pipe with EPIPE, and
  // be reported, not kill the process.
  std::signal(SIGXFSZ, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  // libcrypto's clean-up at exit frees its tables one by one (a sixth of a millisecond), memory
  // the system takes back at exit anyway; every handle of this program is freed by its owner.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

  qeb::ModeIo io{std::cout, std::cerr};
  int status = qeb::kExitStopped;
  try {
    status = run(arguments, io);
  } catch (const std::bad_alloc&) {
    // Packs and key files are read whole; one larger than memory ends here, not in an abort.
    std::cerr << "qeb_pack_v5: out of memory\n";
    return qeb::kExitStopped;
  } catch (const qeb::InternalError& error) {
    // A fault of libcrypto or of the program itself: never a verdict, always a stop.
    std::cerr << "qeb_pack_v5: internal error: " << error.what() << "\n";
    return qeb::kExitStopped;
  } catch (const std::exception& error) {
    std::cerr << "qeb_pack_v5: internal error: " << error.what() << "\n";
    return qeb::kExitStopped;
  }
  std::cout.flush();
  if (!std::cout) {
    std::cerr << "qeb_pack_v5: cannot write to standard output\n";
    return status == qeb::kExitOk ? qeb::kExitStopped : status;
  }
  return status;
}
