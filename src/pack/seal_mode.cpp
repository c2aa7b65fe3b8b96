#include "pack/seal_mode.hpp"

#include <sys/stat.h>

#include <cstdio>

#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "keys/key_file.hpp"
#include "pack/pack_document.hpp"
#include "tsa/token_verify.hpp"
#include "tsa/tsa_member.hpp"

namespace qeb {
namespace {

// "0644" for the permission bits 0644; four digits or more, as ls and chmod write them.
std::string octal_mode(mode_t permissions) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(permissions & 07777));
  return text;
}

}  // namespace

int run_seal_mode(const Arguments& arguments, const Settings& settings, ModeIo& io,
                  const WallClock& clock, HttpsTransport& transport) {
  const std::string& content_path = arguments.at(1);
  const std::string& profile = arguments.at(2);
  const std::string& content_id = arguments.at(3);
  const bool no_tsa = has_flag(arguments, "--no-tsa");
  const std::string parent = option_value(arguments, "--parent").value_or("");

  // The key comes first: a bad key file stops the run before the content is touched.
  Result<KeyPair> key_pair = fail("");
  if (has_option(arguments, "--key")) {
    const auto key_path = option_value(arguments, "--key");
    if (!key_path) return stop_run(io, "--key needs a key file path");
    auto loaded = read_key_file(*key_path);
    if (!loaded) return stop_run(io, loaded.error());
    if (key_file_exposed(loaded->permissions)) {
      io.err << "qeb_pack_v5: warning: key file " << *key_path << " is accessible by others (mode "
             << octal_mode(loaded->permissions) << ")\n";
    }
    key_pair = std::move(loaded->key_pair);
  } else {
    key_pair = generate_key_pair();  // one-time key: signs this pack, then dropped
    if (!key_pair) return stop_run(io, "cannot generate key: " + key_pair.error());
  }

  const auto content_digest = sha256_of_file(content_path);
  if (!content_digest) return stop_run(io, "cannot read content: " + content_digest.error());

  // The pack's destination is settled before the time-stamp is asked for, so that no token is
  // fetched for a pack that has nowhere to go, and the content is never replaced by its own pack.
  const std::string file_name = pack_file_name(content_id);
  const std::string cannot_write = "cannot write pack file " + file_name + ": ";
  const auto target = check_output_path(file_name);
  if (!target) return stop_run(io, cannot_write + target.error());
  struct stat content_status {};
  if (target->file && ::stat(content_path.c_str(), &content_status) == 0 &&
      *target->file == FileIdentity{content_status.st_dev, content_status.st_ino}) {
    return stop_run(io, cannot_write + "it would replace the content file " + content_path);
  }

  const auto now = clock.now();
  if (!now) return stop_run(io, kClockBeforeEpoch);

  PackFields fields;
  fields.content_digest_hex = hex_encode(*content_digest);
  fields.content_id = content_id;
  fields.parent = parent;
  fields.profile = profile;
  fields.sealed_at = utc_seconds_text(*now);
  fields.public_key_hex = hex_encode(key_pair->public_key);
  fields.fingerprint = key_fingerprint(key_pair->public_key);
  Json pack = build_unsigned_pack(fields);

  const std::string root_hex = pack_root_hex(pack);
  const Bytes root = hex_decode(root_hex).value();
  const auto signature = ed25519_sign(*key_pair, root);
  if (!signature) return stop_run(io, "signature operation failed: " + signature.error());
  pack["root"] = root_hex;
  pack["signatures"][0]["signature"] = hex_encode(*signature);

  std::string tsa_status = "none";
  if (no_tsa) {
    pack["tsa"] = tsa_member_disabled();
  } else {
    const TsaClientContext context{settings, transport, clock, io.err,
                                   freetsa_root_path(settings)};
    auto response = request_tsa_token(root_hex, context);
    if (response) {
      pack["tsa"] = tsa_member_obtained(*response, root_hex, settings);
      tsa_status = response->gen_time;
    } else if (response.error().clock_before_epoch) {
      return stop_run(io, response.error().text);
    } else {
      io.err << "[tsa] WARNING: " << response.error().text << "\n";
      pack["tsa"] = tsa_member_failed(response.error().text);
    }
  }

  const Status written =
      write_file_atomically(file_name, as_bytes(pretty_json(pack)), FileAccess::kDefault);
  if (!written) return stop_run(io, cannot_write + written.error());

  io.out << "Tessarin Evidence Pack V5\n"
         << "profile:     " << profile << "\n"
         << "content_id:  " << content_id << "\n"
         << "hash:        " << fields.content_digest_hex << "\n"
         << "sealed_at:   " << fields.sealed_at << "\n"
         << "root:        " << root_hex << "\n"
         << "tsa:         " << tsa_status << "\n"
         << "PACK CREATED: " << file_name << "\n";
  return kExitOk;
}

}  // namespace qeb
