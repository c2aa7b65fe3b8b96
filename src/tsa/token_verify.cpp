#include "tsa/token_verify.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/base64.hpp"
#include "base/child_process.hpp"
#include "base/digest.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "tsa/signer_chain.hpp"
#include "tsa/token_fields.hpp"
#include "tsa/token_time.hpp"

namespace qeb {

namespace {

// Unlinks every entry of `directory` and then the directory itself; false when any of that fails
// (a subdirectory, say).
bool remove_files_and_directory(const std::filesystem::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return false;
  }
  bool removed = true;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::unlinkat(fd, entry->d_name, 0) != 0) removed = false;
  }
  ::closedir(listing);  // closes fd too
  return removed && ::rmdir(directory.c_str()) == 0;
}

}  // namespace

// A directory that is removed with everything in it when the owner lets go of it.
class TokenScratchDirectory {
 public:
  explicit TokenScratchDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  TokenScratchDirectory(const TokenScratchDirectory&) = delete;
  TokenScratchDirectory& operator=(const TokenScratchDirectory&) = delete;
  ~TokenScratchDirectory() { remove(); }
  void remove() {
    if (path_.empty()) return;
    // The directory holds only the files written into it: each is unlinked by name, without the
    // status calls of std::filesystem::remove_all; that still removes whatever else may be there.
    if (!remove_files_and_directory(path_)) {
      std::error_code ignored;
      std::filesystem::remove_all(path_, ignored);
    }
    path_.clear();
  }

 private:
  std::filesystem::path path_;
};

namespace {

// The detail of a verified token: "provider: P | time: T", with more after it at times.
constexpr char kProviderPrefix[] = "provider: ";

Failure<TsaVerifyResult> stop(TsaCode code, std::string detail = {}) {
  return fail(tsa_result(code, std::move(detail)));
}

const std::string* non_empty_text_member(const Json& object, std::string_view name) {
  const std::string* text = json_text_member(object, name);
  return text != nullptr && !text->empty() ? text : nullptr;
}

std::filesystem::path temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && tmpdir[0] != '\0' ? std::filesystem::path(tmpdir)
                                                : std::filesystem::path("/tmp");
}

// The stages of the local check, each a step of the fixed order.

struct StoredTexts {
  const std::string* token_b64;
  const std::string* request_b64;
};

// "present" true, then a non-empty "token_b64", then a non-empty "request_b64".
Result<StoredTexts, TsaVerifyResult> stored_texts(const Json& tsa) {
  const Json* present = json_member(tsa, "present");
  if (present == nullptr || !present->is_boolean() || !present->get<bool>()) {
    return fail(tsa_not_present());
  }
  const std::string* token_b64 = non_empty_text_member(tsa, "token_b64");
  if (token_b64 == nullptr) return stop(TsaCode::kTokenMissing);
  const std::string* request_b64 = non_empty_text_member(tsa, "request_b64");
  if (request_b64 == nullptr) return stop(TsaCode::kRequestMissing);
  return StoredTexts{token_b64, request_b64};
}

struct DecodedMembers {
  Bytes token;
  Bytes query;
  Result<TokenFields, TokenReadError> token_fields;
  RequestFields request_fields;
  std::optional<TokenDetails> details;  // when the token's time is readable
};

// The token decodes when its base64 does and it is one DER timeStampToken over a TSTInfo; the
// request likewise. The token's time and imprint are judged by the later stages.
Result<DecodedMembers, TsaVerifyResult> decode_members(const StoredTexts& texts,
                                                       ImprintAlgorithm algorithm) {
  auto token = base64_decode(*texts.token_b64);
  if (!token) return stop(TsaCode::kTokenDecodeError);
  auto token_fields = read_token_fields(*token);
  if (!token_fields && token_fields.error().fault == TokenFault::kMalformed) {
    return stop(TsaCode::kTokenDecodeError, token_fields.error().detail);
  }
  auto query = base64_decode(*texts.request_b64);
  if (!query) return stop(TsaCode::kRequestDecodeError);
  auto request_fields = read_request_fields(*query, algorithm);
  if (!request_fields) return stop(TsaCode::kRequestDecodeError, request_fields.error());
  auto details = read_token_details(*token);
  return DecodedMembers{
      std::move(*token), std::move(*query), std::move(token_fields),
      std::move(request_fields.value()),
      details ? std::optional<TokenDetails>(std::move(details.value())) : std::nullopt};
}

