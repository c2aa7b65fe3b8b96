/*
 * Adds a renewal link to the time-stamp chain of a pack, and lists the packs whose renewal falls
 * due. Both modes verify a pack with verify_for_renewal, as of one clock reading per run. A
 * renewal then computes a digest over the newest link, gets a token for it, checks that the token
 * is later and replaces the file. The text read at the start is what gets verified, parsed and
 * extended, and the snapshot that came with it guards the replacement.
 */
#include "driver/renew_mode.hpp"

#include <string>

#include "base/base64.hpp"
#include "base/file_io.hpp"
#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "base/utf8.hpp"
#include "batch/proof.hpp"
#include "driver/mode_grammars.hpp"
#include "driver/tsa_choice.hpp"
#include "driver/usage_error.hpp"
#include "driver/verdict_report.hpp"
#include "evidence/renewal_links.hpp"
#include "evidence/validation_material.hpp"
#include "pack/material_refresh.hpp"
#include "pack/pack_document.hpp"
#include "pack/sealing.hpp"
#include "tsa/token_time.hpp"
#include "verify/pack_verification.hpp"

namespace qeb {
namespace {

// The checks of --verify --strict without the content and issuer checks, as of `at_seconds`.
VerificationOutcome verify_for_renewal(const std::string& pack_path, const std::string& text,
                                       const Settings& settings,
                                       const TokenCheckEnvironment& environment) {
  // The caller passes the text it has read, so the verdict is about the same bytes that are
  // renewed afterwards.
  VerifyOptions options;
  options.pack_path = pack_path;
  options.strict = true;
  options.for_renewal = true;
  const VerifyContext checks = token_checking_context(settings, environment);
  return verify_pack(text, options, checks);
}

struct NewestLink {
  MessageImprint digest;  // its renewal digest: what the new link's token stamps
  TokenTime time;         // its genTime
};

// The content digest of the first re-hashed link of a renewal chain, when it has one.
std::optional<std::string> rehashed_content(const Json* renewals) {
  // A pack not renewed yet has no renewals, which is no error here. In a chain of a plain, a
  // re-hashed and a plain link, the middle one's digest is the answer.
  if (renewals == nullptr || !renewals->is_array()) return std::nullopt;
  for (const Json& link : *renewals) {
    const Json* rehash = json_member(link, "rehash");
    const std::string* digest = rehash ? json_text_member(*rehash, "content_sha512") : nullptr;
    if (digest != nullptr) return *digest;
  }
  return std::nullopt;
}

// The newest link of a pack whose chain verified, and the renewal digest over it: SHA-256, or
// SHA-512 when the new link re-hashes (over `rehash`, the content's SHA-512 in hex, and the
// pack's unsigned view) or an earlier one did.
Result<NewestLink> newest_link(const Json& pack, const std::optional<std::string>& rehash) {
  const Json* tsa = json_member(pack, "tsa");
  if (tsa == nullptr) return fail("no time-stamp");
  // Link 0 is the tsa object itself and the entries of renewals follow it. Without renewals the
  // new token stamps link 0; with two entries it stamps the second.
  const Json* newest = tsa;
  const Json* renewals = json_member(*tsa, "renewals");
  if (renewals != nullptr) {
    // An empty array is refused too, since back() needs an element.
    if (!renewals->is_array() || renewals->empty()) return fail("renewals: not an array");
    newest = &renewals->back();
  }
  const auto earlier = rehashed_content(renewals);
  // A chain may be re-hashed again, but only for the same content; otherwise its links would speak
  // of different files.
  if (rehash && earlier && *earlier != *rehash) {
    return fail("the content's SHA-512 is not the one the chain re-hashed earlier");
  }
  const std::string* token_b64 = json_text_member(*newest, "token_b64");
  const auto token = token_b64 ? base64_decode(*token_b64) : std::nullopt;
  if (!token) return fail("the newest link's token does not decode");
  const auto time = read_token_time(*token);
  if (!time) return fail("the newest link's token has no genTime");
  // SHA-512 is kept once a link has re-hashed: a later plain renewal uses it too, though rehashed
  // below then stays empty.
  const ImprintAlgorithm algorithm =
      rehash || earlier ? ImprintAlgorithm::kSha512 : ImprintAlgorithm::kSha256;
  // A re-hashed link covers the content's SHA-512 and the SHA-512 of the pack's unsigned view.
  auto decoded = rehash ? hex_decode(*rehash) : Result<Bytes>(Bytes{});
  const Bytes content = decoded ? std::move(decoded.value()) : Bytes{};
  const Sha512Digest view = rehash ? canonical_sha512(unsigned_view(pack)) : Sha512Digest{};
  RehashedDigests rehashed;
  if (rehash) rehashed = {content, view};
  // The digest takes in the newest link's validation material besides its token, so that material
  // cannot change later without breaking the new link.
  return NewestLink{
      renewal_imprint(*token, json_member(*newest, "validation"), algorithm, rehashed), *time};
}

// --rehash <algorithm> --content <file>: both or neither, and the algorithm sha512. The problem is
// a usage error's.
Result<std::optional<std::string>> rehash_content_path(const ParsedCommandLine& command) {
  // There are three answers: an error, success with an empty optional for a plain renewal, and
  // success with the content's path. This is why the caller unwraps the result twice.
  const std::optional<std::string> algorithm = command.value("--rehash");
  const std::optional<std::string> content = command.value("--content");
  if (!algorithm && !content) return ok(std::optional<std::string>());
  if (!algorithm) return fail(std::string("--content is for --rehash sha512"));
  if (*algorithm != kRehashAlgorithm) {
    return fail("--rehash accepts only sha512, got '" + display_text(*algorithm) + "'");
  }
  if (!content) return fail(std::string("--rehash needs --content <file>"));
  return ok(content);
}

// The SHA-512 (hex) of the content a re-hashed link covers: the file must be the pack's content,
// its SHA-256 the pack's content_hash; a batch pack's content is a tree of member digests, which
// re-hashing its tree file would not protect, so it is refused.
Result<std::string> rehash_digest_of(const Json& pack, const std::string& content_path) {
  if (const Json* claims = json_member(pack, "claims"); claims != nullptr && claims->is_array()) {
    for (const Json& claim : *claims) {
      if (claim.is_string() && claim.get_ref<const std::string&>() == kBatchPackClaim) {
        return fail(
            std::string("a batch pack is not re-hashed: its members are SHA-256 leaves "
                        "that a SHA-512 of the tree file would not protect"));
      }
    }
  }
  // One call gives both digests; with two separate readings the file could change between the
  // SHA-256 that is compared and the SHA-512 that is returned.
  const auto digests = content_digests_of_file(content_path);
  if (!digests)
    return fail("cannot read content " + display_text(content_path) + ": " + digests.error());
  const Json* content_hash = json_member(pack, "content_hash");
  const std::string* stored = content_hash ? json_text_member(*content_hash, "digest") : nullptr;
  // A pack without a stored digest counts as a mismatch. Hex text is compared, so the stored
  // digest must be spelled as hex_encode spells it.
  if (stored == nullptr || hex_encode(digests->sha256) != *stored) {
    return fail(display_text(content_path) +
                " is not the pack's content: its SHA-256 is not the pack's content_hash");
  }
  return ok(hex_encode(digests->sha512));
}

// A link must be later than the one before it (compared with fractions of a second), or the chain
// it would make is broken: a TSA asked within the second of the newest link may date its token
// the same.
Status check_later(const TsaResponse& response, const TokenTime& newest) {
  const auto time = read_token_time(response.token);
  if (!time) return fail(std::string("the new token has no genTime"));
  // Fractions count only when the seconds are equal: after a newest link of 12:00:05.2, a token of
  // 12:00:05.3 passes and another of 12:00:05.2 is refused.
  if (time->gen_time_seconds > newest.gen_time_seconds ||
      (time->gen_time_seconds == newest.gen_time_seconds &&
       time->gen_time_nanos > newest.gen_time_nanos)) {
    return ok_status();
  }
  return fail("the new token's genTime " + time->gen_time + " is not after the newest link's " +
              newest.gen_time + "; renew again later");
}

RenewalLink link_of(const ObtainedTimeStamp& obtained, const Settings& settings,
                    const std::optional<std::string>& rehash) {
  const TsaResponse& response = obtained.response;
  RenewalLink link;
  link.token_b64 = base64_encode(response.token);
  link.request_b64 = base64_encode(response.query);
  link.time = response.gen_time;
  // When the response names no URL, both this and the provider come from the build-time settings,
  // so the two are taken from the same source.
  link.url = response.url.empty() ? settings.tsa_endpoint : response.url;
  link.provider = response.url.empty() ? settings.tsa_provider : response.provider;
  if (obtained.validation) link.validation = validation_material_json(*obtained.validation);
  // Empty for a plain renewal, else the digest that rehashed_content finds on later runs.
  link.rehash_content_sha512 = rehash;
  return link;
}

}  // namespace

// Options, the pack's place, its verification and the content are all checked before a TSA is
// asked, so that no token is fetched for a renewal already known to fail. Each return before the
// replacement leaves the pack as it was.
int run_renew_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const Settings& settings = context.settings;
  const auto tsa = read_tsa_options(command, settings, TsaOptionScope::kExchange);
  if (!tsa) return option_error(io, tsa.error());
  const auto content_path = rehash_content_path(command);
  if (!content_path) return usage_error(io, content_path.error(), renew_grammar());
  const std::string& pack_path = command.positionals().at(0);
  const std::string shown_pack = display_text(pack_path);
  const auto file = read_pack_file_text(pack_path);
  if (!file) return stop_run(io, "cannot read pack " + shown_pack + ": " + file.error());
  // The pack's place is settled before a TSA is asked: no token for a pack that cannot be replaced.
  const auto target = check_output_path(pack_path);
  if (!target) return stop_run(io, "cannot write pack file " + shown_pack + ": " + target.error());
  const auto now = context.clock.now();
  if (!now) return stop_run(io, kClockBeforeEpoch);

