// Sealing a content file into a pack: the content hash, the document, its root and signature, the
// time-stamp, the pack file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/file_io.hpp"
#include "base/json_text.hpp"
#include "base/result.hpp"
#include "base/settings.hpp"
#include "evidence/validation_material.hpp"
#include "keys/ed25519.hpp"
#include "tsa/https_transport.hpp"
#include "tsa/tsa_client.hpp"
#include "tsa/tsa_options.hpp"

namespace qeb {

struct SealRequest {
  std::filesystem::path content_path;
  std::string profile;
  std::string content_id;
  std::string parent;
  bool time_stamp = true;
  std::vector<std::string> claims;  // the pack's "claims": none for a pack over one content file
  // Where the pack file goes: the working directory for the program; a test's own directory in
  // tests, so that none of them changes the process's working directory.
  std::filesystem::path output_directory = ".";
  // The key file the pack is signed with; empty for a one-time key. The pack never replaces it.
  std::filesystem::path key_path;
};

// Refuses a pack path that leads, also through symbolic links or as another hard link, to the key
// file `request.key_path` (the same device and inode once links are followed), with "cannot write
// pack file <name>: it would replace the key file <key_path>". Every other fault of the pack path,
// and a key file that cannot be looked at, is left to seal_content and the key's reader. A driver
// calls it before the key is loaded, so that no passphrase is asked for a run that must stop;
// seal_content checks again.
Status refuse_pack_over_key_file(const SealRequest& request);

// What the outside world gives sealing.
struct SealEnvironment {
  const Settings& settings;
  HttpsTransport& transport;
  const WallClock& clock;
  std::ostream& progress;  // the time-stamp client's "[tsa] " lines and warnings
  const TsaOptions& tsa;   // which TSAs, and the anchors their tokens must chain to
};

// A token obtained as sealing obtains one, with its validation material when --ltv gathered some.
struct ObtainedTimeStamp {
  TsaResponse response;
  std::optional<ValidationMaterial> validation;
};

// Asks the TSAs of `environment` for a token over `digest_hex` (a SHA-256 digest in hex) with the
// checks of sealing (tsa/tsa_client.hpp request_tsa_token: the trust roots of the options, the
// --tsa-chain certificates), gathering the token's validation material with --ltv
// (evidence/ltv_capture.hpp). Prints only the exchange's progress lines and warnings.
Result<ObtainedTimeStamp, TsaError> obtain_time_stamp(const std::string& digest_hex,
                                                      const SealEnvironment& environment);

// The same over `imprint`, SHA-256 or SHA-512 (a re-hashed renewal link).
Result<ObtainedTimeStamp, TsaError> obtain_time_stamp(const MessageImprint& imprint,
                                                      const SealEnvironment& environment);

struct SealedPack {
  Json pack;
  std::string content_digest_hex;
  std::string sealed_at;
  std::string root_hex;
  std::string tsa_status;          // the token's time, or "none"
  std::string file_name;           // "<content_id with / as _>_v5_pack.json"
  bool replaced_existing = false;  // a pack of that name stood there and was replaced
};

// The stop of a run whose new signature does not verify against the key pair's public key.
inline constexpr std::string_view kSignatureNotVerified =
    "signature operation failed: the signature just made does not verify against the public key";

// Seals the content with `key_pair` and writes the pack file. The pack's destination is checked
// before the time-stamp is asked for, so that no token is fetched for a pack that has nowhere to
// go and neither the content nor the key file is ever replaced by the pack. A failed time-stamp
// request is recorded in the pack after "[tsa] WARNING: " lines (one in all for the build-time TSA,
// one per TSA given up when the user chose them) and is no failure. The error, a stop of the run,
// is the diagnostic: "<content path>: cannot read content: ...", "cannot write pack file ...:
// ...", the clock before 1970, "signature operation failed: ..." (kSignatureNotVerified when the
// signature just made does not verify: every signature is checked before anything is written).
// `on_content_bytes`, when set, hears of each piece of the content as it is hashed, and
// `on_hashing_done` of the hashing's end, before anything else happens (the time-stamp exchange
// writes its progress lines after it).
Result<SealedPack> seal_content(const SealRequest& request, const KeyPair& key_pair,
                                const SealEnvironment& environment,
                                const BytesHashedSink& on_content_bytes = {},
                                const std::function<void()>& on_hashing_done = {});

// The pack over a content digest known already, signed and time-stamped as seal_content does, and
// not written: the caller writes it with write_sealed_pack once what the pack covers is in place.
// `request.content_path` is not read. `content_digest_hex` is set.
Result<SealedPack> seal_content_digest(const Sha256Digest& content_digest,
                                       const SealRequest& request, const KeyPair& key_pair,
                                       const SealEnvironment& environment);

// The pack file's text: the pack in the pretty layout.
std::string sealed_pack_text(const SealedPack& sealed);

}  // namespace qeb