// The signed genTime is readable and the signed imprint is of `algorithm`: SHA-256, or SHA-512
// where a re-hashed renewal link asks for it.
Result<TokenFields, TsaVerifyResult> signed_fields(const DecodedMembers& decoded,
                                                   ImprintAlgorithm algorithm) {
  if (!decoded.token_fields) {
    return stop(TsaCode::kTimeParseError, decoded.token_fields.error().detail);
  }
  if (algorithm == ImprintAlgorithm::kSha256) {
    if (!decoded.token_fields->imprint) return stop(TsaCode::kImprintMissing, kImprintNotSha256);
  } else if (!decoded.token_fields->message_imprint ||
             decoded.token_fields->message_imprint->algorithm != algorithm) {
    return stop(TsaCode::kImprintMissing, kImprintNotSha512);
  }
  return decoded.token_fields.value();
}

// A stage that establishes nothing new: passed, or the final result.
using TokenStage = Result<Unit, TsaVerifyResult>;

// The token's signed imprint is the root, and so is the stored request's: `openssl ts -verify
// -queryfile` compares the token with that request, so what openssl checks is the binding to
// this root.
TokenStage check_binding(const TokenFields& token, const RequestFields& request,
                         std::string_view root_hex) {
  const auto root = hex_decode(root_hex);
  if (!root) return stop(TsaCode::kRootHexError);
  const auto is_root = [&root](ByteView imprint) {
    return root->size() == imprint.size() &&
           std::equal(root->begin(), root->end(), imprint.begin());
  };
  if (!is_root(token.message_imprint->digest)) return stop(TsaCode::kImprintMismatch);
  if (!is_root(request.message_imprint.digest)) {
    return stop(TsaCode::kImprintMismatch, "the stored request is for another digest");
  }
  return Unit{};
}

// A stored "time" that is a non-empty text must be a time the TSA signed: genTime, or, as earlier
// versions stored it when the two differ by a second, the signed signingTime. What is shown is
// always genTime.
TokenStage check_stored_time(const Json& tsa, const TokenFields& token) {
  const std::string* stored = json_text_member(tsa, "time");
  if (stored == nullptr || stored->empty() || *stored == token.gen_time ||
      *stored == token.signing_time) {
    return Unit{};
  }
  return stop(TsaCode::kTimeMismatch, "stored:" + *stored + " token:" + token.gen_time);
}

TsaVerifyResult with_token(TsaVerifyResult result, const LocallyCheckedToken& token) {
  result.token = token.details;
  result.provider = token.provider;
  return result;
}

std::string provider_label(const Json& tsa) {
  const std::string* provider = json_text_member(tsa, "provider");
  return provider != nullptr ? *provider : std::string("unknown");
}

// DER certificates as PEM text (RFC 7468: base64 in lines of 64 characters), for openssl's
// -untrusted.
std::string pem_certificates(const std::vector<Bytes>& certificates) {
  std::string text;
  for (const Bytes& der : certificates) {
    const std::string encoded = base64_encode(der);
    text += "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < encoded.size(); at += 64) {
      text += encoded.substr(at, 64) + "\n";
    }
    text += "-----END CERTIFICATE-----\n";
  }
  return text;
}

