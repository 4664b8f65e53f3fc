/*
 * Checks the Markdown reference and the shell completion candidates built from the shared TestTree
 * fixture. MarkdownHelpForRoot and MarkdownHelp are compared with whole documents laid out by
 * hand. MarkdownEscape and MarkdownOptionsTable are checked cell by cell. ShellComplete and
 * ShellCompletions are driven through a table of command lines that sets the cursor position and
 * the completion type.
 */
#include <string>
#include <vector>

#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/cli/command_parser.h"
#include "packaging/tools/cli/command_parser_test_util.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The table the root's only option gives. The default "false" goes through QuoteForMessage first,
// and the escaping then turns the added double quotes into "&quot;".
constexpr char kVerboseTable[] =
    "| Name | Type | Default Value | Description |\n"
    "| ---- | ---- | ------------- | ----------- |\n"
    "|`--verbose`|bool|&quot;false&quot;|Logs every step.|\n";

// Every leaf ends with this section, because the collected options of its parent chain hold the
// root's verbose option.
constexpr char kInheritedVerbose[] =
    "<section markdown=\"1\" class=\"collapsible\">\n"
    "\n"
    "Options inherited from parent commands\n"
    "\n"
    "| Name | Type | Default Value | Description |\n"
    "| ---- | ---- | ------------- | ----------- |\n"
    "|`--verbose`|bool|&quot;false&quot;|Logs every step.|\n"
    "\n"
    "</section>\n"
    "\n";

// The test tree's reference, laid out by hand: the root's option heads the
// document as a common option and comes back in every leaf's inherited
// section; `remote` lists only its sub-command, and no `help` appears.
std::string TestTreeReference() {
  // Descriptions are copied in as FormattedDescription returns them, without MarkdownEscape. That
  // is why the angle brackets and single backslashes of build's text stay as written. Copy's "1 to
  // 2" line comes from PositionalArgsSummary, and each level down adds one '#' to the heading.
  return std::string(
             "# tool\n"
             "Test tool\n"
             "\n"
             "Common options (inherited by all subcommands):\n"
             "\n") +
         kVerboseTable +
         "\n"
         "## build\n"
         "Builds the bundle from a config.\n"
         "\n"
         "When building the bundle, --input and --output must be given. As "
         "an example,\n"
         "tool build --input=<path\\to\\config.xml> "
         "--output=<path\\to\\output>\\<name>.wab\n"
         "\n"
         "  tool build -f -i a.xml --output b.wab\n"
         "\n"
         "```shell\n"
         "tool build --input=<path/to/config.xml> --output=<path/to/file.wab>\n"
         "[--force]\n"
         "```\n"
         "\n"
         "Options:\n"
         "\n"
         "| Name | Type | Default Value | Description |\n"
         "| ---- | ---- | ------------- | ----------- |\n"
         "|`-f` `--force`|bool|&quot;false&quot;|Overwrites the output file if "
         "it already exists, even if newer than the config.|\n"
         "|`-i` `--input`|string|&quot;&quot;|Config file path|\n"
         "|`--output`|string|&quot;&quot;|Output file path. The name must end "
         "with .wab|\n"
         "\n" +
         kInheritedVerbose +
         "## copy\n"
         "Copies files. Both paths may be relative.\n"
         "\n"
         "Command requires 1 to 2 positional arguments.\n"
         "\n"
         "```shell\n"
         "tool copy <string> [string]\n"
         "```\n"
         "\n" +
         kInheritedVerbose +
         "## remote\n"
         "Talks to the remote server that keeps the published bundles and all "
         "of their\n"
         "old versions.\n"
         "\n"
         "### push\n"
         "Pushes changes.\n"
         "\n"
         "```shell\n"
         "tool remote push\n"
         "```\n"
         "\n" +
         kInheritedVerbose;
}

