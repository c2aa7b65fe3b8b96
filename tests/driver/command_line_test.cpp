// The command-line engine read against the modes' own tables: the original form's rules (options
// anywhere, first occurrence wins, values taken literally, a trailing valued option absent) with
// their warnings, the strict form's refusals, environment values and the number parser.
#include "driver/command_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "driver/mode_grammars.hpp"

namespace qeb {
namespace {

using Strings = std::vector<std::string>;

// Stands in for the process environment, so the tests do not depend on the variables of the
// machine. The map is captured by value, which keeps the lookup usable after a temporary argument
// is gone. A variable set to "" comes back as an empty string, not as absent, and the engine has
// to treat it as unset itself.
EnvironmentLookup table(const std::map<std::string, std::string>& variables) {
  return [variables](const char* name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    if (found == variables.end()) return std::nullopt;
    return found->second;
  };
}

// For command lines that must be accepted; tests of refusals call parse_command_line() themselves
// to read the error. Every mode's grammar is passed as well, because the warnings depend on
// whether a word belongs to some other mode.
ParsedCommandLine parsed(const ModeGrammar& grammar, const ArgumentList& arguments,
                         const std::map<std::string, std::string>& environment = {}) {
  auto command = parse_command_line(arguments, grammar, every_mode_grammar(), table(environment));
  EXPECT_TRUE(command) << command.error();
  return std::move(command.value());
}

TEST(OriginalForm, EachOptionIsFoundOverTheWholeList) {
  const ParsedCommandLine full =
      parsed(verify_grammar(),
             {"qeb", "--verify", "p.json", "--trusted-key", "k1", "--strict", "--content", "c.bin",
              "--content", "d.bin", "--trusted-key", "--strict", "x", "--trusted-key"});
  EXPECT_EQ(full.positionals(), Strings{"p.json"});
  EXPECT_EQ(full.value("--content"), "c.bin");  // the first occurrence counts
  EXPECT_TRUE(full.has("--strict"));            // also where it stands as a value
  // The three --trusted-key words go three ways: the first takes k1, the second takes --strict as
  // its literal value, and the last has nothing after it and adds no value.
  EXPECT_EQ(full.values("--trusted-key"), (Strings{"k1", "--strict"}));
  EXPECT_TRUE(full.use("--trusted-key").missing_value);
  // Only x is left over: it follows a switch that takes no value. The second --content and its
  // d.bin have no effect, yet they count as read. A leftover word without dashes gives no warning.
  EXPECT_EQ(full.unread(), Strings{"x"});
  EXPECT_EQ(full.warnings(), Strings{"warning: --trusted-key has no value"});

  // The positional place takes whatever stands there, an option word too.
  const ParsedCommandLine bare =
      parsed(verify_grammar(), {"qeb", "--verify", "--strict", "--content"});
  EXPECT_EQ(bare.positionals(), Strings{"--strict"});
  EXPECT_TRUE(bare.has("--strict"));
  EXPECT_TRUE(bare.has("--content"));
  // An option at the very end is present but has no value, so has() and value() disagree and a
  // caller must not take one for the other.
  EXPECT_FALSE(bare.value("--content"));
  EXPECT_EQ(bare.warnings(), Strings{"warning: --content has no value"});
}

TEST(OriginalForm, WarnsOfUnknownOptionWordsAndNothingElse) {
  struct Row {
    const ModeGrammar& grammar;
    ArgumentList arguments;
    Strings warnings;
  };
  const std::string unknown = "warning: ignoring unknown option ";
  // Each row lists the complete warnings in the order of the arguments. "--strict=yes" shows that
  // a value cannot be joined with an equals sign: the whole word is unknown. In the row with
  // "extra", "-x" and "--" only the last is reported, as a word needs two leading dashes to count
  // as an option word here.
  const Row rows[] = {
      {verify_grammar(),
       {"qeb", "--verify", "p", "--stirct"},
       {unknown + "--stirct (did you mean --strict?)"}},
      {verify_grammar(),
       {"qeb", "--verify", "p", "--strict=yes"},
       {unknown + "--strict=yes (did you mean --strict?)"}},
      {verify_grammar(),
       {"qeb", "--verify", "p", "--Details", "--jason"},
       {unknown + "--Details (did you mean --details?)",
        unknown + "--jason (did you mean --json?)"}},
      // Another mode's option is no typo here: ignored without a word, as always.
      {verify_grammar(), {"qeb", "--verify", "p", "--no-tsa", "--keygen", "--help"}, {}},
      // Nor is a word read as a value, or one in a positional place.
      {verify_grammar(), {"qeb", "--verify", "--stirct", "--content", "--kye"}, {}},
      {verify_grammar(), {"qeb", "--verify", "p", "extra", "-x", "--"}, {unknown + "--"}},
      {seal_grammar(), {"qeb", "--nope", "p", "id", "--no-tsa"}, {}},
      {seal_grammar(),
       {"qeb", "c", "p", "id", "--kye", "k.json"},
       {unknown + "--kye (did you mean --key?)"}},
      {seal_grammar(),
       {"qeb", "c", "p", "id", "--no-tas"},
       {unknown + "--no-tas (did you mean --no-tsa?)"}},
      {seal_grammar(),
       {"qeb", "c", "p", "id", "--NO-TSA"},
       {unknown + "--NO-TSA (did you mean --no-tsa?)"}},
      // The closest word of another mode when none of this mode's is close.
      {keygen_grammar(),
       {"qeb", "--keygen", "k.json", "--verfy"},
       {unknown + "--verfy (did you mean --verify?)"}},
      {keygen_grammar(),
       {"qeb", "--keygen", "k.json", "--completely-else"},
       {unknown + "--completely-else"}},
  };
  for (const Row& row : rows) {
    const ParsedCommandLine command = parsed(row.grammar, row.arguments);
    // Compares whole lists, so a warning too many fails just like a missing one.
    EXPECT_EQ(command.warnings(), row.warnings) << row.arguments.back();
  }
}

// An original mode's key file path that is one of the mode's own option words is refused: it was
// meant as the option.
TEST(OriginalForm, KeyFilePathThatIsAnOptionWordIsRefused) {
  for (const std::string word : {"--encrypt", "--force", "--passphrase-file"}) {
    // The usable path further on does not save the command: the word right after --keygen decides.
    // Without the refusal, a key file named --encrypt would be meant.
    const auto command = parse_command_line({"qeb", "--keygen", word, "ek.json"}, keygen_grammar(),
                                            every_mode_grammar(), table({}));
    // Has to stop the test here, since the next line reads an error that exists only after a
    // refusal.
    ASSERT_FALSE(command) << word;
    EXPECT_EQ(command.error(), "--keygen needs <keyfile> right after it, got the option " + word);
  }
  // Any other word is a path, as ever, and so is an option word of another mode.
  EXPECT_EQ(parsed(keygen_grammar(), {"qeb", "--keygen", "--key", "--force"}).positionals(),
            Strings{"--key"});
}

TEST(StrictForm, ReadsEachArgumentOnce) {
  const ParsedCommandLine command =
      parsed(seal_batch_grammar(), {"qeb", "--seal-batch", "b", "prof", "a.txt", "--jobs", "3",
                                    "--tsa-root", "r1", "dir", "--tsa-root", "r2", "--null", "-"});
  // Paths may stand between options and keep their order. A lone "-" is an ordinary argument
  // although it starts with a dash.
  EXPECT_EQ(command.positionals(), (Strings{"b", "prof", "a.txt", "dir", "-"}));
  EXPECT_EQ(command.value("--jobs"), "3");
  // --tsa-root may be repeated and keeps every value in order, unlike --key, which the next test
  // shows refused when given twice.
  EXPECT_EQ(command.values("--tsa-root"), (Strings{"r1", "r2"}));
  EXPECT_TRUE(command.has("--null"));
  EXPECT_FALSE(command.has("--no-tsa"));
  EXPECT_TRUE(command.warnings().empty());
}

TEST(StrictForm, RefusesWhatTheOriginalFormLetsPass) {
  struct Row {
    const ModeGrammar& grammar;
    ArgumentList arguments;
    std::string problem;
  };
  const ArgumentList batch = {"qeb", "--seal-batch", "b", "prof", "a.txt"};
  // Adds words to a command that is complete as it stands, so the refusal can only come from what
  // was added. It works on a copy, which leaves the base unchanged for the next row.
  const auto batch_with = [&batch](Strings more) {
    ArgumentList arguments = batch;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  };
  // An unknown option gets one of three endings: the closest option of this mode, advice on
  // writing a path that starts with a dash, or nothing, as for --key-decrypt. In the --key-encrypt
  // row with --passphrase-file, k.json is taken as that option's value, so the key file itself is
  // what is missing.
  const Row rows[] = {
      {seal_batch_grammar(), batch_with({"--parent", "--no-tsa"}),
       "--parent needs a value, not the option --no-tsa"},
      {seal_batch_grammar(), batch_with({"--jobs"}), "--jobs needs a value"},
      {seal_batch_grammar(), batch_with({"--key", "k1", "--key", "k2"}), "--key is given twice"},
      {seal_batch_grammar(), batch_with({"--fast"}),
       "unknown option --fast (a path that starts with \"-\" is written ./--fast)"},
      {seal_batch_grammar(), batch_with({"-v"}),
       "unknown option -v (a path that starts with \"-\" is written ./-v)"},
      {seal_batch_grammar(), batch_with({"--no-tas"}),
       "unknown option --no-tas (did you mean --no-tsa?)"},
      // An option of another mode is unknown here.
      {seal_batch_grammar(), batch_with({"--strict"}),
       "unknown option --strict (a path that starts with \"-\" is written ./--strict)"},
      {seal_batch_grammar(),
       {"qeb", "--seal-batch", "b"},
       "--seal-batch needs <batch_id> <profile>"},
      {verify_member_grammar(),
       {"qeb", "--verify-member", "x.proof", "--content", "f", "--stirct"},
       "unknown option --stirct (did you mean --strict?)"},
      {verify_member_grammar(),
       {"qeb", "--verify-member", "--content", "f"},
       "--verify-member needs <proof> and --content <file>"},
      {verify_member_grammar(),
       {"qeb", "--verify-member", "a.proof", "b.proof"},
       "unexpected argument b.proof"},
      {key_encrypt_grammar(), {"qeb", "--key-encrypt"}, "--key-encrypt needs <keyfile>"},
      {key_encrypt_grammar(),
       {"qeb", "--key-encrypt", "--passphrase-file", "k.json"},
       "--key-encrypt needs <keyfile>"},
      {key_decrypt_grammar(),
       {"qeb", "--key-decrypt", "k.json", "--force"},
       "unknown option --force"},
  };
  for (const Row& row : rows) {
    const auto command =
        parse_command_line(row.arguments, row.grammar, every_mode_grammar(), table({}));
    ASSERT_FALSE(command) << row.problem;
    EXPECT_EQ(command.error(), row.problem);
  }
}

TEST(EnvironmentBackedOptions, TheOptionWinsAndAnEmptyVariableIsUnset) {
  const std::map<std::string, std::string> environment = {
      {"QEB_PACK_TSA", "https://a/tsr https://b/tsr"},
      {"QEB_PACK_TSA_RETRIES", ""},
      {"QEB_PACK_TSA_ROOT", "/env/root.pem"}};
  const ParsedCommandLine command =
      parsed(seal_grammar(), {"qeb", "c", "p", "id", "--tsa-root", "/cli/root.pem"}, environment);
  // The variable arrives as one string, spaces included; it is not split into two addresses at
  // this stage. has() stays false, because it speaks only of the command line.
  EXPECT_EQ(command.use("--tsa").environment_value, "https://a/tsr https://b/tsr");
  EXPECT_FALSE(command.has("--tsa"));
  EXPECT_FALSE(command.use("--tsa-retries").environment_value);
  // The option replaces the variable and is not added to it, even though --tsa-root can hold
  // several values.
  EXPECT_FALSE(command.use("--tsa-root").environment_value);
  EXPECT_EQ(command.values("--tsa-root"), Strings{"/cli/root.pem"});
  // Only the mode's own options read their variables: --keygen has none of these.
  EXPECT_FALSE(parsed(keygen_grammar(), {"qeb", "--keygen", "k"}, environment)
                   .use("--tsa")
                   .environment_value);
}

// Both ends of the range are included: with {0, 10}, 10 is accepted and 11 refused. The range
// applies to the value and not to the text, so "007" is 7. A plus sign passes only where the
// caller allows it, and needs a digit after it. 99999999999 fits in 64 bits and must be refused
// for exceeding 60000, not cut down to a smaller number.
TEST(WholeNumber, DigitsOnlyWithinTheRange) {
  struct Row {
    std::string_view text;
    NumberRange range;
    bool plus_sign;
    std::optional<std::uint64_t> value;
  };
  constexpr std::uint64_t kMost = UINT64_MAX;
  const Row rows[] = {
      {"0", {0, 10}, false, 0},
      {"10", {0, 10}, false, 10},
      {"11", {0, 10}, false, std::nullopt},
      {"007", {1, 256}, false, 7},
      {"0", {1, 256}, false, std::nullopt},
      {"", {0, 10}, false, std::nullopt},
      {"-1", {0, 10}, false, std::nullopt},
      {"+1", {0, 10}, false, std::nullopt},
      {"+1", {0, 10}, true, 1},
      {"+", {0, 10}, true, std::nullopt},
      {"1 ", {0, 10}, false, std::nullopt},
      {"2.5", {0, 10}, false, std::nullopt},
      {"0x10", {0, 100}, false, std::nullopt},
      {"18446744073709551615", {0, kMost}, false, kMost},
      {"18446744073709551616", {0, kMost}, false, std::nullopt},
      {"99999999999", {1, 60000}, false, std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(whole_number(row.text, row.range, row.plus_sign), row.value) << row.text;
  }
}

}  // namespace
}  // namespace qeb