// The -CAfile for openssl: the one root file as it is, or all of several joined into one file in
// the scratch directory.
Result<std::filesystem::path, TsaVerifyResult> openssl_ca_file(
    const TrustRoots& roots, const std::filesystem::path& scratch) {
  for (const std::filesystem::path& file : roots.files) {
    std::error_code missing;
    if (!std::filesystem::is_regular_file(file, missing)) {
      return stop(TsaCode::kCryptoInvalid, "trust certificate not found: " + file.string());
    }
  }
  if (roots.files.empty()) return stop(TsaCode::kCryptoInvalid, "no trust certificate");
  if (roots.files.size() == 1) return ok(roots.files.front());
  const auto joined = joined_trust_roots(roots);
  if (!joined) return stop(TsaCode::kCryptoInvalid, joined.error());
  const std::filesystem::path path = scratch / "roots.pem";
  if (const Status written = write_new_private_file(path, as_bytes(*joined)); !written) {
    return stop(TsaCode::kTempWriteFailed, "roots write: " + written.error());
  }
  return ok(path);
}

// openssl's -untrusted option over `certificates`, written as PEM into the scratch directory;
// nothing when there are none.
Result<std::vector<std::string>, TsaVerifyResult> untrusted_arguments(
    const std::vector<Bytes>& certificates, const std::filesystem::path& scratch) {
  if (certificates.empty()) return ok(std::vector<std::string>{});
  const std::filesystem::path path = scratch / "untrusted.pem";
  const std::string pem = pem_certificates(certificates);
  if (const Status written = write_new_private_file(path, as_bytes(pem)); !written) {
    return stop(TsaCode::kTempWriteFailed, "certificates write: " + written.error());
  }
  return ok(std::vector<std::string>{"-untrusted", path.string()});
}

// TSA_TIME_IN_FUTURE when the token's genTime lies after the verifier's clock by more than its
// accuracy and the allowed skew: only a TSA with a wrong clock, or a forger, dates a token so. A
// clock that reads before 1970 gives no reading to judge by, and bytes that are not a token
// (which the local checks never pass on) have no time: openssl refuses both.
TokenStage check_time_not_in_future(const LocallyCheckedToken& token,
                                    std::optional<EpochNanos> now) {
  if (!now) return Unit{};
  const auto time = read_token_time(token.token);
  if (!time || !is_after_clock(*time, *now)) return Unit{};
  return stop(TsaCode::kTimeInFuture,
              "genTime:" + time->gen_time + " clock:" + utc_seconds_text(*now));
}

// What the check as of genTime needs: that time, and the date the detail names.
struct SigningTimeCheck {
  long long gen_time_seconds = 0;
  std::string earliest_expiry;  // of the signer's chain as it held at genTime
};

// With the signing-time check: when, at the clock's reading, the signer's chain fails only because
// certificates of it have expired, and it holds as of the token's genTime, that time and the
// earliest notAfter of the chain; nothing otherwise (then the first verdict stands). genTime is
// never after the clock beyond the allowance here: check_time_not_in_future refused such tokens.
std::optional<SigningTimeCheck> signing_time_check(const LocallyCheckedToken& token,
                                                   const TokenCheckEnvironment& environment,
                                                   std::optional<EpochNanos> now) {
  const TrustRoots& trust_roots = environment.trust_roots;
  const std::vector<Bytes>& untrusted = environment.untrusted_certificates;
  const auto time = read_token_time(token.token);
  if (!now || !time) return std::nullopt;
  const auto now_seconds = static_cast<long long>(*now / 1'000'000'000u);
  const auto at_now = check_signer_chain(token.token, trust_roots, now_seconds, untrusted);
  if (!at_now || !at_now->only_expired()) return std::nullopt;
  const auto at_gen_time =
      check_signer_chain(token.token, trust_roots, time->gen_time_seconds, untrusted);
  if (!at_gen_time || !at_gen_time->holds() || !at_gen_time->earliest_expiry) return std::nullopt;
  return SigningTimeCheck{time->gen_time_seconds, *at_gen_time->earliest_expiry};
}

}  // namespace

