// The command line's one grammar engine. Each mode declares a table of its options and its
// positional arguments (driver/mode_grammars.hpp); this reads an argument list against one table
// and gives what was asked for: flags, values, positional arguments, environment values that back
// an option, and the warnings or the usage problem.
//
// Two forms of the same grammar:
//   kOriginal  the rules the first modes were specified with and keep: positional arguments in
//              fixed places, options found anywhere in the list (each option searched for over the
//              whole list, so a value is taken literally even when it looks like an option), the
//              first occurrence of a single-valued option counts, a valued option given last is
//              taken as absent, other arguments are ignored. Nothing is refused; what looks like a
//              typo gets a warning line (`warnings`).
//   kStrict    every mode added since: the list is read once, left to right; an unknown option, a
//              valued option without its value (or with an option in its place), a single-valued
//              option given twice and a positional argument too many or too few are refused.
// Options are matched byte for byte (case-sensitive), never by prefix or with "=value".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.hpp"
#include "base/result.hpp"

namespace qeb {

using ArgumentList = std::vector<std::string>;

struct NumberRange {
  std::uint64_t min = 0;
  std::uint64_t max = 0;
};

struct OptionSpec {
  std::string_view name;             // "--content"
  std::string_view value_name;       // "<file>"; empty for a flag
  bool repeatable = false;           // every occurrence counts, in order
  std::optional<NumberRange> range;  // a whole number in this range, checked by number()
  std::string_view environment;      // the variable that backs the option when it is absent; or ""
  std::string_view help;             // one sentence for --help

  bool takes_value() const { return !value_name.empty(); }
};

enum class GrammarForm { kOriginal, kStrict };

struct ModeGrammar {
  std::string_view mode_word;  // "--verify"; empty for sealing, which has none
  GrammarForm form = GrammarForm::kStrict;
  // The positional arguments after the mode word, by name ("<pack>"); a trailing "..." name
  // ("<path>...") takes any number, and names in brackets ("[runs]") may be left out.
  std::vector<std::string_view> positionals;
  std::vector<OptionSpec> options;
  // The usage line that a strict mode prints under its usage errors, ending in "\n".
  std::string_view usage;
  // A strict mode's usage problem when positional arguments are missing.
  std::string_view missing_positionals;
  // A strict mode's option that takes the place of the positional arguments: when it is given,
  // there must be none ("--store takes the place of <proof>" otherwise).
  std::string_view replaces_positionals;
  // An original mode's positional places that must not hold one of the mode's own option words
  // (a key file path: `--keygen --encrypt k.json` would otherwise write a file named
  // "--encrypt"), counted from 0 after the mode word.
  std::vector<std::size_t> no_option_word_at;
  // For --help: what the mode does, one or more lines.
  std::string_view summary;

  const OptionSpec* find(std::string_view name) const;
};

// How an option was used on one command line.
struct OptionUse {
  bool given = false;               // the option word appears
  std::vector<std::string> values;  // the values read, in order (at most one unless repeatable)
  bool missing_value = false;       // an occurrence that counts stands last, without its value
  std::optional<std::string> environment_value;  // its variable, when absent and set non-empty
};

class ParsedCommandLine {
 public:
  ParsedCommandLine(const ModeGrammar& grammar, ArgumentList arguments);

  const ModeGrammar& grammar() const { return *grammar_; }
  // The whole list as given, the program name first.
  const ArgumentList& arguments() const { return arguments_; }
  // The positional arguments after the mode word (after the program name for sealing).
  const std::vector<std::string>& positionals() const { return positionals_; }

  // The option's use; an option not in the mode's table is never given.
  const OptionUse& use(std::string_view name) const;
  bool has(std::string_view name) const { return use(name).given; }
  // The first value of an option, nothing when it is absent or has no value.
  std::optional<std::string> value(std::string_view name) const;
  const std::vector<std::string>& values(std::string_view name) const { return use(name).values; }

  // kOriginal: arguments that are neither a positional, an option of the mode nor the value of
  // one, in order.
  const std::vector<std::string>& unread() const { return unread_; }
  // kOriginal: one line each ("warning: ignoring unknown option --stirct (did you mean
  // --strict?)", "warning: --content has no value"), without the program's name.
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  friend Result<ParsedCommandLine> parse_command_line(const ArgumentList&, const ModeGrammar&,
                                                      std::span<const ModeGrammar* const>,
                                                      const EnvironmentLookup&);
  const ModeGrammar* grammar_;
  ArgumentList arguments_;
  std::vector<std::string> positionals_;
  std::vector<OptionUse> uses_;  // by the option's place in the grammar
  std::vector<std::string> unread_;
  std::vector<std::string> warnings_;
};

// Reads `arguments` (the program name first, then the mode word unless the grammar has none)
// against `grammar`. `every_grammar` holds all modes' tables: an option another mode knows is no
// typo. The error (strict form only) is the usage problem, one line without the program's name.
Result<ParsedCommandLine> parse_command_line(const ArgumentList& arguments,
                                             const ModeGrammar& grammar,
                                             std::span<const ModeGrammar* const> every_grammar,
                                             const EnvironmentLookup& environment);

// A whole number written in decimal digits only (a leading "+" too with `plus_sign`), within the
// range; nothing otherwise, overflow included.
std::optional<std::uint64_t> whole_number(std::string_view text, NumberRange range,
                                          bool plus_sign = false);

// The known word closest to `word` when it is plausibly a typo of it: the same word in another
// case, the part before "=", or within two edits (a swap of neighbours counts as one) and no more
// edits than the word has characters after its leading dashes.
std::optional<std::string_view> closest_word(std::string_view word,
                                             std::span<const std::string_view> known);

}  // namespace qeb