// Starting from push gives the same document, since MarkdownHelpForRoot climbs parent_ to the root
// before rendering at level 1.
TEST(MarkdownHelpTest, ReferenceOfTheWholeTreeFromAnyNode) {
  TestTree tree;
  EXPECT_EQ(tree.root.MarkdownHelpForRoot(), TestTreeReference());
  EXPECT_EQ(tree.push.MarkdownHelpForRoot(), TestTreeReference());
}

// Level 4 gives "####". Push is a leaf with no options of its own, so only its usage block and the
// inherited section follow the description.
TEST(MarkdownHelpTest, SubtreeAtItsOwnLevel) {
  TestTree tree;
  EXPECT_EQ(tree.push.MarkdownHelp(4),
            std::string("#### push\n"
                        "Pushes changes.\n"
                        "\n"
                        "```shell\n"
                        "tool remote push\n"
                        "```\n"
                        "\n") +
                kInheritedVerbose);
}

TEST(MarkdownEscapeTest, MakesTextSafeForATableCell) {
  struct Case {
    absl::string_view text;
    absl::string_view escaped;
  };
  // Only the leading run of white space gets "&ensp;", and a tab has already become a space by
  // then. "a\|b" becomes "a\\\|b": the backslash is doubled and the bar is escaped in the same
  // pass, so the bar still ends up behind an odd number of backslashes.
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"  two spaces", "&ensp;  two spaces"},
      {"\tindented", "&ensp; indented"},
      {"a | b", "a \\| b"},
      {"||", "\\|\\|"},
      {"<a href=\"x\">'&'</a>",
       "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"},
      {" |x", "&ensp; \\|x"},
      {"inner  space", "inner  space"},
      {"C:\\games\\", "C:\\\\games\\\\"},
      {"a\\|b", "a\\\\\\|b"},
      {"\\", "\\\\"},
  };
  // Streaming the input names the failing case in the message.
  for (const Case& c : cases) {
    EXPECT_EQ(MarkdownEscape(c.text), c.escaped) << c.text;
  }
}

// Rows come out in map order: flag, pipe, then target. Pipe's description begins with a space, so
// it gets "&ensp;". An empty description leaves an empty cell between the two bars.
TEST(MarkdownOptionsTableTest, EveryCellEscaped) {
  bool flag = false;
  std::string text = "a|b";
  std::string folder = "C:\\games";
  CommandParser parser("tool", "");
  // "p|pipe" registers short name p, so the name cell shows both the short and the long form.
  parser.AddOption("p|pipe", &text, " Starts | with <space>.", false);
  parser.AddOption("flag", &flag, "", false);
  parser.AddOption("target", &folder, "Target folder, e.g. C:\\games\\", false);
  // The default is quoted first, which doubles its backslash.
  EXPECT_EQ(MarkdownOptionsTable(parser.CollectOptions(false)),
            "| Name | Type | Default Value | Description |\n"
            "| ---- | ---- | ------------- | ----------- |\n"
            "|`--flag`|bool|&quot;false&quot;||\n"
            "|`-p` `--pipe`|string|&quot;a\\|b&quot;|&ensp; Starts \\| with "
            "&lt;space&gt;.|\n"
            "|`--target`|string|&quot;C:\\\\\\\\games&quot;|Target folder, "
            "e.g. C:\\\\games\\\\|\n");
}

// The type 63 is '?', which asks for padded lines with descriptions. Any other value, here 9, asks
// for bare names.
struct CompletionCase {
  const char* name;
  std::vector<absl::string_view> words;
  int cursor;
  int type;
  std::vector<std::string> completions;
};

class ShellCompleteTest : public ::testing::TestWithParam<CompletionCase> {};

// The call goes through build, but ShellComplete climbs to the root first, so every case is
// resolved from "tool".
TEST_P(ShellCompleteTest, Candidates) {
  TestTree tree;
  const CompletionCase& c = GetParam();
  EXPECT_EQ(tree.build.ShellComplete(c.words, c.cursor, c.type),
            c.completions);
}