TsaVerifyResult tsa_result(TsaCode code, std::string detail) {
  TsaVerifyResult result;
  result.status = status_of(code);
  result.code = code;
  result.detail = std::move(detail);
  return result;
}

// openssl's standard error on one line: lossy UTF-8, line breaks as spaces, trimmed.
std::string clean_child_error(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return std::string(trim_unicode_white_space(text));
}

std::string render(const TsaVerifyResult& result) {
  std::string line = std::string(status_text(result.status)) + " | code: ";
  line += code_text(result.code);
  if (!result.detail.empty()) line += " | " + result.detail;
  return line;
}

std::string render_with_signer(const TsaVerifyResult& result) {
  const bool verified =
      result.code == TsaCode::kCryptoVerified || result.code == TsaCode::kVerifiedAtSigningTime;
  if (!verified || !result.provider || !result.token || !result.token->signer) {
    return render(result);
  }
  // The detail of a verified token begins with the provider label
  // (check_tsa_token_cryptographically).
  const std::string label = kProviderPrefix + *result.provider;
  if (!result.detail.starts_with(label + " | ")) return render(result);
  TsaVerifyResult shown = result;
  shown.detail.insert(label.size(),
                      " (signer: " + display_text(result.token->signer->subject) + ")");
  return render(shown);
}

TsaVerifyResult tsa_not_present() { return tsa_result(TsaCode::kNotPresent); }

Result<LocallyCheckedToken, TsaVerifyResult> check_tsa_token_locally(const Json& tsa,
                                                                     std::string_view root_hex,
                                                                     ImprintAlgorithm algorithm) {
  const auto texts = stored_texts(tsa);  // steps 1 to 3
  if (!texts) return fail(texts.error());
  auto decoded = decode_members(*texts, algorithm);  // steps 4 and 5
  if (!decoded) return fail(decoded.error());
  // From here on a failure says what the token is, too.
  const auto with_details = [&decoded, &tsa](TsaVerifyResult result) {
    result.token = decoded->details;
    result.provider = provider_label(tsa);
    return fail(std::move(result));
  };
  const auto fields = signed_fields(*decoded, algorithm);  // steps 6 and 7
  if (!fields) return with_details(fields.error());
  const auto bound = check_binding(*fields, decoded->request_fields, root_hex);  // steps 8, 9
  if (!bound) return with_details(bound.error());
  const auto time = check_stored_time(tsa, *fields);  // step 10
  if (!time) return with_details(time.error());
  return LocallyCheckedToken{std::move(decoded->token), std::move(decoded->query), fields->gen_time,
                             provider_label(tsa), std::move(decoded->details)};
}

struct StartedTokenCheck::State {
  State(const LocallyCheckedToken& checked, const TokenCheckEnvironment& checks)
      : token(checked), environment(checks) {}
  LocallyCheckedToken token;
  TokenCheckEnvironment environment;
  std::optional<EpochNanos> now;
  std::optional<TsaVerifyResult> early;  // the result, when it was known before any child
  std::vector<std::string> arguments;
  // Declared before the child: the child is killed and reaped before its files go.
  std::unique_ptr<TokenScratchDirectory> scratch;
  std::optional<Result<RunningChild, ChildError>> child;

  std::vector<std::string> as_of(long long seconds) const;
  void stop_early(TsaVerifyResult result) { early = with_token(std::move(result), token); }
};

