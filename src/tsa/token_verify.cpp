#include "tsa/token_verify.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/base64.hpp"
#include "base/child_process.hpp"
#include "base/digest.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "tsa/token_fields.hpp"

namespace qeb {
namespace {

TsaVerifyResult result(TsaVerifyStatus status, std::string_view code, std::string detail = {}) {
  return TsaVerifyResult{status, code, std::move(detail)};
}

const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

const std::string* non_empty_string(const Json* value) {
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &value->get_ref<const std::string&>();
}

// A directory that is removed with everything in it when the owner lets go of it.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() { remove(); }
  const std::filesystem::path& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

std::filesystem::path temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] != '\0' ? std::filesystem::path(tmpdir)
                                                : std::filesystem::path("/tmp");
}

// Decodes the code point of well-formed UTF-8 that starts at `pos`; `length` receives its size.
char32_t decode_at(const std::string& text, std::size_t pos, std::size_t& length) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    length = 1;
    return lead;
  }
  if (lead < 0xE0) {
    length = 2;
    return (lead & 0x1Fu) << 6 | (byte(pos + 1) & 0x3Fu);
  }
  if (lead < 0xF0) {
    length = 3;
    return (lead & 0x0Fu) << 12 | (byte(pos + 1) & 0x3Fu) << 6 | (byte(pos + 2) & 0x3Fu);
  }
  length = 4;
  return (lead & 0x07u) << 18 | (byte(pos + 1) & 0x3Fu) << 12 | (byte(pos + 2) & 0x3Fu) << 6 |
         (byte(pos + 3) & 0x3Fu);
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when neither the file nor any directory above it (symbolic links resolved) is writable by
// group or others.
bool only_owner_can_change(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::canonical(file, error);
  if (error) return false;
  for (;;) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return false;
    }
    if (!path.has_relative_path()) return true;  // the root directory
    path = path.parent_path();
  }
}

}  // namespace

