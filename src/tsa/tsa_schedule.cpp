/*
 * Drives one time-stamp exchange over a list of TSAs until a token is accepted, all TSAs have
 * failed, or the time bound is reached. A single loop sends what is due, waits on the transport
 * until the next timer, and feeds a finished exchange through the reply check, which ends in a
 * response, a back-off or giving that TSA up. Per-TSA state and the list of exchanges in flight
 * are shared by these steps. Timers run on the monotonic clock, while nonces and Retry-After dates
 * use the wall clock. The back-off and Retry-After arithmetic stands apart as free functions.
 */
#include "tsa/tsa_schedule.hpp"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tsa/exchange_outcome.hpp"
#include "tsa/tsa_request.hpp"

namespace qeb {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;
using std::chrono::milliseconds;

constexpr std::string_view kQueryType = "application/timestamp-query";

// Uniform in [0, 1), from a generator seeded once per process by the operating system.
double process_jitter() {
  static std::minstd_rand generator(std::random_device{}());
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// Rounding up keeps a wait from ending just before its timer: 1 ns left gives 1 ms, where
// truncation would give 0 and make the loop spin. A timer already past gives 0.
milliseconds rounded_up(std::chrono::steady_clock::duration duration) {
  if (duration.count() <= 0) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(duration);
}

// Whether an outcome may be repeated with hope, and how long its server asked us to wait.
struct RetryAdvice {
  bool transient = false;
  // Empty when the server named no wait or its text could not be read; the back-off alone then
  // sets the delay.
  std::optional<milliseconds> retry_after;
};

RetryAdvice retry_advice(const HttpsOutcome& outcome, const WallClock& clock) {
  RetryAdvice advice;
  advice.transient = exchange_is_transient(outcome);
  if (advice.transient && outcome.kind == HttpsOutcome::Kind::kReply &&
      !outcome.retry_after.empty()) {
    advice.retry_after = parse_retry_after(outcome.retry_after, clock.now());
  }
  return advice;
}

// A TSA goes from kWaiting to kInFlight, and after a failure to kBackingOff or kFailed. A retry
// takes it from kBackingOff to kInFlight again; kFailed is final.
enum class Phase { kWaiting, kInFlight, kBackingOff, kFailed };

struct TsaState {
  Phase phase = Phase::kWaiting;
  // Requests sent so far, the first one included, so after a failure it is also the number of the
  // retry that would come next.
  unsigned attempts = 0;
  // Meaningful only in kBackingOff.
  SteadyTime retry_at{};
  std::string reason;                          // of the latest failure
  MissingTrust missing = MissingTrust::kNone;  // of the latest failure
};

// For the warning about a TSA the user chose: the option that supplies the trust its failure
// lacked, as one clause after the reason; nothing when it lacked none.
std::string_view trust_hint(MissingTrust missing) {
  switch (missing) {
    case MissingTrust::kTokenRoot:
      return " (--tsa-root <pem> gives the root certificate of this TSA's tokens)";
    case MissingTrust::kTlsCa:
      return " (--tsa-ca-file <pem> gives the CA bundle of this TSA's server)";
    case MissingTrust::kNone:
      break;
  }
  return {};
}

struct InFlight {
  std::size_t tsa = 0;
  ExchangeId id = 0;
  // Kept until the reply comes, since check_tsa_reply takes the request together with the outcome.
  SentRequest sent;
};

// One run of the exchange. Every exchange still under way when it ends is abandoned.
class Schedule {
 public:
  // The digest, plan and context are held by reference and must outlive the Schedule.
  Schedule(const MessageImprint& digest, const TsaPlan& plan, const TsaClientContext& context)
      : digest_(digest),
        plan_(plan),
        context_(context),
        steady_(context.steady != nullptr ? *context.steady : system_steady_),
        states_(plan.endpoints.size()) {}
  ~Schedule() {
    // on_finished removes an exchange from the list before handling it, so this reaches only those
    // without a result, such as the slower ones of a hedged run.
    for (const InFlight& exchange : in_flight_) context_.transport.abandon(exchange.id);
  }
  // A copy's steady_ could refer to the system_steady_ of its source, and both destructors would
  // abandon the same exchanges.
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  Result<TsaResponse, TsaError> run();

 private:
  using Stop = std::optional<TsaError>;  // set: the run must stop (the clock reads before 1970)

  Stop launch_next(SteadyTime now);
  Stop send(std::size_t tsa);
  Stop on_finished(FinishedExchange finished);
  Stop attempt_failed(std::size_t tsa, ReplyFailure failure, const RetryAdvice& advice);
  Stop give_up(std::size_t tsa);
  Stop resend_due(SteadyTime now);
  Stop hedge_due(SteadyTime now);
  SteadyTime next_wake() const;
  bool all_failed() const;
  TsaError out_of_time();
  TsaError failure() const;
  std::string for_tsa(std::string_view word, std::size_t tsa) const;

  const MessageImprint& digest_;
  const TsaPlan& plan_;
  const TsaClientContext& context_;
  // Declared before steady_, which may bind to it: members are constructed in the order of their
  // declaration.
  SystemMonotonicClock system_steady_;
  const MonotonicClock& steady_;
  std::vector<TsaState> states_;
  std::vector<InFlight> in_flight_;
  std::size_t next_tsa_ = 0;  // the first TSA not asked yet
  // When a TSA was last asked for the first time. Retries leave it alone, so they do not put off
  // the hedge.
  SteadyTime latest_launch_{};
  SteadyTime deadline_{};
  std::optional<EpochNanos> latest_nonce_time_;
  std::optional<TsaResponse> response_;
};

// " to <url>" and the like with a labelled plan, nothing without.
std::string Schedule::for_tsa(std::string_view word, std::size_t tsa) const {
  std::string text;
  if (!plan_.labelled) return text;
  text.append(" ").append(word).append(" ").append(plan_.endpoints[tsa].url);
  return text;
}

Result<TsaResponse, TsaError> Schedule::run() {
  // all_failed is true for an empty list, so without this check the run would fail with an empty
  // reason.
  if (plan_.endpoints.empty()) return fail(TsaError{false, "no time-stamping authority", false});
  const SteadyTime started = steady_.now();
  deadline_ = started + milliseconds(exchange_bound_ms(plan_, context_.settings.http));
  if (Stop stop = launch_next(started)) return fail(std::move(*stop));
  for (;;) {
    // Looked at before the deadline, so a token accepted just as time runs out still counts.
    if (response_) return std::move(*response_);
    if (all_failed()) return fail(failure());
    const SteadyTime now = steady_.now();
    if (now >= deadline_) return fail(out_of_time());
    if (Stop stop = resend_due(now)) return fail(std::move(*stop));
    if (Stop stop = hedge_due(now)) return fail(std::move(*stop));
    if (response_ || all_failed()) continue;
    // Sleeps until the nearest timer or a finished exchange, also when nothing is in flight and
    // only a back-off is pending. An empty result means going round again to see which timer is
    // due.
    auto finished = context_.transport.wait(rounded_up(next_wake() - now));
    if (!finished) continue;
    if (Stop stop = on_finished(std::move(*finished))) return fail(std::move(*stop));
  }
}

Schedule::Stop Schedule::launch_next(SteadyTime now) {
  // Having no TSA left is not an error here: those still in play may yet answer, and all_failed
  // decides when the run is over.
  if (next_tsa_ >= plan_.endpoints.size()) return std::nullopt;
  latest_launch_ = now;
  return send(next_tsa_++);
}

// A fresh request for `tsa`: a new nonce from the wall clock, later than every nonce before it
// in this exchange even when the clock has not moved.
Schedule::Stop Schedule::send(std::size_t tsa) {
  const auto now = context_.clock.now();
  // No nonce can be made for any TSA without a time, so this stops the whole run instead of
  // counting as a failure of this TSA.
  if (!now) return TsaError{true, std::string(kClockBeforeEpoch), false};
  EpochNanos nonce_time = *now;
  // tsa_nonce gives the same nonce for the same time. With the clock stuck at 1000, the first
  // request uses 1000, the second 1001 and the third 1002.
  if (latest_nonce_time_ && nonce_time <= *latest_nonce_time_) nonce_time = *latest_nonce_time_ + 1;
  latest_nonce_time_ = nonce_time;

  SentRequest sent{digest_, tsa_nonce(nonce_time), {}};
  sent.query = build_timestamp_request(digest_, sent.nonce);
  context_.progress << "[tsa] sending request (" << sent.query.size() << " bytes)"
                    << for_tsa("to", tsa) << "\n"
                    << std::flush;
  TsaState& state = states_[tsa];
  // Leaving kBackingOff here is what stops resend_due from sending the same retry again on the
  // next round.
  state.phase = Phase::kInFlight;
  ++state.attempts;
  const std::string& url = plan_.endpoints[tsa].url;
  std::optional<HttpLimits> limits;
  if (plan_.attempt_timeout) limits = attempt_limits(plan_, context_.settings.http);
  const ExchangeId id = context_.transport.start(
      ExchangeRequest{url, std::string(kQueryType), sent.query, plan_.tls_ca_file, limits});
  // Moved only now, because the size message and the transport request above still read
  // sent.query.
  in_flight_.push_back(InFlight{tsa, id, std::move(sent)});
  return std::nullopt;
}

Schedule::Stop Schedule::on_finished(FinishedExchange finished) {
  const auto found = std::find_if(in_flight_.begin(), in_flight_.end(),
                                  [&](const InFlight& f) { return f.id == finished.id; });
  if (found == in_flight_.end()) return std::nullopt;  // abandoned meanwhile
  // Taken out before the erase, which destroys the element that `found` points to.
  InFlight exchange = std::move(*found);
  in_flight_.erase(found);
  // Must come before check_tsa_reply, which takes the outcome by move.
  const RetryAdvice advice = retry_advice(finished.outcome, context_.clock);
  auto checked = check_tsa_reply(std::move(finished.outcome), std::move(exchange.sent), context_,
                                 for_tsa("from", exchange.tsa));
  if (!checked) return attempt_failed(exchange.tsa, std::move(checked.error()), advice);

  const TsaEndpoint& endpoint = plan_.endpoints[exchange.tsa];
  checked->url = endpoint.url;
  checked->provider = endpoint.provider;
  context_.progress << "[tsa] timestamp: " << checked->gen_time << " OK\n" << std::flush;
  if (context_.accept_token) {
    // A token that the caller refuses counts as a failed attempt, so this TSA may be retried if
    // the outcome was transient, and otherwise the next one gets its turn.
    if (const Status accepted = context_.accept_token(*checked); !accepted) {
      return attempt_failed(exchange.tsa, ReplyFailure(accepted.error()), advice);
    }
  }
  response_ = std::move(checked.value());
  return std::nullopt;
}

// Records why the attempt failed, then either sets a back-off or gives the TSA up. The reason is
// stored first because give_up and the final error text read it.
Schedule::Stop Schedule::attempt_failed(std::size_t tsa, ReplyFailure failure,
                                        const RetryAdvice& advice) {
  TsaState& state = states_[tsa];
  state.reason = std::move(failure.reason);
  state.missing = failure.missing;
  // With 2 retries, failures of attempts 1 and 2 may be repeated, but after attempt 3 the test 3 >
  // 2 holds, so a TSA gets at most 3 requests.
  if (!advice.transient || state.attempts > plan_.retries) return give_up(tsa);
  milliseconds delay =
      backoff_delay(state.attempts, context_.jitter ? context_.jitter() : process_jitter());
  if (advice.retry_after) {
    if (*advice.retry_after > kLongestRetryAfter) return give_up(tsa);
    // The server's wait is a lower limit: a back-off of 200 ms with a Retry-After of 2 s waits
    // 2000 ms, while a Retry-After of 0 leaves the 200 ms.
    delay = std::max(delay, *advice.retry_after);
  }
  const SteadyTime now = steady_.now();
  // run stops at the deadline before it resends, so such a retry would never go out. Giving up now
  // lets the next TSA start at once.
  if (now + delay >= deadline_) return give_up(tsa);
  state.phase = Phase::kBackingOff;
  state.retry_at = now + delay;
  context_.progress << "[tsa] retry " << state.attempts << " of " << plan_.retries
                    << for_tsa("for", tsa) << " in " << delay.count() << " ms: " << state.reason
                    << "\n"
                    << std::flush;
  return std::nullopt;
}

// Fallback: the next TSA is asked as soon as one is given up.
Schedule::Stop Schedule::give_up(std::size_t tsa) {
  states_[tsa].phase = Phase::kFailed;
  if (plan_.labelled) {
    // The hint stays out of the failure's text, which packs record.
    context_.progress << "[tsa] WARNING: " << plan_.endpoints[tsa].url << ": "
                      << states_[tsa].reason << trust_hint(states_[tsa].missing) << "\n"
                      << std::flush;
  }
  // Happens even while other TSAs are in flight, and restarts the hedge timer because launch_next
  // moves latest_launch_.
  return launch_next(steady_.now());
}

Schedule::Stop Schedule::resend_due(SteadyTime now) {
  for (std::size_t tsa = 0; tsa < states_.size(); ++tsa) {
    if (states_[tsa].phase != Phase::kBackingOff || states_[tsa].retry_at > now) continue;
    // Calls send directly, not launch_next, so that a retry neither takes up the next TSA nor
    // moves the hedge timer.
    if (Stop stop = send(tsa)) return stop;
  }
  return std::nullopt;
}

// Hedging: the next TSA is asked as well once the latest has had `hedge` without a token.
Schedule::Stop Schedule::hedge_due(SteadyTime now) {
  // Starts at most one TSA per call, as the launch resets the timer. With a hedge of 2000 ms and
  // no failures, the TSAs are asked at 0, 2000 and 4000 ms.
  if (!plan_.hedge || next_tsa_ >= plan_.endpoints.size() || now < latest_launch_ + *plan_.hedge) {
    return std::nullopt;
  }
  context_.progress << "[tsa] no token within " << plan_.hedge->count() << " ms: also asking "
                    << plan_.endpoints[next_tsa_].url << "\n"
                    << std::flush;
  return launch_next(now);
}

SteadyTime Schedule::next_wake() const {
  // The deadline caps the wait, so run wakes in time to stop even when no retry or hedge is
  // pending.
  SteadyTime wake = deadline_;
  for (const TsaState& state : states_) {
    if (state.phase == Phase::kBackingOff) wake = std::min(wake, state.retry_at);
  }
  if (plan_.hedge && next_tsa_ < plan_.endpoints.size()) {
    wake = std::min(wake, latest_launch_ + *plan_.hedge);
  }
  return wake;
}

bool Schedule::all_failed() const {
  // A TSA still in kWaiting counts as not failed, so the run goes on while one is left to ask.
  return std::all_of(states_.begin(), states_.end(),
                     [](const TsaState& state) { return state.phase == Phase::kFailed; });
}

// The time bound is reached: every TSA still in play is given up.
TsaError Schedule::out_of_time() {
  const std::string bound = "the time bound of the whole exchange (" +
                            std::to_string(exchange_bound_ms(plan_, context_.settings.http)) +
                            " ms)";
  for (std::size_t tsa = 0; tsa < states_.size(); ++tsa) {
    TsaState& state = states_[tsa];
    if (state.phase == Phase::kFailed) continue;
    // A trust problem of an earlier attempt is not why the TSA is given up now, so its hint must
    // not appear in the warning. A TSA in back-off keeps the reason of its last failure.
    state.missing = MissingTrust::kNone;
    if (state.phase == Phase::kWaiting) {
      state.reason = "not asked within " + bound;
    } else if (state.phase == Phase::kInFlight) {
      state.reason = "HTTP: no reply within " + bound;
    }
    next_tsa_ = states_.size();  // nothing more is launched
    (void)give_up(tsa);
  }
  return failure();
}

// Joins the reasons in plan order, as "<url>: <reason>; <url>: <reason>" with a labelled plan.
TsaError Schedule::failure() const {
  std::string text;
  for (std::size_t tsa = 0; tsa < states_.size(); ++tsa) {
    if (!text.empty()) text += "; ";
    if (plan_.labelled) text += plan_.endpoints[tsa].url + ": ";
    text += states_[tsa].reason;
  }
  return TsaError{false, std::move(text), plan_.labelled};
}

// Day of the month, month and year of an HTTP-date (RFC 9110 section 5.6.7), split into fields
// at white space, commas and hyphens.
std::vector<std::string> date_fields(std::string_view text) {
  std::vector<std::string> fields;
  std::string field;
  for (const char c : text) {
    if (c == ' ' || c == ',' || c == '-' || c == '\t') {
      // Runs of separators make no empty fields, so the two blanks in "Nov  6" split like one and
      // "06-Nov-94" gives three fields.
      if (!field.empty()) fields.push_back(std::move(field));
      // Needed after the move, which leaves the string in an unspecified state.
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  if (!field.empty()) fields.push_back(std::move(field));
  return fields;
}

// Takes digits only, so a sign or a blank gives nothing. Callers allow at most 4 digits, which
// keeps the value far from overflow.
std::optional<int> small_number(const std::string& digits, std::size_t min_length,
                                std::size_t max_length) {
  if (digits.size() < min_length || digits.size() > max_length) return std::nullopt;
  int value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Counts from 0 as tm_mon does, so "Nov" gives 10. Case matters: "nov" gives nothing.
std::optional<int> month_number(const std::string& name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (name == kMonths[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

// Seconds since 1970 of an HTTP-date in any of its three forms.
std::optional<long long> http_date_seconds(std::string_view text) {
  const std::vector<std::string> fields = date_fields(text);
  std::optional<int> day, month, year, hour, minute, second;
  std::string clock;
  // Splitting at hyphens gives both forms the same six fields. The weekday in field 0 is not
  // checked.
  if (fields.size() == 6 && fields[5] == "GMT") {
    // IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT" or RFC 850 "Sunday, 06-Nov-94 08:49:37 GMT"
    day = small_number(fields[1], 1, 2);
    month = month_number(fields[2]);
    year = small_number(fields[3], 2, 4);
    // A two-digit year that would lie more than 50 years ahead is in the past century.
    if (year && fields[3].size() == 2) *year += *year < 70 ? 2000 : 1900;
    clock = fields[4];
  } else if (fields.size() == 5) {
    // asctime "Sun Nov  6 08:49:37 1994"
    month = month_number(fields[1]);
    day = small_number(fields[2], 1, 2);
    clock = fields[3];
    year = small_number(fields[4], 4, 4);
  }
  // The clock must be exactly HH:MM:SS. "8:49:37" has 7 characters, so the hour stays empty and
  // the date is refused below.
  if (clock.size() == 8 && clock[2] == ':' && clock[5] == ':') {
    hour = small_number(clock.substr(0, 2), 2, 2);
    minute = small_number(clock.substr(3, 2), 2, 2);
    second = small_number(clock.substr(6, 2), 2, 2);
  }
  // A second of 60 is let through for leap seconds; timegm carries it over, so 08:49:60 counts as
  // 08:50:00.
  if (!day || !month || !year || !hour || !minute || !second || *day < 1 || *day > 31 ||
      *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  tm calendar{};
  calendar.tm_year = *year - 1900;
  calendar.tm_mon = *month;
  calendar.tm_mday = *day;
  calendar.tm_hour = *hour;
  calendar.tm_min = *minute;
  calendar.tm_sec = *second;
  // timegm reads the fields as UTC, where mktime would apply the local time zone. 6 Nov 1994
  // 08:49:37 gives 784111777.
  return static_cast<long long>(timegm(&calendar));
}

}  // namespace

milliseconds backoff_delay(unsigned retry, double jitter) {
  milliseconds full = kLongestBackoff;
  // The range check keeps the shift small: retry 5 already gives 250 * 16 = 4000 ms, and any
  // number outside 1 to 5 takes that longest value.
  if (retry >= 1 && retry <= 5)
    full = std::min(kLongestBackoff, kFirstBackoff * (1 << (retry - 1)));
  const double unit = std::clamp(jitter, 0.0, 1.0);
  const auto half = static_cast<double>(full.count()) / 2.0;
  // Retry 3 has a full delay of 1000 ms, so a jitter of 0.5 gives 500 + 500 * 0.5 = 750 ms.
  return milliseconds(static_cast<long long>(std::floor(half + half * unit)));
}

std::optional<milliseconds> parse_retry_after(std::string_view value,
                                              std::optional<EpochNanos> now) {
  // The test for empty text is needed because all_of is true for it and std::stoll would throw.
  if (!value.empty() &&
      std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // delay-seconds; anything beyond a day is as good as forever here
    if (value.size() > 6) return milliseconds(86'400'000);
    // At most six digits reach this line, so neither the parse nor the product can overflow:
    // 999999 s is 999,999,000 ms.
    return milliseconds(std::stoll(std::string(value)) * 1000);
  }
  const auto date = http_date_seconds(value);
  if (!date || !now) return std::nullopt;
  const auto now_ms = static_cast<long long>(*now / 1'000'000u);
  // A date at second 10 read at 9250 ms gives 10000 - 9250 = 750 ms.
  return milliseconds(std::max(0LL, *date * 1000 - now_ms));
}

Result<TsaResponse, TsaError> run_tsa_schedule(const MessageImprint& digest, const TsaPlan& plan,
                                               const TsaClientContext& context) {
  // Serves a single run, since its states and counters are not reset. Its destructor abandons what
  // is still in flight once the result is ready.
  Schedule schedule(digest, plan, context);
  return schedule.run();
}

}  // namespace qeb
