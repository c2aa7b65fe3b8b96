/*
 * Builds the --help text from the same mode grammars that the command line is parsed with, so an
 * option added to a grammar shows up here without an edit. For each mode, help_text writes a
 * synopsis, the indented summary and the option lines. Options shared for time-stamping are left
 * out of the modes that take them and listed once at the end, followed by the environment
 * variables and exit statuses. Running text is cut up by words_of and laid out again by wrapped,
 * while indented keeps the line breaks it is given.
 */
#include "main/help_text.hpp"

#include <algorithm>

#include "base/version.hpp"
#include "driver/mode_grammars.hpp"

namespace qeb {
namespace {

// Counted in bytes, without the line's newline.
constexpr std::size_t kWidth = 96;
constexpr std::size_t kHelpColumn = 28;  // where an option's help text starts

bool is_tsa_option(std::string_view name) {
  const auto specs = tsa_option_specs();
  return std::any_of(specs.begin(), specs.end(),
                     [name](const OptionSpec& spec) { return spec.name == name; });
}

// A mode that takes every time-stamping option shows them as "[TSA options]", listed once below.
bool takes_tsa_options(const ModeGrammar& grammar) {
  // Two options stand for the whole set. A mode with just one of them gets no "[TSA options]" and
  // lists that option itself.
  return grammar.find(kTsaOption) != nullptr && grammar.find(kTsaHedgeOption) != nullptr;
}

bool listed_with_mode(const ModeGrammar& grammar, const OptionSpec& option) {
  return !(takes_tsa_options(grammar) && is_tsa_option(option.name));
}

// `words` joined by spaces into lines of at most kWidth columns, the first starting with
// `first`, the others indented by `indent` spaces.
std::string wrapped(const std::vector<std::string>& words, const std::string& first,
                    std::size_t indent) {
  std::string text;
  std::string line = first;
  bool line_has_word = false;
  for (const std::string& word : words) {
    // The joining space counts: after 90 bytes a word of 5 still fits (96), one of 6 starts a new
    // line. The first word on a line is added unchecked, so an overlong word overruns the width
    // instead of leaving an empty line before it.
    if (line_has_word && line.size() + 1 + word.size() > kWidth) {
      text += line + "\n";
      line = std::string(indent, ' ');
      line_has_word = false;
    }
    if (line_has_word) line += " ";
    line += word;
    line_has_word = true;
  }
  return text + line + "\n";
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < text.size()) {
    // At the last word the search gives npos, which min clamps to the text's size; start then
    // passes the end and the loop stops. Repeated spaces or newlines give end == start and add no
    // word.
    const std::size_t end = std::min(text.find_first_of(" \n", start), text.size());
    if (end > start) words.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

std::string synopsis(const ModeGrammar& grammar) {
  std::vector<std::string> words = {"qeb_pack_v5"};
  if (!grammar.mode_word.empty()) words.emplace_back(grammar.mode_word);
  for (const std::string_view positional : grammar.positionals) {
    words.emplace_back(positional.ends_with("...") ? "[" + std::string(positional) + "]"
                                                   : std::string(positional));
  }
  for (const OptionSpec& option : grammar.options) {
    if (!listed_with_mode(grammar, option)) continue;
    // Name and value go into one word, so wrapped cannot break a line between them.
    std::string word = "[" + std::string(option.name);
    if (option.takes_value()) word += " " + std::string(option.value_name);
    word += "]";
    if (option.repeatable) word += "...";
    words.push_back(std::move(word));
  }
  // One word, so that a line never ends inside it.
  if (takes_tsa_options(grammar)) words.emplace_back("[TSA options]");
  // The indent of 14 is the two leading spaces, the 11 letters of the program name and a space, so
  // continuation lines align with what follows the name.
  return wrapped(words, "  ", 14);
}

// "--name <value>" at `indent`, its help text from kHelpColumn on (on the next line when the
// name reaches that far).
std::string option_lines(const OptionSpec& option, std::size_t indent) {
  std::string head = std::string(indent, ' ') + std::string(option.name);
  if (option.takes_value()) head += " " + std::string(option.value_name);
  // At least two spaces must separate name and help: a head of 26 still shares the line, one of 27
  // puts the help on the next.
  if (head.size() + 2 <= kHelpColumn) {
    return wrapped(words_of(option.help), head + std::string(kHelpColumn - head.size(), ' '),
                   kHelpColumn);
  }
  return head + "\n" + wrapped(words_of(option.help), std::string(kHelpColumn, ' '), kHelpColumn);
}

std::string indented(std::string_view text, std::size_t indent) {
  std::string out;
  for (const std::string& line : [&] {
         std::vector<std::string> lines;
         std::size_t start = 0;
         // With <= a text that ends in a newline, or is empty, still yields a last empty line,
         // which comes out as the indent alone.
         while (start <= text.size()) {
           const std::size_t end = std::min(text.find('\n', start), text.size());
           lines.emplace_back(text.substr(start, end - start));
           start = end + 1;
         }
         return lines;
       }()) {
    out += std::string(indent, ' ') + line + "\n";
  }
  return out;
}

}  // namespace

std::string help_text() {
  std::string text =
      "qeb_pack_v5 seals a file into a signed, RFC 3161 time-stamped evidence pack, and\n"
      "checks such packs offline.\n\nUsage:\n";
  // Holds views, not copies, so the names must outlive the loop that collects them.
  std::vector<std::string_view> environment;
  for (const ModeGrammar* grammar : every_mode_grammar()) {
    text += synopsis(*grammar);
    text += indented(grammar->summary, 6);
    for (const OptionSpec& option : grammar->options) {
      if (listed_with_mode(*grammar, option)) text += option_lines(option, 6);
    }
    text += "\n";
  }
  text += "  qeb_pack_v5 --help | --version\n\n";
  // The modes named here are fixed text, not taken from takes_tsa_options; a change in which modes
  // take these options has to be made here as well.
  text += "TSA options (sealing, --seal-batch, --tsa-export, --tsa-benchmark, --renew):\n";
  for (const OptionSpec& option : tsa_option_specs()) {
    text += option_lines(option, 2);
    environment.push_back(option.environment);
  }
  std::string variables;
  // Each name brings its own trailing comma, which works because QEB_PACK_PASSPHRASE, which is no
  // option's variable in this list, is put after the last.
  for (const std::string_view name : environment) variables += std::string(name) + ", ";
  text +=
      "\n" +
      wrapped(words_of("Environment (options win): " + variables + "QEB_PACK_PASSPHRASE."), "", 0) +
      "\n";
  text +=
      "Exit status: 0 done; 1 verification failed, pack unreadable, export failed or benchmark "
      "FAIL;\n2 usage error; 101 stopped by a fault (a diagnostic on standard error).\n";
  return text;
}

std::string version_text() { return "qeb_pack_v5 " + std::string(kVersion) + "\n"; }

}  // namespace qeb
