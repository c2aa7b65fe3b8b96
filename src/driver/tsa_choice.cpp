/*
 * Turns the time-stamping options of a command line into a TsaOptions, starting from the
 * build-time plan and replacing the parts the user chose. The endpoint, trust root and exchange
 * options go through values_of, which prefers the command line to the environment and remembers
 * which name to give in a diagnostic. read_options runs the readers in a fixed order and stops at
 * the first error, so the order decides which of several bad values is reported. Trust root files
 * are decoded at once or handed to a DeferredRootChecks for later.
 */
#include "driver/tsa_choice.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "driver/mode_grammars.hpp"
#include "tsa/trust_certificate.hpp"
#include "tsa/tsa_url.hpp"

namespace qeb {
namespace {

// The limits are written out in these texts, while read_exchange_settings checks against constants
// such as kMaxTsaRetries, so a changed limit must be edited in both places.
constexpr const char* kWantsPem = "a readable file of PEM certificates";
constexpr const char* kWantsRetries = "a whole number from 0 to 10";
constexpr const char* kWantsHedge = "a delay in milliseconds from 1 to 60000";
constexpr const char* kWantsTimeout = "a whole number of seconds from 1 to 600";

// Where a value came from: an option or a variable, named in the diagnostic.
struct Source {
  std::string name;
  // Holds at least one entry whenever values_of returns a Source, so callers may take front()
  // without a check.
  std::vector<std::string> values;
};

// "<name> wants <what>, got '<value>'[: <why>]", the value with its control characters escaped.
std::string wants(const std::string& name, std::string_view what, const std::string& value,
                  const std::string& why = {}) {
  // Only the value is escaped: it is the user's text, and a newline in it would break the one-line
  // diagnostic.
  std::string text =
      name + " wants " + std::string(what) + ", got '" + escape_control_characters(value) + "'";
  if (!why.empty()) text += ": " + why;
  return text;
}

std::string wants_nothing_given(const std::string& name, std::string_view what) {
  return name + " wants " + std::string(what) + ", got nothing";
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Repeated gaps and gaps at either end yield no empty parts: with ':' as the gap, ":a.pem::b.pem"
// gives "a.pem" and "b.pem", and text made only of gaps gives an empty list.
std::vector<std::string> split(const std::string& text, const std::function<bool(char)>& is_gap) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : text) {
    if (is_gap(c)) {
      if (!part.empty()) parts.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it is cleared before the next part is
      // collected.
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(std::move(part));
  return parts;
}

// The values of an option, or else of its variable (split by `is_gap`, or whole when null);
// nothing when neither is given. A repeatable option's every occurrence counts, a single one's
// first. An occurrence without a value after it is an error.
Result<std::optional<Source>, std::string> values_of(const ParsedCommandLine& command,
                                                     std::string_view option, const char* what,
                                                     const std::function<bool(char)>& is_gap) {
  const OptionUse& use = command.use(option);
  const std::string name(option);
  // Once the option is given, the variable is not looked at, not even to add to a repeatable
  // option. Values from the command line are not split, so one --tsa-root names one path even if
  // it contains a colon.
  if (use.given) {
    if (use.missing_value || use.values.empty()) return fail(wants_nothing_given(name, what));
    return ok(std::optional<Source>(Source{name, use.values}));
  }
  if (!use.environment_value) return ok(std::optional<Source>());
  const std::string& value = *use.environment_value;
  const OptionSpec* spec = command.grammar().find(option);
  // The variable's name takes the place of the option's, so that a diagnostic points at the
  // setting the user has to correct.
  Source source{std::string(spec->environment),
                is_gap ? split(value, is_gap) : std::vector<std::string>{value}};
  if (source.values.empty()) return ok(std::optional<Source>());  // only gaps: not set
  return ok(std::optional<Source>(std::move(source)));
}

// The file's certificate is decoded now, or by `deferred` when there is one.
Result<std::filesystem::path> pem_file(const Source& source, const std::string& value,
                                       DeferredRootChecks* deferred) {
  if (value.empty()) return fail(wants(source.name, kWantsPem, value));
  if (deferred != nullptr) {
    // The text is read now, so an unreadable file is still reported in its turn, and first_failure
    // later judges these same bytes even if the file has changed since. The prefix is stored
    // without a reason, which first_failure appends.
    auto text = read_whole_file(value);
    if (!text) return fail(wants(source.name, kWantsPem, value, text.error()));
    deferred->add({wants(source.name, kWantsPem, value), std::move(text.value())});
  } else if (const Status usable = check_trust_root_file(value); !usable) {
    return fail(wants(source.name, kWantsPem, value, usable.error()));
  }
  std::error_code error;
  // Resolved against the directory current at this moment, so a later change of directory does not
  // alter which file is meant. If that fails, the path stays as given.
  std::filesystem::path absolute = std::filesystem::absolute(value, error);
  return ok(error ? std::filesystem::path(value) : std::move(absolute));
}

Status read_trust_roots(const ParsedCommandLine& command, TsaOptions& options,
                        DeferredRootChecks* deferred) {
  const auto roots = values_of(command, kTsaRootOption, kWantsPem, [](char c) { return c == ':'; });
  if (!roots) return fail(roots.error());
  if (!*roots) return ok_status();
  TrustRoots chosen;
  for (const std::string& value : (*roots)->values) {
    auto file = pem_file(**roots, value, deferred);
    if (!file) return fail(file.error());
    chosen.files.push_back(std::move(file.value()));
  }
  options.trust_roots = std::move(chosen);
  return ok_status();
}

Status read_endpoints(const ParsedCommandLine& command, const Settings& settings,
                      TsaOptions& options) {
  const auto urls = values_of(command, kTsaOption, kWantsTsaUrl, is_blank);
  if (!urls) return fail(urls.error());
  if (!*urls) return ok_status();
  options.plan.endpoints.clear();
  for (const std::string& url : (*urls)->values) {
    auto endpoint = tsa_endpoint_for(url, settings);
    if (!endpoint) {
      // A password is not echoed back: the diagnostic may end up in a log.
      if (has_userinfo(url)) return fail((*urls)->name + " wants " + endpoint.error());
      return fail(wants((*urls)->name, endpoint.error(), url));
    }
    options.plan.endpoints.push_back(std::move(endpoint.value()));
  }
  options.plan.labelled = true;
  // Chosen endpoints get their own default retry count. read_exchange_settings runs afterwards, so
  // an explicit --tsa-retries replaces it; in the opposite order this line would overwrite the
  // user's number.
  options.plan.retries = kDefaultRetriesForChosenTsas;
  return ok_status();
}

Status read_exchange_settings(const ParsedCommandLine& command, TsaOptions& options) {
  // The empty braces give a null is_gap, so the variable's text is one path even with a colon in
  // it, unlike the variable for --tsa-root.
  const auto ca_file = values_of(command, kTsaCaFileOption, kWantsPem, {});
  if (!ca_file) return fail(ca_file.error());
  if (*ca_file) {
    auto file = pem_file(**ca_file, (*ca_file)->values.front(), nullptr);
    if (!file) return fail(file.error());
    options.plan.tls_ca_file = file->string();
  }
  const auto retries = values_of(command, kTsaRetriesOption, kWantsRetries, {});
  if (!retries) return fail(retries.error());
  if (*retries) {
    const std::string& text = (*retries)->values.front();
    const auto count = whole_number(text, {0, kMaxTsaRetries});
    if (!count) return fail(wants((*retries)->name, kWantsRetries, text));
    options.plan.retries = static_cast<unsigned>(*count);
  }
  const auto hedge = values_of(command, kTsaHedgeOption, kWantsHedge, {});
  if (!hedge) return fail(hedge.error());
  if (*hedge) {
    const std::string& text = (*hedge)->values.front();
    const auto delay = whole_number(text, {kMinTsaHedgeMs, kMaxTsaHedgeMs});
    if (!delay) return fail(wants((*hedge)->name, kWantsHedge, text));
    options.plan.hedge = std::chrono::milliseconds(*delay);
  }
  const auto timeout = values_of(command, kTsaTimeoutOption, kWantsTimeout, {});
  if (!timeout) return fail(timeout.error());
  if (*timeout) {
    const std::string& text = (*timeout)->values.front();
    const auto seconds = whole_number(text, {kMinTsaTimeoutSeconds, kMaxTsaTimeoutSeconds});
    if (!seconds) return fail(wants((*timeout)->name, kWantsTimeout, text));
    options.plan.attempt_timeout = std::chrono::seconds(*seconds);
  }
  return ok_status();
}

// --ltv, --ltv-required and --tsa-chain, in the modes whose grammar has them.
Status read_ltv_options(const ParsedCommandLine& command, TsaOptions& options) {
  // A grammar without --tsa-chain is taken to lack the two --ltv options as well, so all three
  // settings keep their defaults.
  if (command.grammar().find(kTsaChainOption) == nullptr) return ok_status();
  options.ltv_required = command.has(kLtvRequiredOption);
  options.ltv = options.ltv_required || command.has(kLtvOption);
  const OptionUse& chain = command.use(kTsaChainOption);
  if (!chain.given) return ok_status();
  const std::string name(kTsaChainOption);
  if (chain.missing_value || chain.values.empty())
    return fail(wants_nothing_given(name, kWantsPem));
  const std::string& value = chain.values.front();
  if (value.empty()) return fail(wants(name, kWantsPem, value));
  auto certificates = read_pem_certificates(value);
  if (!certificates) return fail(wants(name, kWantsPem, value, certificates.error()));
  options.chain_certificates = std::move(certificates.value());
  return ok_status();
}

Result<TsaOptions> read_options(const ParsedCommandLine& command, const Settings& settings,
                                TsaOptionScope scope, DeferredRootChecks* deferred) {
  TsaOptions options;
  options.plan = build_time_plan(settings);
  if (scope == TsaOptionScope::kExchange) {
    if (const Status read = read_endpoints(command, settings, options); !read) {
      return fail(read.error());
    }
  }
  // Read in both scopes, but after the endpoints, so a bad URL is reported before a root file is
  // touched.
  if (const Status read = read_trust_roots(command, options, deferred); !read) {
    return fail(read.error());
  }
  if (scope == TsaOptionScope::kExchange) {
    if (const Status read = read_exchange_settings(command, options); !read) {
      return fail(read.error());
    }
    if (const Status read = read_ltv_options(command, options); !read) return fail(read.error());
  }
  return options;
}

}  // namespace

const std::optional<std::string>& DeferredRootChecks::first_failure() {
  for (const Pending& pending : pending_) {
    if (const Status usable = check_trust_root_text(pending.text); !usable) {
      failure_ = pending.diagnostic_prefix + ": " + usable.error();
      break;
    }
  }
  // With the list emptied, a second call has nothing left to decode and failure_ keeps the earlier
  // answer. The returned reference is to that member, so it is valid only as long as this object
  // lives.
  pending_.clear();
  return failure_;
}

Result<TsaOptions> read_tsa_options(const ParsedCommandLine& command, const Settings& settings,
                                    TsaOptionScope scope) {
  return read_options(command, settings, scope, nullptr);
}

Result<TsaOptions> read_tsa_options_deferring_decoding(const ParsedCommandLine& command,
                                                       const Settings& settings,
                                                       TsaOptionScope scope,
                                                       DeferredRootChecks& deferred) {
  auto options = read_options(command, settings, scope, &deferred);
  // The error may come after a root file whose decoding still waits, and that file's failure has
  // to be reported first. Say the first --tsa-root file holds no certificate and the second does
  // not exist: reading stops at the second, but the diagnostic returned names the first, as
  // read_tsa_options would.
  if (!options) {
    if (const auto& failure = deferred.first_failure()) return fail(*failure);
  }
  return options;
}

Result<TsaOptions> sealing_tsa_options(const ParsedCommandLine& command, const Settings& settings,
                                       bool time_stamped) {
  // Without a time stamp the options are not checked at all, so a malformed value among them
  // raises no error here.
  if (!time_stamped) return TsaOptions{build_time_plan(settings), std::nullopt};
  return read_tsa_options(command, settings, TsaOptionScope::kExchange);
}

}  // namespace qeb
