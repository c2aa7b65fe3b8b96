/*
 * Pins down how options are found in the argument list: by exact, case-sensitive comparison with
 * whole arguments. option_value gives the argument after the first match, option_values gathers
 * the one after each match, and has_flag only tells whether there is a match. None of them knows
 * which words are values of other options, so a value spelled like an option counts as a match
 * too. Most tests are tables of argument lists that begin with the program name.
 */
#include "base/arguments.hpp"

#include <gtest/gtest.h>

namespace qeb {
namespace {

// `why` is printed when a case fails. In `value`, nullopt means that no value was found, while ""
// is a value that was given and is empty.
struct OptionCase {
  std::string why;
  Arguments arguments;
  std::string option;
  std::optional<std::string> value;
};

// The following argument is taken whatever it looks like. In {"qeb", "--key", "--key", "k"} the
// first match is at index 1, so the value is index 2, the second "--key", and "k" is not reached.
TEST(OptionValue, FirstOccurrenceTakesTheNextArgumentLiterally) {
  const OptionCase cases[] = {
      {"absent", {"qeb", "c", "p", "id"}, "--parent", std::nullopt},
      {"after the positionals", {"qeb", "c", "p", "id", "--parent", "P1"}, "--parent", "P1"},
      {"before the positionals", {"qeb", "--key", "k.json", "c", "p", "id"}, "--key", "k.json"},
      {"first occurrence wins",
       {"qeb", "c", "p", "id", "--parent", "P1", "--parent", "P2"},
       "--parent",
       "P1"},
      {"value that looks like an option",
       {"qeb", "c", "p", "id", "--parent", "--no-tsa"},
       "--parent",
       "--no-tsa"},
      {"value equal to the option itself", {"qeb", "--key", "--key", "k"}, "--key", "--key"},
      {"last argument has no value", {"qeb", "c", "p", "id", "--parent"}, "--parent", std::nullopt},
      {"empty value is a value", {"qeb", "c", "p", "id", "--parent", ""}, "--parent", ""},
      {"case matters", {"qeb", "c", "p", "id", "--Parent", "P"}, "--parent", std::nullopt},
      {"no equals form", {"qeb", "c", "p", "id", "--parent=P"}, "--parent", std::nullopt},
      {"trailing space does not match", {"qeb", "--parent ", "P"}, "--parent", std::nullopt},
      {"verification option taking a flag as its value",
       {"qeb", "--verify", "p.json", "--content", "--strict"},
       "--content",
       "--strict"},
  };
  for (const OptionCase& c : cases) {
    EXPECT_EQ(option_value(c.arguments, c.option), c.value) << c.why;
  }
}

struct FlagCase {
  Arguments arguments;
  bool set;
};

// option_value gives nullopt both for an absent option and for one that ends the list. has_flag
// tells the two apart: it is true for a trailing "--parent".
TEST(HasOption, TrueWithOrWithoutAValue) {
  EXPECT_TRUE(has_flag({"qeb", "c", "p", "id", "--parent"}, "--parent"));
  EXPECT_TRUE(has_flag({"qeb", "c", "p", "id", "--parent", "P"}, "--parent"));
  EXPECT_FALSE(has_flag({"qeb", "c", "p", "id", "--parent=P"}, "--parent"));
}

// The near misses differ in case, a "=yes" suffix, a leading space or a single dash, and none of
// them may match.
TEST(HasFlag, AnyPositionExactMatch) {
  const FlagCase cases[] = {
      {{"qeb", "c", "p", "id"}, false},
      {{"qeb", "c", "p", "id", "--no-tsa"}, true},
      {{"qeb", "--no-tsa", "p", "c"}, true},  // a positional that is also the flag
      {{"qeb", "c", "p", "id", "--parent", "--no-tsa"}, true},  // a value that is also the flag
      {{"qeb", "c", "p", "id", "--no-tsa", "--no-tsa"}, true},
      {{"qeb", "c", "p", "id", "--NO-TSA"}, false},
      {{"qeb", "c", "p", "id", "--no-tsa=yes"}, false},
      {{"qeb", "c", "p", "id", " --no-tsa"}, false},
      {{"qeb", "c", "p", "id", "-no-tsa"}, false},
  };
  for (const FlagCase& c : cases) {
    EXPECT_EQ(has_flag(c.arguments, "--no-tsa"), c.set) << ::testing::PrintToString(c.arguments);
  }
}

// The values keep the order of the command line, and a last option without a value adds nothing. A
// value is examined as a possible option again: with "--trusted-key" at indexes 3 and 4 and "X" at
// 5, index 3 yields "--trusted-key" and index 4 yields "X".
TEST(OptionValues, EveryOccurrenceWithAFollowingArgument) {
  const std::pair<Arguments, std::vector<std::string>> cases[] = {
      {{"qeb", "--verify", "p.json"}, {}},
      {{"qeb", "--verify", "p.json", "--trusted-key", "A"}, {"A"}},
      {{"qeb", "--verify", "p.json", "--trusted-key", "A", "--strict", "--trusted-key", "B"},
       {"A", "B"}},
      {{"qeb", "--verify", "p.json", "--trusted-key", "A", "--trusted-key"}, {"A"}},
      {{"qeb", "--verify", "p.json", "--trusted-key"}, {}},
      {{"qeb", "--verify", "p.json", "--trusted-key", "--trusted-key", "X"},
       {"--trusted-key", "X"}},
      {{"qeb", "--verify", "p.json", "--trusted-key", "B", "--trusted-key", "A"}, {"B", "A"}},
      {{"qeb", "--verify", "p.json", "--trusted-key", ""}, {""}},
      {{"qeb", "--verify", "p.json", "--Trusted-Key", "A"}, {}},
  };
  for (const auto& [arguments, values] : cases) {
    EXPECT_EQ(option_values(arguments, "--trusted-key"), values)
        << ::testing::PrintToString(arguments);
  }
}

}  // namespace
}  // namespace qeb