  TokenCheckEnvironment environment{trust_roots_for(*tsa, settings), context.clock};
  // The clock counts nanoseconds and the checks take whole seconds: 1,700,000,000,900,000,000
  // becomes 1,700,000,000.
  environment.as_of_seconds = static_cast<long long>(*now / 1'000'000'000U);
  const VerificationOutcome outcome =
      verify_for_renewal(pack_path, file->text, settings, environment);
  if (outcome.failure) {
    return print_failure_report(io, code_text(outcome.failure->code), outcome.failure->reason,
                                outcome.time_stamp, false);
  }
  JsonReadOptions limits;
  limits.max_values = kMaxPackJsonValues;
  auto pack = parse_json(file->text, limits);
  std::optional<std::string> rehash;
  if (pack && *content_path) {
    auto digest = rehash_digest_of(*pack, **content_path);
    if (!digest) return stop_run(io, "pack " + shown_pack + " left unchanged: " + digest.error());
    rehash = std::move(digest.value());
  }
  // A parse error is carried over into newest, so the one test below covers both failures and pack
  // holds a value after it.
  const auto newest = pack ? newest_link(*pack, rehash) : Result<NewestLink>(fail(pack.error()));
  if (!newest) return stop_run(io, "cannot renew pack " + shown_pack + ": " + newest.error());

  const SealEnvironment exchange{settings, context.transport, context.clock, io.err, *tsa};
  const auto obtained = obtain_time_stamp(newest->digest, exchange);
  if (!obtained) {
    // The warning is skipped for a failure already reported and for a clock before the epoch; the
    // stop line gives the text in either case.
    if (!obtained.error().reported && !obtained.error().clock_before_epoch) {
      io.err << "[tsa] WARNING: " << obtained.error().text << "\n";
    }
    return stop_run(io, "pack " + shown_pack + " left unchanged: no time-stamp for its renewal: " +
                            obtained.error().text);
  }
  if (const Status later = check_later(obtained->response, newest->time); !later) {
    return stop_run(io, "pack " + shown_pack + " left unchanged: " + later.error());
  }
  // pack is moved from here and must not be read again; the output below uses newest, outcome and
  // rehash.
  const auto text =
      pack_text_with_renewal(std::move(pack.value()), link_of(*obtained, settings, rehash));
  if (!text) return stop_run(io, "cannot write pack file " + shown_pack + ": " + text.error());
  // Another run may have renewed the pack during the exchange. Writing over it would drop that
  // run's link, so a file that no longer matches the snapshot is not replaced.
  const auto replaced = replace_file_atomically_if_unchanged(pack_path, as_bytes(*text),
                                                             FileAccess::kDefault, file->snapshot);
  if (!replaced) {
    return stop_run(io, "cannot write pack file " + shown_pack + ": " + replaced.error());
  }
  if (*replaced == ReplaceOutcome::kFileChanged) {
    return stop_run(io, "cannot write pack file " + shown_pack +
                            ": it changed while its renewal was time-stamped");
  }
  // The new link's index: 1 after link 0 alone, else one past the newest.
  const std::size_t new_index = outcome.links.empty() ? 1 : outcome.links.size();
  // outcome dates from before the renewal: with links 0 to 2 it holds three, and the new link is
  // number 3.
  io.out << "link:         " << new_index << "\n"
         << "digest:       " << hex_encode(newest->digest.digest) << "\n";
  if (rehash) io.out << "rehash:       sha512 " << *rehash << "\n";
  io.out << "tsa:          " << obtained->response.gen_time << "\n"
         << "PACK UPDATED: " << shown_pack << "\n";
  return kExitOk;
}

// A bad pack does not end the run. One that cannot be read or does not verify gets a diagnostic
// and is listed with the due ones, as nothing shows that its renewal can wait.
int run_renew_due_mode(const ParsedCommandLine& command, ModeContext& context) {
  ModeIo& io = context.io;
  const Settings& settings = context.settings;
  const auto tsa = read_tsa_options(command, settings, TsaOptionScope::kTrustRoots);
  if (!tsa) return option_error(io, tsa.error());
  const std::vector<std::string>& positionals = command.positionals();
  if (positionals.size() < 2) {
    return usage_error(io, renew_due_grammar().missing_positionals, renew_due_grammar());
  }
  const auto days = whole_number(positionals.at(0), {0, 36500});
  if (!days) {
    return option_error(io, "--renew-due wants a whole number of days from 0 to 36500, got '" +
                                display_text(positionals.at(0)) + "'");
  }
  const auto now = context.clock.now();
  if (!now) return stop_run(io, kClockBeforeEpoch);
  const auto now_seconds = static_cast<long long>(*now / 1'000'000'000U);
  // The product needs long long: 36500 days are 3,153,600,000 seconds, more than a signed 32-bit
  // number holds. For 30 days the horizon lies 2,592,000 seconds ahead.
  const long long horizon = now_seconds + static_cast<long long>(*days) * 86'400;
  TokenCheckEnvironment environment{trust_roots_for(*tsa, settings), context.clock};
  environment.as_of_seconds = now_seconds;
  bool any_due = false;
  for (std::size_t i = 1; i < positionals.size(); ++i) {
    const std::string& path = positionals[i];
    // Exactly one of these two is set when they are tested after the branches.
    std::optional<std::string> reason;
    std::optional<long long> renew_before;
    if (const auto file = read_pack_file_text(path); !file) {
      reason = "cannot read pack: " + file.error();
    } else {
      const VerificationOutcome outcome =
          verify_for_renewal(path, file->text, settings, environment);
      if (outcome.failure) {
        reason = std::string(code_text(outcome.failure->code)) + ": " + outcome.failure->reason;
      } else if (outcome.renew_before) {
        renew_before = parse_utc_seconds_text(*outcome.renew_before);
      }
      if (!reason && !renew_before) reason = "no renew_before: the newest link's chain is unknown";
    }
    if (reason) {
      io.err << "qeb_pack_v5: " << display_text(path) << ": " << display_text(*reason) << "\n";
    }
    // reason is tested first because renew_before is empty whenever it is set. A date already past
    // is below the horizon too, so overdue packs are listed even for 0 days.
    if (reason || *renew_before <= horizon) {
      io.out << path << "\n";
      any_due = true;
    }
  }
  // Status 1 also stands for a pack whose state could not be settled; the diagnostics on standard
  // error tell the two apart.
  return any_due ? kExitFailure : kExitOk;
}

}  // namespace qeb