namespace {

// Writes the token, the query and (when needed) the joined roots and the -untrusted
// certificates into `directory`, and gives openssl's arguments over them (without -attime).
Result<std::vector<std::string>, TsaVerifyResult> write_openssl_inputs(
    const std::filesystem::path& directory, ByteView token, ByteView query,
    const TrustRoots& trust_roots, const std::vector<Bytes>& untrusted_certificates) {
  const std::filesystem::path token_path = directory / "response.tsr";
  const std::filesystem::path query_path = directory / "request.tsq";
  if (const Status written = write_new_private_file(token_path, token); !written) {
    return stop(TsaCode::kTempWriteFailed, "token write: " + written.error());
  }
  if (const Status written = write_new_private_file(query_path, query); !written) {
    return stop(TsaCode::kTempWriteFailed, "query write: " + written.error());
  }
  const auto ca_file = openssl_ca_file(trust_roots, directory);
  if (!ca_file) return fail(ca_file.error());
  std::vector<std::string> arguments = {
      "ts",  "-verify",           "-token_in", "-queryfile",     query_path.string(),
      "-in", token_path.string(), "-CAfile",   ca_file->string()};
  const auto untrusted = untrusted_arguments(untrusted_certificates, directory);
  if (!untrusted) return fail(untrusted.error());
  arguments.insert(arguments.end(), untrusted->begin(), untrusted->end());
  return arguments;
}

std::vector<std::string> with_attime(std::vector<std::string> arguments, long long seconds) {
  arguments.insert(arguments.end(), {"-attime", std::to_string(seconds)});
  return arguments;
}

// Writes the scratch files and builds openssl's arguments; a failure is kept as the result.
void prepare_openssl_check(StartedTokenCheck::State& state, std::string_view root_hex,
                           std::optional<EpochNanos> clock_now) {
  // The name mixes the process, the nanosecond and the root, so that separate processes and
  // successive calls never share a directory.
  const std::string seed = std::to_string(::getpid()) + ":" + to_decimal(clock_now.value_or(0)) +
                           ":" + std::string(root_hex);
  const std::filesystem::path directory =
      temporary_directory() / ("tessarin-tsa-" + sha256_hex(seed));
  // Private to this user whatever the umask: no one else may swap the files before openssl
  // reads them.
  if (::mkdir(directory.c_str(), 0700) != 0) {
    return state.stop_early(tsa_result(TsaCode::kTempCreateFailed, os_error_text(errno)));
  }
  state.scratch = std::make_unique<TokenScratchDirectory>(directory);
  const TokenCheckEnvironment& environment = state.environment;
  auto arguments =
      write_openssl_inputs(directory, state.token.token, state.token.query, environment.trust_roots,
                           environment.untrusted_certificates);
  if (!arguments) return state.stop_early(arguments.error());
  state.arguments = std::move(arguments.value());
}

}  // namespace

std::vector<std::string> StartedTokenCheck::State::as_of(long long seconds) const {
  return with_attime(arguments, seconds);
}

struct PrestartedTokenCheck::State {
  Bytes token;
  Bytes query;
  std::vector<Bytes> untrusted_certificates;
  TrustRoots trust_roots;
  std::optional<long long> as_of_seconds;
  std::string openssl_program;
  std::vector<std::string> arguments;  // without -attime
  // Declared before the child: the child is killed and reaped before its files go.
  std::unique_ptr<TokenScratchDirectory> scratch;
  std::optional<RunningChild> child;

  // Whether the check of `token` in `environment` is this one: the same files, the same roots,
  // the same time to judge at and the same program.
  bool is_for(const LocallyCheckedToken& checked, const TokenCheckEnvironment& environment) const {
    return child && token == checked.token && query == checked.query &&
           untrusted_certificates == environment.untrusted_certificates &&
           trust_roots.files == environment.trust_roots.files &&
           as_of_seconds == environment.as_of_seconds &&
           openssl_program == environment.openssl_program;
  }
};

