/*
 * Replaces whatever the options leave null with a default, then runs the program in process
 * through run_program and returns its exit code.
 */
#include "support/mode_run.hpp"

#include <memory>

#include "driver/mode_context.hpp"
#include "main/dispatch.hpp"

namespace qeb::testing {

int run_mode(const ArgumentList& arguments, ModeIo& io, const ModeRunOptions& options) {
  const Settings empty_settings;
  const Settings& settings = options.settings != nullptr ? *options.settings : empty_settings;
  const SystemWallClock system_clock;
  // Owns the default transport for the whole run, as `transport` is a bare pointer; one supplied
  // by the test stays the test's own.
  std::unique_ptr<HttpsTransport> curl;
  HttpsTransport* transport = options.transport;
  if (transport == nullptr) {
    curl = make_curl_transport(settings);
    transport = curl.get();
  }
  ModeContext context{io, settings, options.clock != nullptr ? *options.clock : system_clock,
                      *transport};
  context.passphrases = options.passphrases;
  context.output_directory = options.output_directory;
  return run_program(arguments, context);
}

}  // namespace qeb::testing
