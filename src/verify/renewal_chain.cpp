#include "verify/renewal_chain.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/hex.hpp"
#include "base/json_text.hpp"
#include "evidence/renewal_links.hpp"
#include "evidence/validation_material.hpp"
#include "tsa/signer_chain.hpp"
#include "tsa/token_time.hpp"
#include "verify/time_stamp_revocation.hpp"

namespace qeb {
namespace {

std::string link_prefix(std::size_t index) { return "link " + std::to_string(index) + ": "; }

// A genTime as an instant of whole seconds: one with a fraction counts as the next second, so
// that a certificate whose notAfter is that second has expired by then.
long long whole_seconds_after(const TokenTime& time) {
  return time.gen_time_seconds + (time.gen_time_nanos > 0 ? 1 : 0);
}

bool is_later(const TokenTime& later, const TokenTime& earlier) {
  return later.gen_time_seconds > earlier.gen_time_seconds ||
         (later.gen_time_seconds == earlier.gen_time_seconds &&
          later.gen_time_nanos > earlier.gen_time_nanos);
}

// The links of a renewed pack after their local checks: the member each is read from, the imprint
// it must carry and its algorithm, its decoded token and its genTime; and the first re-hashed
// link with the content digest it covers, when there is one.
struct CheckedLinks {
  std::vector<Json> members;
  std::vector<std::string> imprints;
  std::vector<ImprintAlgorithm> algorithms;
  std::vector<LocallyCheckedToken> tokens;
  std::vector<TokenTime> times;
  std::optional<std::size_t> rehashed_at;
  std::string content_sha512;  // hex, of the re-hashed links
};

// What a failure of the chain says of the pack's token: link 0's details and provider label, as
// every result of the token step carries them.
struct FirstToken {
  std::optional<TokenDetails> token;
  std::optional<std::string> provider;
};

TimeStampCheck broken(std::size_t index, const std::string& what, const FirstToken& first,
                      std::vector<LinkRecord> links) {
  TsaVerifyResult result = tsa_result(TsaCode::kRenewalBroken, link_prefix(index) + what);
  result.token = first.token;
  result.provider = first.provider;
  TimeStampCheck check(std::move(result));
  check.links = std::move(links);
  return check;
}

LinkRecord failed_record(std::size_t index, const TsaVerifyResult& result,
                         std::optional<std::string> gen_time, const Json& member) {
  LinkRecord record;
  record.index = index;
  record.gen_time = std::move(gen_time);
  record.status = result.status;
  record.code = result.code;
  record.has_material = json_member(member, "validation") != nullptr;
  return record;
}

// What a link's local check failed on, in the words of the chain.
std::string local_failure_text(std::size_t index, const TsaVerifyResult& error,
                               const CheckedLinks& links) {
  const bool sha512 = links.rehashed_at.has_value();
  if (sha512 && (error.code == TsaCode::kImprintMissing ||
                 (error.code == TsaCode::kRequestDecodeError &&
                  error.detail == std::string("request ") + kImprintNotSha512))) {
    return "imprint is not SHA-512, as every link from link " + std::to_string(*links.rehashed_at) +
           " on must be (a chain never goes back to SHA-256)";
  }
  if (index == 0 || error.code != TsaCode::kImprintMismatch) return render(error);
  if (sha512) {
    return "imprint is not the SHA-512 renewal digest of link " + std::to_string(index - 1);
  }
  return "imprint is not the renewal digest of link " + std::to_string(index - 1);
}

// Where link `index` (>= 1) re-hashes: the algorithm from here on and the content digest its
// imprint covers. A second re-hashed link must cover the same content as the first.
Result<Bytes, std::string> take_rehash(std::size_t index, const RenewalLink& renewal,
                                       const std::optional<Sha512Digest>& view_sha512,
                                       CheckedLinks& links) {
  if (!renewal.rehash_content_sha512) return ok(Bytes{});
  if (!view_sha512) return fail(std::string("the pack's unsigned view is not at hand for rehash"));
  if (links.rehashed_at && *renewal.rehash_content_sha512 != links.content_sha512) {
    return fail("rehash.content_sha512 is not link " + std::to_string(*links.rehashed_at) +
                "'s: both must be of the pack's content");
  }
  if (!links.rehashed_at) {
    links.rehashed_at = index;
    links.content_sha512 = *renewal.rehash_content_sha512;
  }
  auto digest = hex_decode(*renewal.rehash_content_sha512);
  return ok(digest ? std::move(digest.value()) : Bytes{});
}

// The local checks of every link and the order of their genTimes; a failure is the final result.
Result<CheckedLinks, TimeStampCheck> check_links_locally(const Json& tsa,
                                                         const std::vector<RenewalLink>& renewals,
                                                         std::string_view root_hex,
                                                         const std::optional<Sha512Digest>& view,
                                                         FirstToken& first) {
  CheckedLinks links;
  links.members.push_back(tsa);
  for (const RenewalLink& renewal : renewals) {
    links.members.push_back(renewal_link_as_tsa_member(renewal));
  }
  std::string imprint(root_hex);
  ImprintAlgorithm algorithm = ImprintAlgorithm::kSha256;
  for (std::size_t i = 0; i < links.members.size(); ++i) {
    const Json& member = links.members[i];
    if (i > 0) {
      const auto content = take_rehash(i, renewals[i - 1], view, links);
      if (!content) return fail(broken(i, content.error(), first, {}));
      if (links.rehashed_at) algorithm = ImprintAlgorithm::kSha512;
      RehashedDigests rehashed;
      if (!content->empty()) rehashed = {*content, *view};
      imprint = hex_encode(renewal_imprint(links.tokens.back().token,
                                           json_member(links.members[i - 1], "validation"),
                                           algorithm, rehashed)
                               .digest);
    }
    auto local = check_tsa_token_locally(member, imprint, algorithm);
    if (i == 0) {
      first = local ? FirstToken{local->details, local->provider}
                    : FirstToken{local.error().token, local.error().provider};
    }
    if (!local) {
      const TsaVerifyResult& error = local.error();
      std::optional<std::string> gen_time;
      if (error.token) gen_time = error.token->gen_time;
      return fail(broken(i, local_failure_text(i, error, links), first,
                         {failed_record(i, error, gen_time, member)}));
    }
    const auto time = read_token_time(local->token);
    if (!time) return fail(broken(i, "cannot read genTime", first, {}));
    if (i > 0 && !is_later(*time, links.times.back())) {
      TsaVerifyResult out_of_order = tsa_result(TsaCode::kRenewalBroken);
      return fail(broken(i,
                         "genTime " + time->gen_time + " is not after link " +
                             std::to_string(i - 1) + "'s " + links.times.back().gen_time,
                         first, {failed_record(i, out_of_order, time->gen_time, member)}));
    }
    links.imprints.push_back(imprint);
    links.algorithms.push_back(algorithm);
    links.tokens.push_back(std::move(local.value()));
    links.times.push_back(*time);
  }
  return links;
}

// The content binding of a re-hashed chain: with the content's SHA-512 at hand it must be the one
// the re-hashed links cover; without it the binding stays unchecked and the report says so.
Result<RehashRecord, TimeStampCheck> check_rehashed_content(const CheckedLinks& links,
                                                            const ContentSha512& content,
                                                            const FirstToken& first) {
  RehashRecord record;
  record.link = *links.rehashed_at;
  if (!content) return record;
  const std::vector<LinkRecord> failed = {
      failed_record(record.link, tsa_result(TsaCode::kRenewalBroken),
                    links.times[record.link].gen_time, links.members[record.link])};
  const auto digest = content();
  if (!digest) {
    return fail(broken(record.link, "cannot read the content for its SHA-512: " + digest.error(),
                       first, failed));
  }
  if (hex_encode(*digest) != links.content_sha512) {
    return fail(broken(record.link,
                       "the content's SHA-512 is not rehash.content_sha512: another content", first,
                       failed));
  }
  record.content_checked = true;
  return record;
}

// The evaluation instant of the newest link: --at, else the clock's reading.
long long newest_evaluation_seconds(const TokenCheckEnvironment& environment) {
  return revocation_times(environment).evaluation_seconds;
}

// Each link's cryptographic check and material, link i as of link i+1's genTime; the first that
// does not verify decides.
TimeStampCheck judge_links(const CheckedLinks& links, const TokenCheckEnvironment& environment,
                           const FirstToken& first) {
  const std::size_t newest = links.members.size() - 1;
  std::vector<LinkRecord> records;
  std::optional<TimeStampCheck> first_check;
  std::optional<TimeStampCheck> newest_check;
  for (std::size_t i = 0; i <= newest; ++i) {
    TokenCheckEnvironment at = environment;
    long long judged_at = newest_evaluation_seconds(environment);
    if (i < newest) {
      judged_at = whole_seconds_after(links.times[i + 1]);
      at.as_of_seconds = judged_at;
      at.at_signing_time = false;
    }
    TimeStampCheck check =
        verify_time_stamp(links.members[i], links.imprints[i], at, links.algorithms[i]);
    LinkRecord record = failed_record(i, check.result, links.times[i].gen_time, links.members[i]);
    record.judged_at = utc_seconds_text(static_cast<EpochNanos>(judged_at) * 1'000'000'000U);
    records.push_back(record);
    if (check.result.status == TsaVerifyStatus::kInvalid) {
      TimeStampCheck failed = broken(i, render(check.result), first, std::move(records));
      failed.revocation = std::move(check.revocation);
      return failed;
    }
    if (check.result.status != TsaVerifyStatus::kVerified) {
      check.result.detail = check.result.detail.empty() ? "link " + std::to_string(i)
                                                        : link_prefix(i) + check.result.detail;
      check.result.token = first.token;
      check.result.provider = first.provider;
      check.links = std::move(records);
      return check;
    }
    if (i == newest) {
      newest_check = std::move(check);
    } else if (i == 0) {
      first_check = std::move(check);
    }
  }
  // Every link holds: the pack's time is link 0's, proven by the chain; the code is the newest
  // link's (TSA_VERIFIED_AT_SIGNING_TIME when only its own genTime still holds its chain).
  TimeStampCheck verified = std::move(*first_check);
  verified.result.code = newest_check->result.code;
  verified.revocation = std::move(newest_check->revocation);
  verified.links = std::move(records);
  return verified;
}

// verify_time_stamp and the renew_before of verify_time_stamp_chain, in two halves.
class StartedTimeStamp final : public PendingTimeStamp {
 public:
  StartedTimeStamp(const Json& tsa, std::string_view root_hex,
                   const TokenCheckEnvironment& environment, PrestartedTokenCheck* prestarted)
      : tsa_(tsa), environment_(environment), local_(check_tsa_token_locally(tsa, root_hex)) {
    if (!local_) return;
    // The material's certificates may complete the chain (an intermediate the token does not
    // carry); they are never trusted by themselves.
    TokenCheckEnvironment with_material = environment;
    if (const auto* validation = json_member(tsa, "validation")) {
      if (auto material = read_validation_material(*validation)) {
        with_material.untrusted_certificates = std::move(material->certificates);
      }
    }
    crypto_.emplace(StartedTokenCheck::start(*local_, root_hex, with_material, prestarted));
  }

  TimeStampCheck finish() override {
    if (!local_) return local_.error();
    // While openssl runs: the judgement of the material and the renewal date the token gets if
    // openssl accepts it, both made in process and kept only when it does.
    const std::optional<TsaVerifyResult> assumed = crypto_->result_if_accepted();
    std::optional<TimeStampCheck> judged;
    if (assumed) judged = judge(*assumed);
    TsaVerifyResult checked = crypto_->finish();
    crypto_.reset();
    if (checked.status != TsaVerifyStatus::kVerified) return checked;
    if (judged && checked.code == assumed->code && checked.detail == assumed->detail) {
      return std::move(*judged);
    }
    return judge(checked);
  }

  int child_pid() const override { return crypto_ ? crypto_->child_pid() : 0; }

 private:
  // verify_time_stamp after a VERIFIED cryptographic check, with verify_time_stamp_chain's
  // renew_before.
  TimeStampCheck judge(const TsaVerifyResult& checked) const {
    TimeStampCheck check = judge_time_stamp_material(
        tsa_, local_->token, checked, environment_.trust_roots, revocation_times(environment_));
    if (check.result.status == TsaVerifyStatus::kVerified) {
      check.renew_before = renew_before_of(local_->token, check, environment_,
                                           newest_evaluation_seconds(environment_));
    }
    return check;
  }

  Json tsa_;
  const TokenCheckEnvironment& environment_;
  Result<LocallyCheckedToken, TsaVerifyResult> local_;
  std::optional<StartedTokenCheck> crypto_;
};

}  // namespace

std::unique_ptr<PendingTimeStamp> start_time_stamp_check(const Json& tsa, std::string_view root_hex,
                                                         const TokenCheckEnvironment& environment,
                                                         PrestartedTokenCheck* prestarted) {
  if (json_member(tsa, "renewals") != nullptr) return nullptr;
  return std::make_unique<StartedTimeStamp>(tsa, root_hex, environment, prestarted);
}

std::optional<std::string> renew_before_of(ByteView token, const TimeStampCheck& check,
                                           const TokenCheckEnvironment& environment,
                                           long long at_seconds) {
  if (check.result.status != TsaVerifyStatus::kVerified) return std::nullopt;
  if (check.revocation && check.revocation->verdict == RevocationStatus::kGood) {
    return check.revocation->valid_until;
  }
  auto chain = check_signer_chain(token, environment.trust_roots, at_seconds,
                                  environment.untrusted_certificates);
  if (chain && !chain->holds()) {
    if (const auto time = read_token_time(token)) {
      chain = check_signer_chain(token, environment.trust_roots, time->gen_time_seconds,
                                 environment.untrusted_certificates);
    }
  }
  if (!chain || !chain->holds()) return std::nullopt;
  return chain->earliest_expiry;
}

bool has_rehashed_link(const Json& tsa) {
  const Json* renewals = json_member(tsa, "renewals");
  if (renewals == nullptr || !renewals->is_array()) return false;
  return std::any_of(renewals->begin(), renewals->end(),
                     [](const Json& link) { return json_member(link, "rehash") != nullptr; });
}

TimeStampCheck verify_time_stamp_chain(const Json& tsa, std::string_view root_hex,
                                       const TokenCheckEnvironment& environment,
                                       const RehashInputs& rehash_inputs) {
  const Json* renewals_value = json_member(tsa, "renewals");
  if (renewals_value == nullptr) {
    TimeStampCheck check = verify_time_stamp(tsa, root_hex, environment);
    if (check.result.status == TsaVerifyStatus::kVerified) {
      if (const auto local = check_tsa_token_locally(tsa, root_hex)) {
        check.renew_before = renew_before_of(local->token, check, environment,
                                             newest_evaluation_seconds(environment));
      }
    }
    return check;
  }
  FirstToken first;
  const auto renewals = read_renewals(*renewals_value);
  if (!renewals) {
    if (const auto local = check_tsa_token_locally(tsa, root_hex)) {
      first = FirstToken{local->details, local->provider};
    }
    TsaVerifyResult result = tsa_result(TsaCode::kRenewalBroken, renewals.error());
    result.token = first.token;
    result.provider = first.provider;
    return result;
  }
  auto links = check_links_locally(tsa, *renewals, root_hex, rehash_inputs.view_sha512, first);
  if (!links) return std::move(links.error());
  std::optional<RehashRecord> rehash;
  if (links->rehashed_at) {
    auto record = check_rehashed_content(*links, rehash_inputs.content_sha512, first);
    if (!record) return std::move(record.error());
    rehash = *record;
  }
  TimeStampCheck check = judge_links(*links, environment, first);
  check.rehash = rehash;
  if (check.result.status == TsaVerifyStatus::kVerified) {
    check.renew_before = renew_before_of(links->tokens.back().token, check, environment,
                                         newest_evaluation_seconds(environment));
  }
  return check;
}

}  // namespace qeb
