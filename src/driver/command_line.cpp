/*
 * Turns an argument list into a ParsedCommandLine under one mode's ModeGrammar, in one of two
 * forms. read_original takes positionals by place, searches the whole list for each option and
 * mostly answers with warnings, while read_strict walks the list once from left to right and fails
 * at the first problem. parse_command_line picks the reader by the grammar's form, lets it fill
 * the positionals and one OptionUse per option, and then looks up environment values for options
 * that were not given. The entries of uses_ lie in the order of the grammar's options, and both
 * readers and the lookups by name rely on that shared index.
 */
#include "driver/command_line.hpp"

#include <algorithm>
#include <limits>

namespace qeb {
namespace {

// use() returns a reference, so its answer for a name the grammar lacks needs an object that
// outlives the call.
const OptionUse kNotGiven{};

constexpr std::string_view kProgramWords[] = {"--help", "--version"};

// A lone "-" is one character long and so counts as a positional, not as an option.
bool looks_like_option(std::string_view argument) {
  return argument.size() > 1 && argument.front() == '-';
}

// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Optimal string alignment distance, without regard to case: insertions, deletions,
// substitutions and swaps of neighbouring characters each count one.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; row 0 and
  // column 0 stand for the empty prefix, hence the extra one in each size.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours cost one edit on top of the prefixes before both pairs: "--ta" against
      // "--at" gives 1, where two substitutions would give 2. The bounds on i and j keep the
      // indexes i - 2 and j - 2 from going below zero.
      if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
          lower(a[i - 2]) == lower(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Every word the program knows on its command line: the mode words, --help, --version and every
// mode's options.
bool is_known_word(std::string_view word, std::span<const ModeGrammar* const> every_grammar) {
  if (std::find(std::begin(kProgramWords), std::end(kProgramWords), word) !=
      std::end(kProgramWords)) {
    return true;
  }
  return std::any_of(every_grammar.begin(), every_grammar.end(), [word](const ModeGrammar* g) {
    return g->mode_word == word || g->find(word) != nullptr;
  });
}

std::vector<std::string_view> option_names(const ModeGrammar& grammar) {
  std::vector<std::string_view> names;
  for (const OptionSpec& option : grammar.options) names.push_back(option.name);
  return names;
}

// The suggestion for an unknown option: one of the mode's own options, else any word the program
// knows.
std::optional<std::string_view> suggestion(std::string_view word, const ModeGrammar& grammar,
                                           std::span<const ModeGrammar* const> every_grammar) {
  const std::vector<std::string_view> own = option_names(grammar);
  // The mode's own options are tried alone first, so a close one wins even when a word of another
  // mode is closer still.
  if (auto found = closest_word(word, own)) return found;
  std::vector<std::string_view> known(std::begin(kProgramWords), std::end(kProgramWords));
  for (const ModeGrammar* other : every_grammar) {
    // A grammar may have no mode word, and an empty string must not become a candidate.
    if (!other->mode_word.empty()) known.push_back(other->mode_word);
    for (const OptionSpec& option : other->options) known.push_back(option.name);
  }
  return closest_word(word, known);
}

std::string unknown_option_text(std::string_view word, std::optional<std::string_view> close) {
  std::string text = "unknown option " + std::string(word);
  if (close) text += " (did you mean " + std::string(*close) + "?)";
  return text;
}

struct PositionalCounts {
  std::size_t required = 0;
  std::size_t most = 0;  // SIZE_MAX with a "..." name
};

// Plain names are required, names that start with "[" are optional, and a name that ends in "..."
// lifts the upper limit without adding to the required count. For example "a" and "[b]" give
// required 1 and most 2. The "..." name has to come last, because another increment after the
// maximum would wrap to 0.
PositionalCounts positional_counts(const ModeGrammar& grammar) {
  PositionalCounts counts;
  for (const std::string_view name : grammar.positionals) {
    if (name.ends_with("...")) {
      counts.most = std::numeric_limits<std::size_t>::max();
      continue;
    }
    ++counts.most;
    if (!name.starts_with("[")) ++counts.required;
  }
  return counts;
}

}  // namespace

// The match is exact and case-sensitive, so "--at=5" does not find "--at". The result points into
// options; read_strict subtracts options.data() from it to get the index into uses.
const OptionSpec* ModeGrammar::find(std::string_view name) const {
  for (const OptionSpec& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// The grammar is kept by pointer and must outlive this object. uses_ gets one entry per option up
// front, so index i means the same option in both.
ParsedCommandLine::ParsedCommandLine(const ModeGrammar& grammar, ArgumentList arguments)
    : grammar_(&grammar), arguments_(std::move(arguments)), uses_(grammar.options.size()) {}

const OptionUse& ParsedCommandLine::use(std::string_view name) const {
  for (std::size_t i = 0; i < grammar_->options.size(); ++i) {
    if (grammar_->options[i].name == name) return uses_[i];
  }
  return kNotGiven;
}

// Gives the first value from the command line only; a value from the environment stays in the
// OptionUse's environment_value and is not returned here.
std::optional<std::string> ParsedCommandLine::value(std::string_view name) const {
  const OptionUse& found = use(name);
  if (found.values.empty()) return std::nullopt;
  return found.values.front();
}

namespace {

// The only failure is an option word standing where a positional from no_option_word_at belongs.
// Absent positionals just leave the list shorter, and other oddities end up in unread or warnings.
Status read_original(const ArgumentList& arguments, const ModeGrammar& grammar,
                     std::span<const ModeGrammar* const> every_grammar,
                     std::vector<std::string>& positionals, std::vector<OptionUse>& uses,
                     std::vector<std::string>& unread, std::vector<std::string>& warnings) {
  const std::size_t count = arguments.size();
  // Index 0 is the program name and index 1 the mode word, if the mode has one.
  const std::size_t start = grammar.mode_word.empty() ? 1 : 2;
  const std::size_t slots = grammar.positionals.size();
  for (std::size_t k = 0; k < slots && start + k < count; ++k) {
    positionals.push_back(arguments[start + k]);
  }
  // A path that is one of the mode's own option words was meant as that option.
  for (const std::size_t place : grammar.no_option_word_at) {
    if (place < positionals.size() && grammar.find(positionals[place]) != nullptr) {
      return fail(std::string(grammar.mode_word) + " needs " +
                  std::string(grammar.positionals[place]) + " right after it, got the option " +
                  positionals[place]);
    }
  }
  // Each option over the whole list, the program name excepted.
  for (std::size_t o = 0; o < grammar.options.size(); ++o) {
    const OptionSpec& option = grammar.options[o];
    OptionUse& use = uses[o];
    // The search also covers positional slots and the values of other options. With two valued
    // options, "--a --b x" gives --a the value "--b" and --b the value "x".
    for (std::size_t i = 1; i < count; ++i) {
      if (arguments[i] != option.name) continue;
      const bool first = !use.given;
      use.given = true;
      if (!option.takes_value()) break;
      if (i + 1 < count) {
        if (first || option.repeatable) use.values.push_back(arguments[i + 1]);
      } else if (first || option.repeatable) {
        // The option is the last argument: it counts as given, but its values gain nothing.
        use.missing_value = true;
      }
      if (!option.repeatable) break;
    }
  }
  // What the user is told about: unknown option words and a valued option given last.
  std::vector<bool> is_value(count, false);
  // Marks the argument after each valued option, so that the loop below does not report a value as
  // an unread or unknown word.
  for (std::size_t i = 1; i + 1 < count; ++i) {
    const OptionSpec* option = grammar.find(arguments[i]);
    if (option != nullptr && option->takes_value()) is_value[i + 1] = true;
  }
  for (std::size_t i = start; i < count; ++i) {
    if (i < start + slots || is_value[i]) continue;
    const std::string& argument = arguments[i];
    if (const OptionSpec* option = grammar.find(argument)) {
      if (option->takes_value() && i + 1 == count) {
        warnings.push_back("warning: " + argument + " has no value");
      }
      continue;
    }
    // Everything left over is recorded as unread, but only an unknown word with two dashes draws a
    // warning. A word that another mode knows, or one with a single dash, is left without one.
    unread.push_back(argument);
    if (argument.starts_with("--") && !is_known_word(argument, every_grammar)) {
      warnings.push_back(
          "warning: ignoring " +
          unknown_option_text(argument, suggestion(argument, grammar, every_grammar)));
    }
  }
  return ok_status();
}

// Reads each argument once, as an option, the value of the option before it, or a positional.
// Counts are checked only after the loop, since positionals and options may be mixed.
Status read_strict(const ArgumentList& arguments, const ModeGrammar& grammar,
                   std::vector<std::string>& positionals, std::vector<OptionUse>& uses) {
  const std::size_t count = arguments.size();
  const bool takes_paths =
      !grammar.positionals.empty() && grammar.positionals.back().ends_with("...");
  for (std::size_t i = grammar.mode_word.empty() ? 1 : 2; i < count; ++i) {
    const std::string& argument = arguments[i];
    const OptionSpec* option = grammar.find(argument);
    if (option == nullptr) {
      if (!looks_like_option(argument)) {
        positionals.push_back(argument);
        continue;
      }
      const auto close = closest_word(argument, option_names(grammar));
      std::string text = unknown_option_text(argument, close);
      if (!close && takes_paths) {
        text += " (a path that starts with \"-\" is written ./" + argument + ")";
      }
      return fail(text);
    }
    OptionUse& use = uses[static_cast<std::size_t>(option - grammar.options.data())];
    if (!option->takes_value()) {
      use.given = true;
      continue;
    }
    if (i + 1 == count) return fail(argument + " needs a value");
    const std::string& value = arguments[i + 1];
    // Only two dashes are refused here, so a value such as "-5" or "-" is accepted.
    if (value.starts_with("--")) {
      std::string problem = argument;
      problem += " needs a value, not the option ";
      problem += value;
      return fail(problem);
    }
    if (use.given && !option->repeatable) return fail(argument + " is given twice");
    use.given = true;
    use.values.push_back(value);
    // Steps over the value, which would otherwise be read again as a positional or an option.
    ++i;
  }
  // When the replacing option is given, no positional may appear and the count checks below are
  // skipped. A grammar that names such an option needs at least one positional, because the
  // message uses the first.
  if (const OptionSpec* replacing = grammar.find(grammar.replaces_positionals);
      replacing != nullptr &&
      uses[static_cast<std::size_t>(replacing - grammar.options.data())].given) {
    if (positionals.empty()) return ok_status();
    std::string problem(replacing->name);
    problem += " takes the place of ";
    problem += grammar.positionals.front();
    return fail(problem);
  }
  const PositionalCounts counts = positional_counts(grammar);
  if (positionals.size() < counts.required) return fail(std::string(grammar.missing_positionals));
  if (positionals.size() > counts.most) {
    // With more positionals than most, the index most is in range and names the first surplus one:
    // with most 2, the third.
    return fail("unexpected argument " + positionals[counts.most]);
  }
  return ok_status();
}

}  // namespace

Result<ParsedCommandLine> parse_command_line(const ArgumentList& arguments,
                                             const ModeGrammar& grammar,
                                             std::span<const ModeGrammar* const> every_grammar,
                                             const EnvironmentLookup& environment) {
  ParsedCommandLine parsed(grammar, arguments);
  const Status read = grammar.form == GrammarForm::kOriginal
                          ? read_original(arguments, grammar, every_grammar, parsed.positionals_,
                                          parsed.uses_, parsed.unread_, parsed.warnings_)
                          : read_strict(arguments, grammar, parsed.positionals_, parsed.uses_);
  if (!read) return fail(read.error());
  for (std::size_t o = 0; o < grammar.options.size(); ++o) {
    const OptionSpec& option = grammar.options[o];
    OptionUse& use = parsed.uses_[o];
    // The command line wins over the environment, even when the option was given without its
    // value. An empty lookup function turns this step off.
    if (use.given || option.environment.empty() || !environment) continue;
    // The std::string supplies the terminating null that a string_view does not promise, and it
    // lives until the call returns.
    auto value = environment(std::string(option.environment).c_str());
    // A variable set to the empty string counts as not set.
    if (value && !value->empty()) use.environment_value = std::move(value);
  }
  return parsed;
}

// Accepts decimal digits only, so empty text, signs, spaces and a lone "+" give nullopt, as does a
// number outside the range, whose two ends are included.
std::optional<std::uint64_t> whole_number(std::string_view text, NumberRange range,
                                          bool plus_sign) {
  if (plus_sign && !text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value * 10 + digit cannot overflow. After 1844674407370955161 a
    // digit 5 still fits and yields the largest 64-bit number; for a digit 6 the limit drops to
    // 1844674407370955160 and the text is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value < range.min || value > range.max) return std::nullopt;
  return value;
}

std::optional<std::string_view> closest_word(std::string_view word,
                                             std::span<const std::string_view> known) {
  const std::string_view before_equals = word.substr(0, word.find('='));
  // No more edits than the word has letters after its dashes: "--" is no typo of "--at".
  const std::size_t first_letter = word.find_first_not_of('-');
  const std::size_t letters =
      first_letter == std::string_view::npos ? 0 : word.size() - first_letter;
  std::optional<std::string_view> best;
  std::size_t best_distance = 3;  // more than two edits is no typo
  for (const std::string_view candidate : known) {
    // An option written with "=" is recognised outright, so "--at=5" suggests "--at" however long
    // the part after the sign is.
    if (candidate == before_equals && before_equals != word) return candidate;
    const std::size_t distance = edit_distance(word, candidate);
    // The strict comparison lets the earlier of two equally close candidates win, so the order of
    // known matters.
    if (distance < best_distance && distance <= letters) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace qeb