namespace {

// The DER certificates of a "validation" member as they are stored: nothing when the member is
// not an object whose "certificates" is an array of base64 texts. The reader of the material
// decides later what they are; a check begun over others is not taken over.
std::vector<Bytes> stored_certificates(const Json& tsa) {
  const Json* validation = json_member(tsa, "validation");
  const Json* certificates = validation != nullptr && validation->is_object()
                                 ? json_member(*validation, "certificates")
                                 : nullptr;
  if (certificates == nullptr || !certificates->is_array()) return {};
  std::vector<Bytes> decoded;
  for (const Json& entry : *certificates) {
    if (!entry.is_string()) return {};
    auto der = base64_decode(entry.get_ref<const std::string&>());
    if (!der) return {};
    decoded.push_back(std::move(*der));
  }
  return decoded;
}

}  // namespace

PrestartedTokenCheck PrestartedTokenCheck::start(const Json& tsa,
                                                 const TokenCheckEnvironment& environment) {
  if (!tsa.is_object() || json_member(tsa, "renewals") != nullptr) return {};
  const auto texts = stored_texts(tsa);
  if (!texts) return {};
  auto token = base64_decode(*texts->token_b64);
  auto query = token ? base64_decode(*texts->request_b64) : std::nullopt;
  if (!token || !query) return {};
  auto state = std::make_unique<State>();
  state->token = std::move(*token);
  state->query = std::move(*query);
  state->untrusted_certificates = stored_certificates(tsa);
  state->trust_roots = environment.trust_roots;
  state->as_of_seconds = environment.as_of_seconds;
  state->openssl_program = environment.openssl_program;

  // A fresh private directory of its own (mode 0700 whatever the umask), named by mkdtemp.
  std::string name = (temporary_directory() / "tessarin-tsa-XXXXXX").string();
  if (::mkdtemp(name.data()) == nullptr) return {};
  const std::filesystem::path directory(name);
  state->scratch = std::make_unique<TokenScratchDirectory>(directory);
  auto arguments = write_openssl_inputs(directory, state->token, state->query, state->trust_roots,
                                        state->untrusted_certificates);
  if (!arguments) return {};
  state->arguments = std::move(arguments.value());
  auto child = RunningChild::start(state->openssl_program,
                                   state->as_of_seconds
                                       ? with_attime(state->arguments, *state->as_of_seconds)
                                       : state->arguments);
  if (!child) return {};
  state->child.emplace(std::move(*child));
  return PrestartedTokenCheck(std::move(state));
}