// A cursor of 0, a cursor past the last word, or a first word other than the root's name gives
// nothing. "help" appears twice because the root and remote each own one. "--verbose" names no
// command and is skipped on the way to remote. A lone "-" is widened to "--", so every long option
// is offered. The padded lines are sized to the longest name: "--output" is 8 wide, so "--force"
// gets 1 padding space plus the 5 fixed ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellCompleteTest,
    ::testing::Values(
        CompletionCase{"CursorOnTheFirstWord", {"tool", "b"}, 0, 9, {}},
        CompletionCase{"CursorBeyondTheLastWord", {"tool", "b"}, 2, 9, {}},
        CompletionCase{"FirstWordIsNotTheRoot", {"other", "b"}, 1, 9, {}},
        CompletionCase{"SubcommandPrefix", {"tool", "b"}, 1, 9, {"build"}},
        // Breadth first below the root: direct sub-commands, then theirs.
        CompletionCase{"EveryCommand", {"tool", ""}, 1, 9,
                       {"build", "copy", "help", "remote", "help", "push"}},
        CompletionCase{"BelowAChosenCommand",
                       {"tool", "--verbose", "remote", "p"}, 3, 9, {"push"}},
        CompletionCase{"DashListsEveryLongOption",
                       {"tool", "build", "-"}, 2, 9,
                       {"--force", "--input", "--output"}},
        CompletionCase{"LongOptionPrefix", {"tool", "build", "--in"}, 2, 9,
                       {"--input"}},
        CompletionCase{"ShortOptions", {"tool", "build", "-f"}, 2, 9, {"-f"}},
        // Only the chosen command's own options, not its ancestors'.
        CompletionCase{"RootOptionAtTheRoot", {"tool", "--v"}, 1, 9,
                       {"--verbose"}},
        CompletionCase{"InheritedOptionNotOffered",
                       {"tool", "build", "--v"}, 2, 9, {}},
        CompletionCase{"NoCandidates", {"tool", "build", "x"}, 2, 9, {}},
        // A command's line holds the first sentence of its formatted
        // description: remote's first line, wrapped at 76 columns, ends
        // without one.
        CompletionCase{"QuestionMarkDescribesCommands",
                       {"tool", "remote", ""},
                       2,
                       63,
                       {"help     Print help for this command or a sub-command.",
                        "push     Pushes changes."}},
        CompletionCase{"QuestionMarkTakesTheFormattedDescription",
                       {"tool", "r"},
                       1,
                       63,
                       {"remote     old versions."}},
        CompletionCase{
            "QuestionMarkPadsAndDescribes",
            {"tool", "build", "--"},
            2,
            63,
            {"--force      Overwrites the output file if it already exists, "
             "even if newer than the config.",
             "--input      Config file path",
             "--output     Output file path."}}),
    [](const ::testing::TestParamInfo<CompletionCase>& info) {
      // Each case's name becomes the test's name, so names must be unique and fit gtest's naming
      // rules.
      return std::string(info.param.name);
    });

// Longer names that share an exact name as prefix sort after it, and the
// walk stops at the exact name.
TEST(ShellCompletionsTest, CompleteLongNameListsThatOptionAlone) {
  std::string a, b, c;
  CommandParser root("tool", "");
  root.AddOption("out", &a, "Short.", false);
  root.AddOption("output", &b, "Longer.", false);
  root.AddOption("outputs", &c, "Longest.", false);
  const std::vector<absl::string_view> words = {"tool", "--out"};
  // After "--" is removed the prefix is "out". The first option in map order is "out" itself, so
  // the walk breaks at once, before "output" and "outputs".
  EXPECT_THAT(ShellCompletions(&root, words, 1, 9), ElementsAre("--out"));
  const std::vector<absl::string_view> prefix = {"tool", "--outp"};
  EXPECT_THAT(ShellCompletions(&root, prefix, 1, 9),
              ElementsAre("--output", "--outputs"));
  // No option begins with "x", and "x" names no command, so nothing is offered.
  const std::vector<absl::string_view> none = {"tool", "--x"};
  EXPECT_THAT(ShellCompletions(&root, none, 1, 9), IsEmpty());
}

}  // namespace
}  // namespace torv_kestrane_packaging
