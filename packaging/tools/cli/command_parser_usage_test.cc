// The usage pages of the command tree.
#include <cstdint>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/cli/command_parser.h"
#include "packaging/tools/cli/command_parser_test_util.h"

namespace torv_kestrane_packaging {
namespace {

// A command function that does nothing, for trees where only the usage text matters.
CommandFunction NoOp() {
  return [] { return absl::OkStatus(); };
}

// Compares the whole page, including the help entry and the wrapped remote entry.
TEST(UsageTest, RootPageListsSubcommandsWithTheirFirstSentences) {
  TestTree tree;
  EXPECT_EQ(tree.root.Usage(), kRootUsage);
}

TEST(UsageTest, LeafPageShowsUsageLineDescriptionAndInheritedOptions) {
  TestTree tree;
  EXPECT_EQ(tree.build.Usage(), kBuildUsage);
}

// min and max go to SetPositionalArgs. The expected texts omit the final newline, which the test
// appends.
struct RangeCase {
  int32_t min;
  int32_t max;
  std::string usage_line;
  std::string summary;
};

class PositionalRangeTest : public ::testing::TestWithParam<RangeCase> {};

// A vector of strings makes the placeholder type "string". The empty description keeps the usage
// line to the program name and the placeholders.
TEST_P(PositionalRangeTest, ShowsAtMostFourPlaceholdersAndASummary) {
  const RangeCase& c = GetParam();
  std::vector<std::string> args;
  CommandParser parser("tool", "");
  parser.SetPositionalArgs(&args, c.min, c.max);
  EXPECT_EQ(parser.UsageLine(), c.usage_line + "\n");
  EXPECT_EQ(parser.PositionalArgsSummary(), c.summary + "\n");
}

// {3, 2}: min is above max, so three <string> placeholders print and no "...", and the summary
// stops at "3" because max is not above min. {6, 6}: four placeholders print, then "..." since 5
// <= 6. {0, 0}: no placeholders at all.
INSTANTIATE_TEST_SUITE_P(
    Ranges, PositionalRangeTest,
    ::testing::Values(
        RangeCase{0, -1, "tool [string] [string] [string] [string] ...",
                  "Command accepts unlimited positional arguments."},
        RangeCase{2, -1, "tool <string> <string> [string] [string] ...",
                  "Command requires at least 2 positional arguments."},
        RangeCase{1, 1, "tool <string>",
                  "Command requires 1 positional arguments."},
        RangeCase{1, 3, "tool <string> [string] [string]",
                  "Command requires 1 to 3 positional arguments."},
        RangeCase{3, 2, "tool <string> <string> <string>",
                  "Command requires 3 positional arguments."},
        RangeCase{6, 6, "tool <string> <string> <string> <string> ...",
                  "Command requires 6 positional arguments."},
        RangeCase{0, 2, "tool [string] [string]",
                  "Command accepts up to 2 positional arguments."},
        RangeCase{0, 2147483647, "tool [string] [string] [string] [string] ...",
                  "Command accepts up to 2147483647 positional arguments."},
        RangeCase{0, 0, "tool",
                  "Command accepts up to 0 positional arguments."}));

// Only the command's own options appear, so root's inherited option is absent. zreq leads because
// it is required, then flag before opt by name. The flag's placeholder is ignored. The placeholder
// set for the unregistered "noflag" name leaves no trace. [COMMAND] is in square brackets because
// positional words are also set.
TEST(UsageTest, UsageLineShowsOwnOptionsRequiredFirstThenCommandAndArgs) {
  CommandParser root("tool", "");
  CommandParser command("cmd", "");
  CommandParser child("child", "");
  bool inherited = false;
  std::string required;
  std::string optional;
  bool flag = false;
  std::vector<std::string> args;
  std::vector<std::string> rest;
  root.AddOption("inherited", &inherited, "", false);
  command.AddOption("zreq", &required, "", true);
  command.SetOptionPlaceholder("zreq", "path");
  command.AddOption("opt", &optional, "", false);
  command.AddOption("flag", &flag, "", false);
  command.SetOptionPlaceholder("flag", "ignored");
  command.SetOptionPlaceholder("noflag", "ignored");
  command.SetPositionalArgs(&args, 1, 1);
  command.SetArgsAfterDashDash(&rest, "rest");
  root.AddCommand(&command, NoOp());
  command.AddCommand(&child, NoOp());

  EXPECT_EQ(command.UsageLine(),
            "tool cmd --zreq=<path> [--flag] [--opt] [COMMAND] <string> "
            "[-- <rest>]\n");
}

// CollectOptions starts at the command and keeps the first entry for each name, so the command's
// verbose hides root's. The quote in the default is escaped when quoted.
TEST(UsageTest, OwnOptionHidesTheAncestorsOfTheSameName) {
  CommandParser root("tool", "");
  CommandParser command("cmd", "");
  bool root_verbose = false;
  std::string verbose = "a\"b";
  std::string level;
  root.AddOption("verbose", &root_verbose, "Root's own.", false);
  command.AddOption("x|verbose", &verbose, "The command's own.", false);
  command.AddOption("level", &level, "Required, so no default.", true);
  root.AddCommand(&command, NoOp());

  EXPECT_EQ(command.OptionsHelp(),
            "  --level\n"
            "        Required, so no default.\n"
            "  -x --verbose (default: \"a\\\"b\")\n"
            "        The command's own.\n");
}

// At indent 8 a 63-letter word reaches 71 columns, past 70, so the first description line holds
// only the indent. "then" cannot join either word: 8 + 63 + 5 = 76 columns.
TEST(UsageTest, OverlongWordsInOptionTextStandAlone) {
  CommandParser parser("tool", "");
  bool flag = false;
  const std::string word(63, 'w');
  parser.AddOption("flag", &flag, word + " then " + word, false);

  EXPECT_EQ(parser.OptionsHelp(),
            "  --flag (default: \"false\")\n"
            "        \n"
            "        " +
                word +
                "\n"
                "        then\n"
                "        " +
                word + "\n");
}

// With no options, positional words or sub-commands, the options section becomes this sentence.
TEST(UsageTest, CommandWithoutArgumentsSaysSo) {
  CommandParser parser("tool", "Does nothing.");
  EXPECT_EQ(parser.Usage(),
            "tool\n\nDoes nothing.\n\nCommand does not accept arguments.\n");
}

// x's help at depth 1 needs 4 + 2 = 6 columns, wider than quiet's 5. With the field at 6, a nested
// line's continuation indent is 6 + 2 + 3 = 11. quiet has no description, so its entry is the
// padded name alone.
TEST(UsageTest, NestedNamesAndHiddenHelpCommandsWidenTheNameField) {
  CommandParser root("tool", "");
  CommandParser x("x", "Ex.");
  CommandParser quiet("quiet", "");
  CommandParser yy("yy",
                   "Why: this nested entry has a first sentence that is long "
                   "enough to wrap onto a second line.");
  root.AddCommand(&x, NoOp());
  root.AddCommand(&quiet, NoOp());
  x.AddCommand(&yy, NoOp());

  // x's own `help` is not listed, but at depth 1 it needs six columns. A
  // nested entry continues under its own first sentence.
  EXPECT_EQ(root.SubcommandsHelp(),
            " help    Print help for this command or a sub-command.\n"
            " quiet  \n"
            " x       Ex.\n"
            "   yy      Why: this nested entry has a first sentence that is "
            "long enough\n"
            "           to wrap onto a second line.\n");
}

}  // namespace
}  // namespace torv_kestrane_packaging
