// Every option of every mode's table is where a user looks for it: in --help under its mode, in
// the manual page's synopsis of that mode and among its options, and offered by the bash
// completion after that mode's words.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "driver/mode_grammars.hpp"
#include "main/help_text.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qeb {
namespace {

using Words = std::set<std::string>;

const std::string kSourceDir = QEB_TEST_SOURCE_DIR;

std::string name_of(const ModeGrammar& grammar) {
  return grammar.mode_word.empty() ? std::string("sealing") : std::string(grammar.mode_word);
}

// The option words ("--x") that a text names.
Words option_words(const std::string& text) {
  Words words;
  static const std::regex kOption("--[a-z][a-z-]*");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), kOption);
       it != std::sregex_iterator(); ++it) {
    words.insert(it->str());
  }
  return words;
}

Words tsa_words() {
  Words words;
  for (const OptionSpec& option : tsa_option_specs()) words.insert(std::string(option.name));
  return words;
}

// The options of `grammar` that `offered` lacks; a mode's "[TSA options]" stands for all of them.
std::vector<std::string> missing(const ModeGrammar& grammar, Words offered, bool tsa_group) {
  if (tsa_group) offered.merge(tsa_words());
  std::vector<std::string> absent;
  for (const OptionSpec& option : grammar.options) {
    if (!offered.contains(std::string(option.name))) absent.emplace_back(option.name);
  }
  return absent;
}

std::vector<std::string> blocks(const std::string& text, const std::string& separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + separator.size();
  }
  return parts;
}

// The block whose first line shows the mode's word (the one without a word is sealing's).
std::string block_of(const std::vector<std::string>& parts, const std::string& lead,
                     const ModeGrammar& grammar) {
  for (const std::string& part : parts) {
    const std::size_t at = part.find(lead);
    if (at == std::string::npos) continue;
    const std::string first_line = part.substr(at, part.find('\n', at) - at);
    const std::string after = first_line.substr(lead.size());
    const bool is_mode = grammar.mode_word.empty()
                             ? !after.starts_with(" --")
                             : after.starts_with(" " + std::string(grammar.mode_word)) &&
                                   (after.size() == grammar.mode_word.size() + 1 ||
                                    after[grammar.mode_word.size() + 1] == ' ');
    if (is_mode) return part;
  }
  return {};
}

TEST(Surfaces, HelpShowsEveryOptionUnderItsMode) {
  const std::string help = help_text();
  const auto parts = blocks(help, "\n\n");
  // The "[TSA options]" of a mode are listed once, in their own section.
  const std::string tsa_section = help.substr(help.find("TSA options ("));
  Words listed = option_words(tsa_section);
  for (const std::string& option : tsa_words()) EXPECT_TRUE(listed.contains(option)) << option;
  for (const ModeGrammar* grammar : every_mode_grammar()) {
    const std::string block = block_of(parts, "  qeb_pack_v5", *grammar);
    ASSERT_FALSE(block.empty()) << name_of(*grammar);
    const bool group = block.find("[TSA options]") != std::string::npos;
    EXPECT_EQ(missing(*grammar, option_words(block), group), std::vector<std::string>{})
        << name_of(*grammar);
  }
}

// The manual page: the synopsis line of each mode names each of its options (its "tsa options"
// stand for those listed after the synopsis), and the OPTIONS section describes every one.
TEST(Surfaces, ManualPageNamesEveryOptionOfEveryMode) {
  std::string page = testing::read_file(kSourceDir + "/docs/qeb_pack_v5.1");
  page = std::regex_replace(page, std::regex(R"(\\-)"), "-");
  const std::size_t synopsis_start = page.find(".SH SYNOPSIS");
  const std::size_t synopsis_end = page.find(".SH", synopsis_start + 1);
  ASSERT_NE(synopsis_start, std::string::npos);
  const std::string synopsis = page.substr(synopsis_start, synopsis_end - synopsis_start);
  const std::string tsa_paragraph = synopsis.substr(synopsis.find(".I tsa options"));
  EXPECT_EQ(option_words(tsa_paragraph), tsa_words());
  const std::size_t options_start = page.find(".SH OPTIONS");
  ASSERT_NE(options_start, std::string::npos);
  const std::string options =
      page.substr(options_start, page.find("\n.SH", options_start + 1) - options_start);

  const auto parts = blocks(synopsis, ".br\n");
  for (const ModeGrammar* grammar : every_mode_grammar()) {
    const std::string block = block_of(parts, ".B qeb_pack_v5", *grammar);
    ASSERT_FALSE(block.empty()) << name_of(*grammar);
    const bool group = block.find("tsa options") != std::string::npos;
    EXPECT_EQ(missing(*grammar, option_words(block), group), std::vector<std::string>{})
        << name_of(*grammar) << " synopsis";
    EXPECT_EQ(missing(*grammar, option_words(options), false), std::vector<std::string>{})
        << name_of(*grammar) << " OPTIONS";
  }
}

// What the completion offers for "--" typed after the words in COMP_WORDS.
Words completion_after(const std::vector<std::string>& words) {
  std::string script = "source '" + kSourceDir +
                       "/packaging/qeb_pack_v5.bash-completion'\n"
                       "COMP_WORDS=(qeb_pack_v5";
  for (const std::string& word : words) script += " '" + word + "'";
  script += " --)\nCOMP_CWORD=" + std::to_string(words.size() + 1) +
            "\n_qeb_pack_v5\nprintf '%s\\n' \"${COMPREPLY[@]}\"\n";
  const testing::ProcessResult result = testing::run_process({"bash", "-c", script});
  EXPECT_EQ(result.exit_status, 0) << result.standard_error;
  Words offered;
  std::istringstream lines(result.standard_output);
  for (std::string line; std::getline(lines, line);) offered.insert(line);
  return offered;
}

TEST(Surfaces, CompletionOffersEveryOptionOfTheMode) {
  for (const ModeGrammar* grammar : every_mode_grammar()) {
    std::vector<std::string> words;
    if (!grammar->mode_word.empty()) words.emplace_back(grammar->mode_word);
    for (const std::string_view positional : grammar->positionals) {
      if (!positional.starts_with("[") && !positional.ends_with("...")) words.emplace_back("x");
    }
    EXPECT_EQ(missing(*grammar, completion_after(words), false), std::vector<std::string>{})
        << name_of(*grammar);
  }
  Words modes = {"--help", "--version"};
  for (const ModeGrammar* grammar : every_mode_grammar()) {
    if (!grammar->mode_word.empty()) modes.emplace(grammar->mode_word);
  }
  EXPECT_EQ(completion_after({}), modes);
}

}  // namespace
}  // namespace qeb
