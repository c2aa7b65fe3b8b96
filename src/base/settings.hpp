// The program's fixed values. `main` fills one record from the build-time configuration and passes
// it down; tests build their own (a loopback endpoint, a test CA, short time limits).
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace qeb {

struct HttpLimits {
  long connect_timeout_ms = 30'000;
  // A transfer slower than `stall_min_bytes_per_second` for `stall_timeout_ms` is abandoned.
  long stall_timeout_ms = 30'000;
  long stall_min_bytes_per_second = 16;
  long total_timeout_ms = 120'000;
  // The whole time-stamp exchange, every TSA, retry and back-off included, ends within this; one
  // exchange alone is held by `total_timeout_ms` long before.
  long exchange_bound_ms = 180'000;
  // A TimeStampResp holds at most a 64 KiB token plus a few bytes of status; anything much larger
  // is not a reply worth reading, so the body is cut off here (after gzip decoding).
  std::size_t max_body_bytes = 1 << 20;
};

struct Settings {
  std::string tsa_endpoint;        // HTTPS URL of the time-stamping authority
  std::string tsa_provider;        // label stored in packs and printed
  std::string tsa_ca_file;         // CA bundle for the TSA's TLS server; empty: system trust store
  std::string trusted_issuer_key;  // built-in trusted Ed25519 public key, 64 hex characters
  // Where trust/freetsa-root.pem is looked for when it is not beside the executable: only by the
  // program running from `build_output_dir`, the directory it was built into (an installed copy
  // looks in its own directory alone), and only when no one but its owner and root can change
  // the file or a directory above it.
  std::filesystem::path project_dir;
  std::filesystem::path build_output_dir;
  // When set, the token trust certificate, used as given instead of being looked up.
  std::filesystem::path trust_certificate;
  HttpLimits http;
};

}  // namespace qeb
