// Entry point: picks one of the modes from the argument list and ends with its status.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <new>

#include "base/arguments.hpp"
#include "base/result.hpp"
#include "base/settings.hpp"
#include "base/terminal.hpp"
#include "base/utf8.hpp"
#include "batch/batch_mode.hpp"
#include "bench/benchmark_mode.hpp"
#include "driver/mode_io.hpp"
#include "keys/key_convert_mode.hpp"
#include "keys/keygen_mode.hpp"
#include "keys/passphrase.hpp"
#include "main/help_text.hpp"
#include "pack/seal_mode.hpp"
#include "tsa/export_mode.hpp"
#include "verify/verify_mode.hpp"

namespace {

qeb::Settings build_time_settings() {
  qeb::Settings settings;
  settings.tsa_endpoint = QEB_TSA_ENDPOINT;
  settings.tsa_provider = QEB_TSA_PROVIDER;
  settings.tsa_ca_file = QEB_TSA_CA_FILE;
  settings.trusted_issuer_key = QEB_TRUSTED_ISSUER_KEY;
  settings.project_dir = QEB_PROJECT_DIR;
  settings.build_output_dir = QEB_BUILD_OUTPUT_DIR;
#ifdef QEB_TEST_ENDPOINT_FROM_ENV
  // Only the loopback test build has this: its TSA takes a free port when it starts, so the tests
  // hand the endpoint over at run time. A release build contains no such code and reads no
  // environment variable for its settings.
  if (const char* endpoint = std::getenv("QEB_TEST_TSA_ENDPOINT"); endpoint && *endpoint) {
    settings.tsa_endpoint = endpoint;
  }
#endif
#ifdef QEB_HTTP_TIME_LIMITS_MS
  // A build for tests against a loopback TSA may shorten the waits: connect, stall, total.
  constexpr long kLimits[] = {QEB_HTTP_TIME_LIMITS_MS};
  settings.http.connect_timeout_ms = kLimits[0];
  settings.http.stall_timeout_ms = kLimits[1];
  settings.http.total_timeout_ms = kLimits[2];
#endif
  return settings;
}

// QEB_PACK_PASSPHRASE, the terminal, and the warning for a passphrase file others may access.
qeb::PassphraseSources passphrase_sources(qeb::SecretPrompt& terminal, qeb::ModeIo& io) {
  return {std::getenv(qeb::kPassphraseVariable), &terminal,
          [&io](std::string_view path, mode_t permissions) {
            qeb::warn_file_exposed(io, "passphrase file", path, permissions);
          }};
}

int dispatch(const qeb::Arguments& arguments, qeb::ModeIo& io) {
  const std::size_t n = arguments.size();
  const std::string_view first = n > 1 ? std::string_view(arguments[1]) : std::string_view();
  const bool is_mode_word = first == "--tsa-export" || first == "--tsa-benchmark" ||
                            first == "--keygen" || first == "--verify" ||
                            first == "--key-encrypt" || first == "--key-decrypt" ||
                            first == "--seal-batch" || first == "--verify-member";
  enum class Mode {
    kExport,
    kBenchmark,
    kKeygen,
    kVerify,
    kKeyEncrypt,
    kKeyDecrypt,
    kSeal,
    kSealBatch,
    kVerifyMember,
    kUsage
  };
  Mode mode = Mode::kUsage;
  if (first == "--seal-batch") {
    mode = Mode::kSealBatch;  // its own usage line when arguments are missing
  } else if (first == "--verify-member") {
    mode = Mode::kVerifyMember;
  } else if (n >= 4 && first == "--tsa-export") {
    mode = Mode::kExport;
  } else if (n >= 2 && first == "--tsa-benchmark") {
    mode = Mode::kBenchmark;
  } else if (n >= 3 && first == "--keygen") {
    mode = Mode::kKeygen;
  } else if (n >= 3 && first == "--verify") {
    mode = Mode::kVerify;
  } else if (n >= 3 && first == "--key-encrypt") {
    mode = Mode::kKeyEncrypt;
  } else if (n >= 3 && first == "--key-decrypt") {
    mode = Mode::kKeyDecrypt;
  } else if (n >= 4 && !is_mode_word) {
    mode = Mode::kSeal;
  }
  // `--help` and `--version` alone; with more arguments they keep the meaning they had (a content
  // file of that name), so no earlier command line changes what it does.
  if (n == 2 && first == "--help") {
    io.out << qeb::help_text();
    return qeb::kExitOk;
  }
  if (n == 2 && first == "--version") {
    io.out << qeb::version_text();
    return qeb::kExitOk;
  }
  if (mode == Mode::kUsage) {
    io.err << "Usage: qeb_pack_v5 <content> <profile> <content_id> [--key <f>] [--no-tsa]\n";
    return qeb::kExitUsage;
  }
  // Encrypted key files take their passphrase from --passphrase-file, this variable or the
  // terminal; the modes read them only when a key file is encrypted or is to be.
  qeb::TerminalPrompt terminal;
  const qeb::PassphraseSources passphrases = passphrase_sources(terminal, io);
  if (mode == Mode::kKeygen) return qeb::run_keygen_mode(arguments, io, passphrases);
  if (mode == Mode::kKeyEncrypt) return qeb::run_key_encrypt_mode(arguments, io, passphrases);
  if (mode == Mode::kKeyDecrypt) return qeb::run_key_decrypt_mode(arguments, io, passphrases);

  const qeb::Settings settings = build_time_settings();
  const qeb::SystemWallClock clock;
  if (mode == Mode::kVerify) return qeb::run_verify_mode(arguments, settings, io, clock);
  if (mode == Mode::kVerifyMember) {
    return qeb::run_verify_member_mode(arguments, settings, io, clock);
  }

  const auto transport = qeb::make_curl_transport(settings);
  switch (mode) {
    case Mode::kExport:
      return qeb::run_export_mode(arguments, settings, io, clock, *transport);
    case Mode::kBenchmark:
      return qeb::run_benchmark_mode(arguments, settings, io, clock, *transport);
    case Mode::kSealBatch:
      return qeb::run_seal_batch_mode(arguments, settings, io, clock, *transport, passphrases);
    default:
      return qeb::run_seal_mode(arguments, settings, io, clock, *transport, ".", passphrases);
  }
}

}  // namespace

int main(int argc, char** argv) {
  qeb::Arguments arguments(argv, argv + argc);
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

  qeb::ModeIo io{std::cout, std::cerr};
  int status = qeb::kExitStopped;
  try {
    status = dispatch(arguments, io);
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
