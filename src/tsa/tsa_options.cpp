/*
 * Turns command-line options and environment variables into a time-stamping plan and a set of
 * trust roots. Each setting goes through values_of, which prefers the option to the variable and
 * keeps the name of the one used, so that a diagnostic can point at it. The readers then check the
 * values and write them over the defaults of the build-time plan. Their order matters: choosing
 * endpoints also sets a retry default, which an explicit retry count must be able to replace
 * afterwards. The first bad value ends the reading with a one-line error.
 */
#include "tsa/tsa_options.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"
#include "tsa/tsa_url.hpp"

namespace qeb {
namespace {

constexpr const char* kTsaOption = "--tsa";
constexpr const char* kCaFileOption = "--tsa-ca-file";
constexpr const char* kRootOption = "--tsa-root";
constexpr const char* kRetriesOption = "--tsa-retries";
constexpr const char* kHedgeOption = "--tsa-hedge";

constexpr const char* kTsaVariable = "QEB_PACK_TSA";
constexpr const char* kCaFileVariable = "QEB_PACK_TSA_CA_FILE";
constexpr const char* kRootVariable = "QEB_PACK_TSA_ROOT";
constexpr const char* kRetriesVariable = "QEB_PACK_TSA_RETRIES";
constexpr const char* kHedgeVariable = "QEB_PACK_TSA_HEDGE_MS";

constexpr const char* kWantsPem = "a readable file of PEM certificates";
// This text and the next spell out bounds that the code takes from kMaxTsaRetries, kMinTsaHedgeMs
// and kMaxTsaHedgeMs; they have to change together with those constants.
constexpr const char* kWantsRetries = "a whole number from 0 to 10";
constexpr const char* kWantsHedge = "a delay in milliseconds from 1 to 60000";

// Where a value came from: an option or a variable, named in the diagnostic.
struct Source {
  std::string name;
  // For a setting that takes a single value, values_of returns exactly one element here, which is
  // why the callers can use front().
  std::vector<std::string> values;
};

// "<name> wants <what>, got '<value>'[: <why>]", the value with its control characters escaped.
std::string wants(const std::string& name, std::string_view what, const std::string& value,
                  const std::string& why = {}) {
  std::string text =
      name + " wants " + std::string(what) + ", got '" + escape_control_characters(value) + "'";
  if (!why.empty()) text += ": " + why;
  return text;
}

std::string wants_nothing_given(const std::string& name, std::string_view what) {
  return name + " wants " + std::string(what) + ", got nothing";
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of separators, and separators at either end, give no empty parts: with ':' as the gap,
// "a::b:" yields "a" and "b".
std::vector<std::string> split(const std::string& text, const std::function<bool(char)>& is_gap) {
  std::vector<std::string> parts;
  std::string part;
  for (const char c : text) {
    if (is_gap(c)) {
      if (!part.empty()) parts.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it is emptied before the next part is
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
Result<std::optional<Source>, std::string> values_of(const Arguments& arguments, const char* option,
                                                     bool repeatable,
                                                     const EnvironmentLookup& environment,
                                                     const char* variable, const char* what,
                                                     const std::function<bool(char)>& is_gap) {
  // The search starts at index 1, so the first element is never taken for an option. Once the
  // option is found the variable is not consulted at all; the two are never merged.
  std::size_t first = 1;
  while (first < arguments.size() && arguments[first] != option) ++first;
  if (first < arguments.size()) {
    const bool last_without_value = arguments.back() == option;
    // For a repeatable option, "--tsa A --tsa" is refused because of its trailing occurrence. For
    // a single one only the first occurrence matters, so "--tsa-retries 3 --tsa-retries" gives 3.
    if (first + 1 == arguments.size() || (repeatable && last_without_value)) {
      return fail(wants_nothing_given(option, what));
    }
    Source source{option, {}};
    if (repeatable) {
      source.values = option_values(arguments, option);
    } else {
      // Taken as it stands, even when empty. An empty option value therefore reaches the value
      // checks and fails there, while an empty variable counts as not set.
      source.values.push_back(arguments[first + 1]);
    }
    return ok(std::optional<Source>(std::move(source)));
  }
  const auto value = environment(variable);
  if (!value) return ok(std::optional<Source>());
  // Splitting applies to variables only. One that holds nothing but separators, such as ":" for
  // the roots, ends up without values and is treated as not set.
  Source source{variable, is_gap ? split(*value, is_gap) : std::vector<std::string>{}};
  if (!is_gap && !value->empty()) source.values.push_back(*value);
  if (source.values.empty()) return ok(std::optional<Source>());  // empty: not set
  return ok(std::optional<Source>(std::move(source)));
}

// A whole number in [min, max], digits only.
std::optional<long> number_in(const std::string& text, long min, long max) {
  // Nine digits are at most 999999999, which fits even a 32-bit long, so std::stol cannot throw.
  // Leading zeros pass within that length: "007" is 7. A sign or a space is refused.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const long value = std::stol(text);
  if (value < min || value > max) return std::nullopt;
  return value;
}

Result<std::filesystem::path> pem_file(const Source& source, const std::string& value) {
  if (value.empty()) return fail(wants(source.name, kWantsPem, value));
  if (const Status usable = check_trust_root_file(value); !usable) {
    return fail(wants(source.name, kWantsPem, value, usable.error()));
  }
  // The error_code overload reports failure without throwing; the path is then kept as given,
  // since it has already passed the check. An absolute path goes on naming the same file if the
  // working directory changes later.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(value, error);
  return ok(error ? std::filesystem::path(value) : std::move(absolute));
}

Status read_trust_roots(const Arguments& arguments, const EnvironmentLookup& environment,
                        TsaOptions& options) {
  // QEB_PACK_TSA_ROOT set to "/a.pem:/b.pem" names two files, but the same text after --tsa-root
  // is one path; several files there need the option repeated.
  const auto roots = values_of(arguments, kRootOption, true, environment, kRootVariable, kWantsPem,
                               [](char c) { return c == ':'; });
  if (!roots) return fail(roots.error());
  if (!*roots) return ok_status();
  TrustRoots chosen;
  for (const std::string& value : (*roots)->values) {
    auto file = pem_file(**roots, value);
    if (!file) return fail(file.error());
    chosen.files.push_back(std::move(file.value()));
  }
  // Assigned only after every file has passed, so the optional is either unset, meaning the
  // default root applies, or holds the complete list that replaces it.
  options.trust_roots = std::move(chosen);
  return ok_status();
}

Status read_endpoints(const Arguments& arguments, const Settings& settings,
                      const EnvironmentLookup& environment, TsaOptions& options) {
  const auto urls =
      values_of(arguments, kTsaOption, true, environment, kTsaVariable, kWantsTsaUrl, is_blank);
  if (!urls) return fail(urls.error());
  if (!*urls) return ok_status();
  // The named TSAs replace the build-time endpoint; they are not added to it. An error further
  // down leaves the list incomplete, which does no harm because read_tsa_options then discards the
  // options.
  options.plan.endpoints.clear();
  for (const std::string& url : (*urls)->values) {
    auto endpoint = tsa_endpoint_for(url, settings);
    if (!endpoint) {
      // A password is not echoed back: the diagnostic may end up in a log.
      if (has_userinfo(url)) return fail((*urls)->name + " wants " + endpoint.error());
      // The endpoint's error text serves as the "wants" phrase here, so it has to read on after
      // that word.
      return fail(wants((*urls)->name, endpoint.error(), url));
    }
    options.plan.endpoints.push_back(std::move(endpoint.value()));
  }
  options.plan.labelled = true;
  // Only a default for TSAs named by the user; read_exchange_settings runs later and overwrites it
  // when a count is given.
  options.plan.retries = kDefaultRetriesForChosenTsas;
  return ok_status();
}

Status read_exchange_settings(const Arguments& arguments, const EnvironmentLookup& environment,
                              TsaOptions& options) {
  const auto ca_file =
      values_of(arguments, kCaFileOption, false, environment, kCaFileVariable, kWantsPem, {});
  if (!ca_file) return fail(ca_file.error());
  if (*ca_file) {
    auto file = pem_file(**ca_file, (*ca_file)->values.front());
    if (!file) return fail(file.error());
    options.plan.tls_ca_file = file->string();
  }
  const auto retries =
      values_of(arguments, kRetriesOption, false, environment, kRetriesVariable, kWantsRetries, {});
  if (!retries) return fail(retries.error());
  if (*retries) {
    const std::string& text = (*retries)->values.front();
    const auto count = number_in(text, 0, kMaxTsaRetries);
    if (!count) return fail(wants((*retries)->name, kWantsRetries, text));
    // number_in has already refused anything below 0, so the conversion to unsigned keeps the
    // value.
    options.plan.retries = static_cast<unsigned>(*count);
  }
  const auto hedge =
      values_of(arguments, kHedgeOption, false, environment, kHedgeVariable, kWantsHedge, {});
  if (!hedge) return fail(hedge.error());
  if (*hedge) {
    const std::string& text = (*hedge)->values.front();
    const auto delay = number_in(text, kMinTsaHedgeMs, kMaxTsaHedgeMs);
    if (!delay) return fail(wants((*hedge)->name, kWantsHedge, text));
    options.plan.hedge = std::chrono::milliseconds(*delay);
  }
  return ok_status();
}

}  // namespace

Result<TsaOptions> read_tsa_options(const Arguments& arguments, const Settings& settings,
                                    const EnvironmentLookup& environment, TsaOptionScope scope) {
  TsaOptions options;
  options.plan = build_time_plan(settings);
  // Outside the exchange scope only the trust roots are read. The other options and variables are
  // not looked at, so a malformed one causes no error there.
  if (scope == TsaOptionScope::kExchange) {
    if (const Status read = read_endpoints(arguments, settings, environment, options); !read) {
      return fail(read.error());
    }
  }
  if (const Status read = read_trust_roots(arguments, environment, options); !read) {
    return fail(read.error());
  }
  if (scope == TsaOptionScope::kExchange) {
    if (const Status read = read_exchange_settings(arguments, environment, options); !read) {
      return fail(read.error());
    }
  }
  return options;
}

Result<TsaOptions> sealing_tsa_options(const Arguments& arguments, const Settings& settings,
                                       bool time_stamped) {
  // Without a time stamp neither the arguments nor the environment are read, so a bad TSA setting
  // cannot make the call fail.
  if (!time_stamped) return TsaOptions{build_time_plan(settings), std::nullopt};
  return read_tsa_options(arguments, settings, process_environment_variable,
                          TsaOptionScope::kExchange);
}

TrustRoots trust_roots_for(const TsaOptions& options, const Settings& settings) {
  if (options.trust_roots) return *options.trust_roots;
  // The single path converts implicitly to TrustRoots. Unlike the roots a user names, it has not
  // been checked and may not exist.
  return freetsa_root_path(settings);
}

}  // namespace qeb