PrestartedTokenCheck::PrestartedTokenCheck() = default;
PrestartedTokenCheck::PrestartedTokenCheck(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
PrestartedTokenCheck::PrestartedTokenCheck(PrestartedTokenCheck&&) noexcept = default;
PrestartedTokenCheck& PrestartedTokenCheck::operator=(PrestartedTokenCheck&&) noexcept = default;
PrestartedTokenCheck::~PrestartedTokenCheck() = default;

int PrestartedTokenCheck::child_pid() const {
  return state_ && state_->child ? state_->child->pid() : 0;
}

void PrestartedTokenCheck::abandon() { state_.reset(); }

StartedTokenCheck StartedTokenCheck::start(const LocallyCheckedToken& token,
                                           std::string_view root_hex,
                                           const TokenCheckEnvironment& environment,
                                           PrestartedTokenCheck* prestarted) {
  auto state = std::make_unique<State>(token, environment);
  const std::optional<EpochNanos> clock_now = environment.clock.now();
  state->now = environment.as_of_seconds
                   ? std::optional<EpochNanos>(static_cast<EpochNanos>(*environment.as_of_seconds) *
                                               1'000'000'000u)
                   : clock_now;
  if (const TokenStage timely = check_time_not_in_future(token, state->now); !timely) {
    state->stop_early(timely.error());
    if (prestarted != nullptr) prestarted->abandon();
    return StartedTokenCheck(std::move(state));
  }
  if (prestarted != nullptr && prestarted->state_ &&
      prestarted->state_->is_for(state->token, environment)) {
    PrestartedTokenCheck::State& begun = *prestarted->state_;
    state->arguments = std::move(begun.arguments);
    state->scratch = std::move(begun.scratch);
    state->child.emplace(std::move(*begun.child));
    prestarted->abandon();
    return StartedTokenCheck(std::move(state));
  }
  if (prestarted != nullptr) prestarted->abandon();
  prepare_openssl_check(*state, root_hex, clock_now);
  if (!state->early) {
    state->child.emplace(RunningChild::start(
        environment.openssl_program,
        environment.as_of_seconds ? state->as_of(*environment.as_of_seconds) : state->arguments));
  }
  return StartedTokenCheck(std::move(state));
}

StartedTokenCheck::StartedTokenCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
StartedTokenCheck::StartedTokenCheck(StartedTokenCheck&&) noexcept = default;
StartedTokenCheck& StartedTokenCheck::operator=(StartedTokenCheck&&) noexcept = default;
StartedTokenCheck::~StartedTokenCheck() = default;

int StartedTokenCheck::child_pid() const {
  return state_ && state_->child && *state_->child ? (*state_->child)->pid() : 0;
}

std::optional<TsaVerifyResult> StartedTokenCheck::result_if_accepted() const {
  if (!state_ || state_->early) return std::nullopt;
  const LocallyCheckedToken& token = state_->token;
  return with_token(tsa_result(TsaCode::kCryptoVerified,
                               kProviderPrefix + token.provider + " | time: " + token.gen_time),
                    token);
}

TsaVerifyResult StartedTokenCheck::finish() {
  State& state = *state_;
  if (state.early) return std::move(*state.early);
  const LocallyCheckedToken& token = state.token;
  const TokenCheckEnvironment& environment = state.environment;
  Result<ChildOutcome, ChildError> outcome =
      *state.child ? (*state.child)->wait()
                   : Result<ChildOutcome, ChildError>(fail(state.child->error()));
  const std::string verified = kProviderPrefix + token.provider + " | time: " + token.gen_time;
  if (outcome && !outcome->exited_with_zero() && environment.at_signing_time) {
    // Only a chain that has expired since genTime is checked again as of genTime; any other
    // failure (a signer not yet valid, an unknown issuer, a bad signature) stands.
    if (const auto signing_time = signing_time_check(token, environment, state.now)) {
      // openssl stays the judge: the same check as of genTime.
      auto then =
          run_child(environment.openssl_program, state.as_of(signing_time->gen_time_seconds));
      if (then && then->exited_with_zero()) {
        state.scratch.reset();
        return with_token(
            tsa_result(TsaCode::kVerifiedAtSigningTime,
                       verified + " | certificate expired: " + signing_time->earliest_expiry),
            token);
      }
    }
  }
  state.scratch.reset();
  if (!outcome) {
    const ChildError& error = outcome.error();
    return with_token(
        tsa_result(TsaCode::kOpensslUnavailable,
                   error.stage == ChildError::Stage::kStart
                       ? os_error_text(error.error_number)
                       : "reading openssl's output: " + os_error_text(error.error_number)),
        token);
  }
  if (!outcome->exited_with_zero()) {
    return with_token(
        tsa_result(TsaCode::kCryptoInvalid, clean_child_error(outcome->standard_error)), token);
  }
  return with_token(tsa_result(TsaCode::kCryptoVerified, verified), token);
}

TsaVerifyResult check_tsa_token_cryptographically(const LocallyCheckedToken& token,
                                                  std::string_view root_hex,
                                                  const TokenCheckEnvironment& environment) {
  return StartedTokenCheck::start(token, root_hex, environment).finish();
}

TsaVerifyResult verify_tsa_token(const Json& tsa, std::string_view root_hex,
                                 const TokenCheckEnvironment& environment,
                                 ImprintAlgorithm algorithm) {
  const auto local = check_tsa_token_locally(tsa, root_hex, algorithm);
  if (!local) return local.error();
  return check_tsa_token_cryptographically(*local, root_hex, environment);
}

}  // namespace qeb