// openssl's standard error on one line: lossy UTF-8, line breaks as spaces, trimmed.
std::string clean_child_error(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  for (char& c : text) {
    if (c == '\r') c = ' ';
  }
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    if (!is_white_space(decode_at(text, start, length))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view status_text(TsaVerifyStatus status) {
  switch (status) {
    case TsaVerifyStatus::kVerified:
      return "VERIFIED";
    case TsaVerifyStatus::kInvalid:
      return "INVALID";
    case TsaVerifyStatus::kUnavailable:
      return "UNAVAILABLE";
  }
  return "UNAVAILABLE";
}

std::string render(const TsaVerifyResult& result) {
  std::string line =
      std::string(status_text(result.status)) + " | code: " + std::string(result.code);
  if (!result.detail.empty()) line += " | " + result.detail;
  return line;
}

TsaVerifyResult tsa_not_present() {
  return result(TsaVerifyStatus::kUnavailable, "TSA_NOT_PRESENT");
}

std::filesystem::path freetsa_root_path(const Settings& settings) {
  if (!settings.trust_certificate.empty()) return settings.trust_certificate;
  const std::filesystem::path relative = std::filesystem::path("trust") / "freetsa-root.pem";
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.has_parent_path()) return relative;
  const std::filesystem::path beside = executable.parent_path() / relative;
  if (std::filesystem::is_regular_file(beside, error)) return beside;

  // The build directory's program may use the certificate of its source tree, which may be gone
  // by now: whoever could create that path would choose the trusted TSA, so the file and every
  // directory above it must be out of others' reach.
  const bool from_build_directory =
      !settings.build_output_dir.empty() &&
      std::filesystem::equivalent(executable.parent_path(), settings.build_output_dir, error) &&
      !error;
  if (from_build_directory && !settings.project_dir.empty()) {
    const std::filesystem::path fallback = settings.project_dir / relative;
    if (std::filesystem::is_regular_file(fallback, error) && only_owner_can_change(fallback)) {
      return fallback;
    }
  }
  return beside;
}

LocalTokenCheck check_tsa_token_locally(const Json& tsa, std::string_view root_hex) {
  LocalTokenCheck check;
  const auto stop = [&check](TsaVerifyStatus status, std::string_view code,
                             std::string detail = {}) {
    check.failure = result(status, code, std::move(detail));
    return std::move(check);
  };
  const Json* present = member(tsa, "present");
  if (present == nullptr || !present->is_boolean() || !present->get<bool>()) {
    check.failure = tsa_not_present();
    return check;
  }
  const std::string* token_b64 = non_empty_string(member(tsa, "token_b64"));
  if (token_b64 == nullptr) return stop(TsaVerifyStatus::kInvalid, "TSA_TOKEN_MISSING");
  const std::string* request_b64 = non_empty_string(member(tsa, "request_b64"));
  if (request_b64 == nullptr) return stop(TsaVerifyStatus::kUnavailable, "TSA_REQUEST_MISSING");

  // The token decodes when its base64 does and it is one DER timeStampToken over a TSTInfo.
  auto token = base64_decode(*token_b64);
  if (!token) return stop(TsaVerifyStatus::kInvalid, "TSA_TOKEN_DECODE_ERROR");
  const auto fields = read_token_fields(*token);
  if (!fields && fields.error().fault == TokenFault::kMalformed) {
    return stop(TsaVerifyStatus::kInvalid, "TSA_TOKEN_DECODE_ERROR", fields.error().detail);
  }
  auto query = base64_decode(*request_b64);
  if (!query) return stop(TsaVerifyStatus::kInvalid, "TSA_REQUEST_DECODE_ERROR");
  const auto request = read_request_fields(*query);
  if (!request) return stop(TsaVerifyStatus::kInvalid, "TSA_REQUEST_DECODE_ERROR", request.error());

  if (!fields) {
    return stop(TsaVerifyStatus::kInvalid, "TSA_TIME_PARSE_ERROR", fields.error().detail);
  }
  if (!fields->imprint) {
    return stop(TsaVerifyStatus::kInvalid, "TSA_IMPRINT_MISSING", kImprintNotSha256);
  }
  const auto root = hex_decode(root_hex);
  if (!root) return stop(TsaVerifyStatus::kInvalid, "TSA_ROOT_HEX_ERROR");
  const auto same_as_root = [&root](const Sha256Digest& imprint) {
    return root->size() == imprint.size() &&
           std::equal(root->begin(), root->end(), imprint.begin());
  };
  if (!same_as_root(*fields->imprint))
    return stop(TsaVerifyStatus::kInvalid, "TSA_IMPRINT_MISMATCH");
  // `openssl ts -verify -queryfile` compares the token with the stored request, so the request
  // must name the root too: then what openssl checks is the binding to this root.
  if (!same_as_root(request->imprint)) {
    return stop(TsaVerifyStatus::kInvalid, "TSA_IMPRINT_MISMATCH",
                "the stored request is for another digest");
  }

  // Earlier versions stored the signed signingTime where it differs from genTime by a second; both
  // are times the TSA signed. What is shown is always genTime.
  const Json* stored_time = member(tsa, "time");
  if (stored_time != nullptr && stored_time->is_string()) {
    const auto& stored = stored_time->get_ref<const std::string&>();
    if (!stored.empty() && stored != fields->gen_time && stored != fields->signing_time) {
      return stop(TsaVerifyStatus::kInvalid, "TSA_TIME_MISMATCH",
                  "stored:" + stored + " token:" + fields->gen_time);
    }
  }
  const Json* provider = member(tsa, "provider");
  check.token.provider = provider != nullptr && provider->is_string() ? provider->get<std::string>()
                                                                      : std::string("unknown");
  check.token.token = std::move(*token);
  check.token.query = std::move(*query);
  check.token.gen_time = fields->gen_time;
  return check;
}

TsaVerifyResult check_tsa_token_cryptographically(const LocallyCheckedToken& token,
                                                  std::string_view root_hex,
                                                  const TokenCheckEnvironment& environment) {
  // The name mixes the process, the nanosecond and the root, so that separate processes and
  // successive calls never share a directory.
  const EpochNanos now = environment.clock.now().value_or(0);
  const std::string seed =
      std::to_string(::getpid()) + ":" + to_decimal(now) + ":" + std::string(root_hex);
  const std::filesystem::path directory =
      temporary_directory() / ("tessarin-tsa-" + sha256_hex(seed));
  // Private to this user whatever the umask: no one else may swap the files before openssl
  // reads them.
  if (::mkdir(directory.c_str(), 0700) != 0) {
    return result(TsaVerifyStatus::kUnavailable, "TSA_TEMP_CREATE_FAILED", os_error_text(errno));
  }
  ScratchDirectory scratch(directory);
  const std::filesystem::path token_path = directory / "response.tsr";
  const std::filesystem::path query_path = directory / "request.tsq";
  if (const Status written = write_new_private_file(token_path, token.token); !written) {
    return result(TsaVerifyStatus::kUnavailable, "TSA_TEMP_WRITE_FAILED",
                  "token write: " + written.error());
  }
  if (const Status written = write_new_private_file(query_path, token.query); !written) {
    return result(TsaVerifyStatus::kUnavailable, "TSA_TEMP_WRITE_FAILED",
                  "query write: " + written.error());
  }

  std::error_code missing;
  if (!std::filesystem::is_regular_file(environment.root_certificate, missing)) {
    return result(TsaVerifyStatus::kInvalid, "TSA_CRYPTO_INVALID",
                  "trust certificate not found: " + environment.root_certificate.string());
  }
  const auto outcome =
      run_child(environment.openssl_program,
                {"ts", "-verify", "-token_in", "-queryfile", query_path.string(), "-in",
                 token_path.string(), "-CAfile", environment.root_certificate.string()});
  scratch.remove();
  if (!outcome) {
    return result(TsaVerifyStatus::kUnavailable, "TSA_OPENSSL_UNAVAILABLE",
                  os_error_text(outcome.error()));
  }
  if (!outcome->exited_with_zero()) {
    return result(TsaVerifyStatus::kInvalid, "TSA_CRYPTO_INVALID",
                  clean_child_error(outcome->standard_error));
  }
  return result(TsaVerifyStatus::kVerified, "TSA_CRYPTO_VERIFIED",
                "provider: " + token.provider + " | time: " + token.gen_time);
}

TsaVerifyResult verify_tsa_token(const Json& tsa, std::string_view root_hex,
                                 const TokenCheckEnvironment& environment) {
  LocalTokenCheck local = check_tsa_token_locally(tsa, root_hex);
  if (local.failure) return std::move(*local.failure);
  return check_tsa_token_cryptographically(local.token, root_hex, environment);
}

}  // namespace qeb
