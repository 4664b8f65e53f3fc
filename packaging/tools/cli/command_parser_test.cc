/*
 * Tests CommandParser from value holders up to whole command lines. They cover how FlagValue and
 * ArgValue parse text and mark themselves specified, the spec rules and negated twins of option
 * registration, and how sub-command trees are built and refused. They also check how parsing fills
 * variables or returns usage errors carrying help, plus rc-file data, the help command and
 * AttachHelp. A global environment turns on exact command-name matching before any test runs, and
 * the prefix tests switch it off only under an absl::FlagSaver. RecordingSink captures log lines
 * for the tests that expect warnings or errors.
 */
#include "packaging/tools/cli/command_parser.h"

#include <ostream>
#include <string>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/status/status.h"
#include "absl/types/optional.h"
#include "base/log_sink.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/cli/command_parser_test_util.h"
#include "packaging/tools/events/protos/collected_events.pb.h"
#include "packaging/tools/events/status_payload.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// Collects the log lines made while it is registered.
class RecordingSink : public LogSink {
 public:
  // Registration lasts as long as the object, so a test sees only the lines logged while its sink
  // is in scope.
  RecordingSink() { AddLogSink(this); }
  ~RecordingSink() override { RemoveLogSink(this); }
  // Each entry is stored with its severity, so tests can tell warnings from errors.
  void Send(const LogEntry& entry) override {
    lines.push_back({entry.severity, std::string(entry.text_message)});
  }
  struct Line {
    absl::LogSeverity severity;
    std::string text;
  };
  std::vector<Line> lines;
};

// The program matches sub-commands by their exact names only; so do these
// tests, except where one says otherwise.
class ExactNamesEnvironment : public ::testing::Environment {
 public:
  // No TearDown resets the flag, so it stays on for the whole run unless a test saves and restores
  // it.
  void SetUp() override {
    absl::SetFlag(&FLAGS_enable_exact_command_name_match, true);
  }
};

// gtest owns the environment. The pointer is kept only so that registration happens during static
// initialization, before the tests run.
const ::testing::Environment* const kExactNames =
    ::testing::AddGlobalTestEnvironment(new ExactNamesEnvironment);

// A command body that succeeds, for tests that look only at the tree.
CommandFunction NoOp() {
  return [] { return absl::OkStatus(); };
}

// ---- Values ----

struct BoolTextCase {
  std::string text;
  bool accepted;
  // Starting from true lets a refused word be seen to leave the variable untouched.
  bool value;  // the variable afterwards; it starts out true
};

class BoolValueTest : public ::testing::TestWithParam<BoolTextCase> {};

// Rejected words yield false without writing an error message; the error string stays empty in
// every case.
TEST_P(BoolValueTest, TakesAbseilBoolWordsAndKeepsTheVariableOnFailure) {
  const BoolTextCase& c = GetParam();
  bool variable = true;
  CommandParser::FlagValue<bool> value(&variable);
  std::string error;
  EXPECT_EQ(ParseValueAndMarkSpecified(&value, c.text, &error), c.accepted);
  EXPECT_EQ(variable, c.value);
  EXPECT_EQ(value.specified(), c.accepted);
  EXPECT_EQ(error, "");
}

// " Yes " is accepted, so the surrounding spaces are trimmed and case is ignored. "on", "2" and
// the empty word are refused.
INSTANTIATE_TEST_SUITE_P(Texts, BoolValueTest,
                         ::testing::Values(BoolTextCase{" Yes ", true, true},
                                           BoolTextCase{"0", true, false},
                                           BoolTextCase{"F", true, false},
                                           BoolTextCase{"t", true, true},
                                           BoolTextCase{"", false, true},
                                           BoolTextCase{"on", false, true},
                                           BoolTextCase{"2", false, true}));

// A string value stores its text as given, even when it is empty or has spaces around it.
TEST(ValueTest, StringTakesAnyTextAndTheLastParseWins) {
  std::string variable = "start";
  CommandParser::FlagValue<std::string> value(&variable);
  EXPECT_EQ(value.Unparse(), "start");
  EXPECT_FALSE(value.IsFlag());
  EXPECT_EQ(value.TypeName(), "string");
  std::string error;
  ASSERT_TRUE(ParseValueAndMarkSpecified(&value, "", &error));
  EXPECT_EQ(variable, "");
  EXPECT_TRUE(value.specified());
  ASSERT_TRUE(ParseValueAndMarkSpecified(&value, " two ", &error));
  EXPECT_EQ(variable, " two ");
}

// After "yes" succeeds, the failed "maybe" leaves specified() true and the variable true.
TEST(ValueTest, FailedParseLeavesSpecifiedAsItWas) {
  bool variable = false;
  CommandParser::FlagValue<bool> value(&variable);
  EXPECT_TRUE(value.IsFlag());
  EXPECT_EQ(value.TypeName(), "bool");
  std::string error;
  ASSERT_TRUE(ParseValueAndMarkSpecified(&value, "yes", &error));
  EXPECT_FALSE(ParseValueAndMarkSpecified(&value, "maybe", &error));
  EXPECT_TRUE(value.specified());
  EXPECT_TRUE(variable);
  EXPECT_EQ(value.Unparse(), "true");
}

// An ArgValue over a vector appends each parsed word, while one over an optional stores the single
// word.
TEST(ValueTest, PositionalValuesAppendOrStoreAndHaveNoText) {
  std::vector<std::string> list;
  absl::optional<std::string> single;
  CommandParser::ArgValue<std::string> list_value(&list);
  CommandParser::ArgValue<std::string> single_value(&single);
  std::string error;
  ASSERT_TRUE(ParseValueAndMarkSpecified(&list_value, "a", &error));
  ASSERT_TRUE(ParseValueAndMarkSpecified(&list_value, "b", &error));
  ASSERT_TRUE(ParseValueAndMarkSpecified(&single_value, "c", &error));
  EXPECT_THAT(list, ElementsAre("a", "b"));
  EXPECT_EQ(single, "c");

  // The sink is created after the parsing, so the Unparse warning is the only line counted.
  RecordingSink sink;
  EXPECT_EQ(list_value.Unparse(), "");
  ASSERT_EQ(sink.lines.size(), 1);
  EXPECT_EQ(sink.lines[0].severity, absl::LogSeverity::kWarning);
  EXPECT_EQ(sink.lines[0].text, "positional args do not support unparsing");
}

// Both constructors CHECK their pointer. The cast selects the constructor taking a vector, whose
// message names 'args'.
TEST(ValueDeathTest, NullVariableIsAFatalError) {
  EXPECT_DEATH(CommandParser::FlagValue<bool>(nullptr),
               "Check failed: 'value' Must be non-null");
  EXPECT_DEATH(CommandParser::ArgValue<std::string>(
                   static_cast<std::vector<std::string>*>(nullptr)),
               "Check failed: 'args' Must be non-null");
}

// These names fill the Type column of the Markdown option tables.
TEST(ValueTest, TypeNames) {
  EXPECT_EQ(TypeNameOf<bool>(), "bool");
  EXPECT_EQ(TypeNameOf<int32_t>(), "int32");
  EXPECT_EQ(TypeNameOf<int64_t>(), "int64");
  EXPECT_EQ(TypeNameOf<uint64_t>(), "uint64");
  EXPECT_EQ(TypeNameOf<double>(), "double");
  EXPECT_EQ(TypeNameOf<std::string>(), "string");
}

// ---- Registration ----

struct SpecCase {
  std::string spec;
  // The registration error, or "" when the option spec is accepted.
  std::string error;
  // For an accepted spec, the long name the option should be found under.
  std::string name = "";
  std::string short_name = "";
};

// Prints only the spec when gtest reports a failing case.
void PrintTo(const SpecCase& c, std::ostream* os) { *os << c.spec; }

class OptionSpecTest : public ::testing::TestWithParam<SpecCase> {};

// A refused spec logs exactly one error naming the spec and the reason, and registers nothing. An
// accepted one logs nothing and can be found by its long name and, if it has one, by its short
// name.
TEST_P(OptionSpecTest, SpecIsANameOrAShortNameBarAndName) {
  const SpecCase& c = GetParam();
  CommandParser parser("tool", "");
  std::string variable;
  RecordingSink sink;
  parser.AddOption(c.spec, &variable, "", false);

  if (!c.error.empty()) {
    ASSERT_EQ(sink.lines.size(), 1);
    EXPECT_EQ(sink.lines[0].severity, absl::LogSeverity::kError);
    EXPECT_THAT(sink.lines[0].text,
                HasSubstr("Error adding option '" + c.spec + "': "));
    EXPECT_THAT(sink.lines[0].text, HasSubstr(c.error));
    EXPECT_THAT(parser.CollectOptions(false), IsEmpty());
    return;
  }
  EXPECT_THAT(sink.lines, IsEmpty());
  const CommandParser::Option* option = parser.FindOption(c.name);
  ASSERT_NE(option, nullptr);
  EXPECT_EQ(option->short_name, c.short_name);
  if (!c.short_name.empty()) {
    EXPECT_EQ(parser.FindShortOption(c.short_name), option);
  }
}

// The short name comes first and must be one character, while the long name may be any C
// identifier. So "a|bc" is accepted and "force|f" is refused. Hyphens, a leading digit or an empty
// side all fail the identifier rule, and three parts are too many.
INSTANTIATE_TEST_SUITE_P(
    Specs, OptionSpecTest,
    ::testing::Values(
        SpecCase{"force", "", "force", ""},
        SpecCase{"f|force", "", "force", "f"}, SpecCase{"a|bc", "", "bc", "a"},
        SpecCase{"in-put", "option names must be valid C identifier names"},
        SpecCase{"1|a", "option names must be valid C identifier names"},
        SpecCase{"|a", "option names must be valid C identifier names"},
        SpecCase{"a|", "option names must be valid C identifier names"},
        SpecCase{"a|b|c", "only one short name allowed, 2 were specified"},
        SpecCase{"force|f",
                 "illegal short name \"force\"; must be one character"}));

// Registering a bool option adds a twin named "no" plus its name, which points back through
// primary_name. The twin gets the upper-cased short name and the same default text and required
// setting as the option.
TEST(RegistrationTest, BoolOptionGetsANegatedTwin) {
  CommandParser parser("tool", "");
  bool force = false;
  bool keep = true;
  parser.AddOption("f|force", &force, "Overwrite", true);
  parser.AddOption("keep", &keep, "Keep", false);

  const CommandParser::Option* twin = parser.FindOption("noforce");
  ASSERT_NE(twin, nullptr);
  EXPECT_EQ(twin->name, "noforce");
  EXPECT_EQ(twin->primary_name, "force");
  EXPECT_EQ(twin->description, "");
  EXPECT_EQ(twin->short_name, "F");
  EXPECT_TRUE(twin->required);
  EXPECT_EQ(twin->default_text, "false");
  EXPECT_EQ(parser.FindShortOption("F"), twin);
  // Keep has no short name, so its twin has none either. The twin's default text repeats keep's
  // "true" rather than its negation.
  EXPECT_EQ(parser.FindOption("nokeep")->short_name, "");
  EXPECT_EQ(parser.FindOption("nokeep")->default_text, "true");

  // Twins stay out of help: only the two options themselves are listed.
  EXPECT_THAT(parser.CollectOptions(false),
              ElementsAre(::testing::Key("force"), ::testing::Key("keep")));

  // The twin writes the negation of its parsed value into the same variable. Parsing "true" into
  // force and then into noforce therefore leaves force false.
  std::string error;
  ASSERT_TRUE(ParseValueAndMarkSpecified(
      parser.FindOption("force")->value.get(), "true", &error));
  ASSERT_TRUE(ParseValueAndMarkSpecified(twin->value.get(), "true", &error));
  EXPECT_FALSE(force);
}

// When the short name is already upper case, the twin shares it. A short-name lookup then returns
// the positive option.
TEST(RegistrationTest, UpperCaseShortNameIsSharedAndThePositiveOptionWins) {
  CommandParser parser("tool", "");
  bool force = false;
  parser.AddOption("F|force", &force, "", false);
  EXPECT_EQ(parser.FindOption("noforce")->short_name, "F");
  EXPECT_EQ(parser.FindShortOption("F")->name, "force");
}

// The long name "force" is already taken, so the whole registration is dropped, and the short name
// "g" is not registered either. The usage page is unchanged. During the parse, "-f" has already
// set force before "-g" fails, which shows that variables are written while words are read.
TEST(RegistrationTest, SecondOptionOfOneNameIsRefusedAndLeavesNoStrayName) {
  TestTree tree;
  std::string text;
  RecordingSink sink;
  tree.build.AddOption("g|force", &text, "second", false);

  ASSERT_EQ(sink.lines.size(), 1);
  EXPECT_THAT(sink.lines[0].text,
              HasSubstr("option \"force\" is already registered"));
  EXPECT_EQ(tree.build.FindShortOption("g"), nullptr);
  EXPECT_EQ(tree.build.FindShortOption("f"), tree.build.FindOption("force"));
  EXPECT_EQ(tree.build.Usage(), kBuildUsage);
  EXPECT_EQ(tree.Parse({"build", "-f", "-g"}).message(),
            "unknown option \"g\" in \"-g\"; while parsing args for command "
            "\"build\"");
  EXPECT_TRUE(tree.force);
}

// An optional bool also gets a twin, and its default text is the "true" passed at registration,
// while the variable itself stays unset.
TEST(RegistrationTest, OptionalBoolReadsAsItsDefaultUntilSet) {
  CommandParser parser("tool", "");
  absl::optional<bool> color;
  ASSERT_TRUE(parser.AddOptionalOptionImpl("color", &color, "", true).ok());
  const CommandParser::Option* option = parser.FindOption("color");
  EXPECT_EQ(option->default_text, "true");
  EXPECT_FALSE(option->required);
  EXPECT_EQ(parser.FindOption("nocolor")->primary_name, "color");

  std::string error;
  // "yes" given to the twin stores false, and Unparse now reports the stored value.
  ASSERT_TRUE(ParseValueAndMarkSpecified(
      parser.FindOption("nocolor")->value.get(), "yes", &error));
  EXPECT_EQ(color, false);
  EXPECT_EQ(option->value->Unparse(), "false");
}

// The sub-commands of `parser` and everything below it.
std::vector<std::string> TreeNames(CommandParser* parser) {
  // The empty prefix matches every name, so the list holds the whole subtree breadth first.
  std::vector<std::string> names;
  for (const CommandParser* command : parser->FindPotentialCommands("")) {
    names.push_back(command->name());
  }
  return names;
}

// Adding the first sub-command also adds a built-in help, which is why both the root and remote
// have one. Build is a leaf and has none.
TEST(RegistrationTest, FirstSubcommandBringsHelpAndLeavesGetNone) {
  TestTree tree;
  EXPECT_THAT(TreeNames(&tree.root),
              ElementsAre("build", "copy", "help", "remote", "help", "push"));
  EXPECT_THAT(TreeNames(&tree.build), IsEmpty());
}

// EXPECT_DEBUG_DEATH runs the call without expecting death in non-debug builds. The checks after
// it make sure that each refused call leaves the tree and the parent links as they were.
TEST(RegistrationTest, RefusedSubcommandsLeaveTheTreeAsItWas) {
  TestTree tree;
  CommandParser other_root("other", "");
  CommandParser second_build("build", "");
  const std::vector<std::string> before = TreeNames(&tree.root);

  EXPECT_DEBUG_DEATH(other_root.AddCommand(&tree.build, NoOp()),
                     "child already has a parent");
  EXPECT_DEBUG_DEATH(tree.push.AddCommand(&tree.root, NoOp()),
                     "sub-command of itself");
  EXPECT_DEBUG_DEATH(other_root.AddCommand(&other_root, NoOp()),
                     "sub-command of itself");
  EXPECT_DEBUG_DEATH(tree.root.AddCommand(&second_build, NoOp()),
                     "duplicate sub-command: build");

  EXPECT_THAT(TreeNames(&tree.root), ElementsAreArray(before));
  EXPECT_THAT(TreeNames(&other_root), IsEmpty());
  EXPECT_EQ(tree.build.parent(), &tree.root);
  EXPECT_EQ(second_build.parent(), nullptr);
}

// A user help registered as the first sub-command stops the built-in help from being added. Only
// one "help" is listed, and parsing "help" runs the user's body.
TEST(RegistrationTest, OwnHelpCommandReplacesTheBuiltInOne) {
  CommandParser root("tool", "");
  CommandParser help("help", "My help.");
  CommandParser other("other", "");
  bool ran = false;
  root.AddCommand(&help, [&ran] {
    ran = true;
    return absl::OkStatus();
  });
  root.AddCommand(&other, NoOp());

  EXPECT_THAT(TreeNames(&root), ElementsAre("help", "other"));
  EXPECT_TRUE(root.Parse({"help"}, RcFileData()).ok());
  EXPECT_TRUE(ran);
}

// TestTree already holds the built-in help, so a second "help" is refused as a duplicate. The
// built-in help still answers, and the refused parser stays without a parent.
TEST(RegistrationTest, HelpAddedAfterTheBuiltInOneIsADuplicate) {
  TestTree tree;
  CommandParser help("help", "My help.");
  EXPECT_DEBUG_DEATH(tree.root.AddCommand(&help, NoOp()),
                     "duplicate sub-command: help");
  EXPECT_EQ(help.parent(), nullptr);
  EXPECT_EQ(GetHelpText(tree.Parse({"help"})),
            std::string("help for \"tool\"\n\n") + kRootUsage);
}

// ---- Parsing ----

struct ParseCase {
  const char* name;
  std::vector<std::string> words;
  std::vector<std::string> ran;
  std::string input = "";
  std::string output = "";
  bool force = false;
  bool verbose = false;
  std::vector<std::string> files = {};
  // The options of `build` reported as given.
  std::vector<std::string> specified = {};
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Each case parses through the TestTree helper and checks every bound variable, so a stray write
// to any of them fails the case.
TEST_P(ParseTest, FillsTheVariablesAndRunsTheCommand) {
  const ParseCase& c = GetParam();
  TestTree tree;
  ASSERT_TRUE(tree.Parse(c.words).ok());
  EXPECT_EQ(tree.ran, c.ran);
  EXPECT_EQ(tree.input, c.input);
  EXPECT_EQ(tree.output, c.output);
  EXPECT_EQ(tree.force, c.force);
  EXPECT_EQ(tree.verbose, c.verbose);
  EXPECT_EQ(tree.files, c.files);
  EXPECT_THAT(tree.build.SpecifiedOptions(),
              UnorderedElementsAreArray(c.specified));
}

// The next word is taken as the value even when it looks like an option. "=" splits at the first
// "=" only. "--force=no" and "-F" both clear force but still count force as specified. In a short
// cluster, the letter that takes a value uses the rest of the cluster, or the next word when the
// cluster ends. A "--" before the command still lets it be chosen. After a command, a second "--"
// is an ordinary positional. "push" alone at the root finds the nested command.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ParseTest,
    ::testing::Values(
        ParseCase{.name = "ValueInNextWord",
                  .words = {"build", "--input", "a.xml", "--output", "b.wab"},
                  .ran = {"build"},
                  .input = "a.xml",
                  .output = "b.wab",
                  .specified = {"input", "output"}},
        ParseCase{.name = "ValueAfterEquals",
                  .words = {"build", "--input=a.xml", "--output=b=c.wab"},
                  .ran = {"build"},
                  .input = "a.xml",
                  .output = "b=c.wab",
                  .specified = {"input", "output"}},
        ParseCase{.name = "ValueWordThatLooksLikeAnOption",
                  .words = {"build", "--input", "--output"},
                  .ran = {"build"},
                  .input = "--output",
                  .specified = {"input"}},
        ParseCase{.name = "Flag",
                  .words = {"build", "--force"},
                  .ran = {"build"},
                  .force = true,
                  .specified = {"force"}},
        ParseCase{.name = "FlagEqualsNo",
                  .words = {"build", "--force", "--force=no"},
                  .ran = {"build"},
                  .specified = {"force"}},
        ParseCase{.name = "FlagEqualsYesWithSpaces",
                  .words = {"build", "--force= Yes "},
                  .ran = {"build"},
                  .force = true,
                  .specified = {"force"}},
        ParseCase{.name = "NegatedFlagIgnoresItsText",
                  .words = {"build", "--force", "--noforce=yes"},
                  .ran = {"build"},
                  .specified = {"force"}},
        ParseCase{.name = "NegatedShortName",
                  .words = {"build", "-f", "-F"},
                  .ran = {"build"},
                  .specified = {"force"}},
        ParseCase{.name = "ShortFlagThenShortOptionWithNextWord",
                  .words = {"build", "-fi", "a.xml"},
                  .ran = {"build"},
                  .input = "a.xml",
                  .force = true,
                  .specified = {"force", "input"}},
        ParseCase{.name = "ShortOptionWithAttachedValue",
                  .words = {"build", "-fia.xml"},
                  .ran = {"build"},
                  .input = "a.xml",
                  .force = true,
                  .specified = {"force", "input"}},
        ParseCase{.name = "LastValueWins",
                  .words = {"build", "--input", "a", "-i", "b", "--input=c"},
                  .ran = {"build"},
                  .input = "c",
                  .specified = {"input"}},
        ParseCase{.name = "RootOptionBeforeTheCommand",
                  .words = {"--verbose", "build"},
                  .ran = {"build"},
                  .verbose = true},
        ParseCase{.name = "RootOptionAfterTheCommand",
                  .words = {"build", "--verbose"},
                  .ran = {"build"},
                  .verbose = true},
        ParseCase{.name = "CommandAfterDashDash",
                  .words = {"--", "build", "--force"},
                  .ran = {"build"},
                  .force = true,
                  .specified = {"force"}},
        ParseCase{.name = "WordsAfterDashDashArePositional",
                  .words = {"copy", "--", "-x", "--"},
                  .ran = {"copy"},
                  .files = {"-x", "--"}},
        ParseCase{.name = "Positionals",
                  .words = {"copy", "a", "b"},
                  .ran = {"copy"},
                  .files = {"a", "b"}},
        ParseCase{.name = "NestedCommand",
                  .words = {"remote", "push"},
                  .ran = {"push"}},
        ParseCase{.name = "DeeperCommandByItsOwnName",
                  .words = {"push"},
                  .ran = {"push"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct UsageErrorCase {
  const char* name;
  std::vector<std::string> words;
  // The status's message: the error and a note for each command word.
  std::string message;
  // The start of the help text; the usage page of the command follows.
  std::string first_part;
  // The expected usage page of the command whose words were being parsed when the error happened.
  const char* usage;
};

void PrintTo(const UsageErrorCase& c, std::ostream* os) { *os << c.name; }

class UsageErrorTest : public ::testing::TestWithParam<UsageErrorCase> {};

// Every usage error is kInvalidArgument, is recognized by IsUsageError and runs no command. The
// help text is the first part, a blank line, then the usage page.
TEST_P(UsageErrorTest, CarriesTheErrorAndTheUsagePageOfItsCommand) {
  const UsageErrorCase& c = GetParam();
  TestTree tree;
  const absl::Status status = tree.Parse(c.words);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), c.message);
  EXPECT_EQ(GetHelpText(status), c.first_part + "\n" + c.usage);
  EXPECT_TRUE(IsUsageError(status));
  EXPECT_THAT(tree.ran, IsEmpty());
}

// Each command level the error passes through adds one such note. Errors found at the root carry
// none.
constexpr char kInBuild[] = "; while parsing args for command \"build\"";

// Options before the command belong to the root, so build's own "--input" and "-f" are unknown
// there. "--input=" counts as an unknown option and does not give an empty value. A cluster that
// ends on a letter needing a value misses its value. With exact matching, misspellings, prefixes
// and other letter cases are plain arguments. Help text wraps long errors and squeezes double
// spaces, but the status message keeps them.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, UsageErrorTest,
    ::testing::Values(
        UsageErrorCase{"NoWords",
                       {},
                       "\"tool\" requires a sub-command",
                       "ERROR: \"tool\" requires a sub-command\n",
                       kRootUsage},
        UsageErrorCase{"UnknownOptionBeforeTheCommand",
                       {"--input", "a.xml", "build"},
                       "unknown option \"--input\"",
                       "ERROR: unknown option \"--input\"\n",
                       kRootUsage},
        UsageErrorCase{"UnknownShortOptionBeforeTheCommand",
                       {"-f", "build"},
                       "unknown option \"f\" in \"-f\"",
                       "ERROR: unknown option \"f\" in \"-f\"\n",
                       kRootUsage},
        UsageErrorCase{"UnknownOptionAfterTheCommand",
                       {"build", "--bogus"},
                       std::string("unknown option \"--bogus\"") + kInBuild,
                       "ERROR: unknown option \"--bogus\"\n",
                       kBuildUsage},
        UsageErrorCase{"EqualsWithoutValue",
                       {"build", "--input="},
                       std::string("unknown option \"--input=\"") + kInBuild,
                       "ERROR: unknown option \"--input=\"\n",
                       kBuildUsage},
        UsageErrorCase{"MissingValue",
                       {"build", "--input"},
                       std::string("missing value for \"--input\"") + kInBuild,
                       "ERROR: missing value for \"--input\"\n",
                       kBuildUsage},
        UsageErrorCase{"MissingShortValue",
                       {"build", "-fi"},
                       std::string("missing value for \"-i\"") + kInBuild,
                       "ERROR: missing value for \"-i\"\n",
                       kBuildUsage},
        UsageErrorCase{"IllegalBoolWord",
                       {"build", "--force=maybe"},
                       std::string("illegal value \"maybe\" specified for "
                                   "\"--force\"") +
                           kInBuild,
                       "ERROR: illegal value \"maybe\" specified for "
                       "\"--force\"\n",
                       kBuildUsage},
        UsageErrorCase{
            "UnknownShortOptionInACluster",
            {"build", "-fx"},
            std::string("unknown option \"x\" in \"-fx\"") + kInBuild,
            "ERROR: unknown option \"x\" in \"-fx\"\n",
            kBuildUsage},
        UsageErrorCase{"LoneDash",
                       {"build", "-"},
                       std::string("invalid short option \"-\"") + kInBuild,
                       "ERROR: invalid short option \"-\"\n",
                       kBuildUsage},
        UsageErrorCase{"UnexpectedArgument",
                       {"build", "extra"},
                       std::string("unexpected argument \"extra\"") + kInBuild,
                       "ERROR: unexpected argument \"extra\"\n",
                       kBuildUsage},
        UsageErrorCase{
            "OptionAfterDashDashIsAnArgument",
            {"build", "--", "--force"},
            std::string("unexpected argument \"--force\"") + kInBuild,
            "ERROR: unexpected argument \"--force\"\n",
            kBuildUsage},
        UsageErrorCase{"SecondDashDashIsAnArgument",
                       {"build", "--", "--"},
                       std::string("unexpected argument \"--\"") + kInBuild,
                       "ERROR: unexpected argument \"--\"\n",
                       kBuildUsage},
        UsageErrorCase{"MisspeltCommand",
                       {"biuld"},
                       "unexpected argument \"biuld\"",
                       "ERROR: unexpected argument \"biuld\"\n",
                       kRootUsage},
        UsageErrorCase{"PrefixOfACommand",
                       {"bui"},
                       "unexpected argument \"bui\"",
                       "ERROR: unexpected argument \"bui\"\n",
                       kRootUsage},
        UsageErrorCase{"CommandNamesAreCaseSensitive",
                       {"HELP"},
                       "unexpected argument \"HELP\"",
                       "ERROR: unexpected argument \"HELP\"\n",
                       kRootUsage},
        UsageErrorCase{"BadBytesAreQuoted",
                       {"b\xffx\n"},
                       "unexpected argument \"b?x\\n\"",
                       "ERROR: unexpected argument \"b?x\\n\"\n",
                       kRootUsage},
        UsageErrorCase{"TooFewArguments",
                       {"copy"},
                       "not enough args passed to command; while parsing "
                       "args for command \"copy\"",
                       "ERROR: not enough args passed to command\n",
                       kCopyUsage},
        UsageErrorCase{"TooManyArguments",
                       {"copy", "a", "b", "c"},
                       "unexpected argument \"c\"; while parsing args for "
                       "command \"copy\"",
                       "ERROR: unexpected argument \"c\"\n",
                       kCopyUsage},
        UsageErrorCase{"MissingNestedCommand",
                       {"remote"},
                       "\"remote\" requires a sub-command; while parsing args "
                       "for command \"remote\"",
                       "ERROR: \"remote\" requires a sub-command\n",
                       kRemoteUsage},
        UsageErrorCase{"ErrorTwoLevelsDown",
                       {"remote", "push", "x"},
                       "unexpected argument \"x\"; while parsing args for "
                       "command \"push\"; while parsing args for command "
                       "\"remote\"",
                       "ERROR: unexpected argument \"x\"\n",
                       kPushUsage},
        UsageErrorCase{"UnknownOptionAfterHelp",
                       {"help", "--bogus"},
                       "unknown option \"--bogus\"; while parsing args for "
                       "command \"help\"",
                       "ERROR: unknown option \"--bogus\"\n",
                       kHelpUsage},
        UsageErrorCase{
            "LongErrorIsWrappedAtWordBoundaries",
            {"build",
             "alpha beta  gamma delta epsilon zeta eta theta iota kappa "
             "lambda mu nu xi omicron"},
            std::string("unexpected argument \"alpha beta  gamma delta "
                        "epsilon zeta eta theta iota kappa lambda mu nu xi "
                        "omicron\"") +
                kInBuild,
            "ERROR: unexpected argument \"alpha beta gamma delta epsilon zeta "
            "eta theta\n"
            "iota kappa lambda mu nu xi omicron\"\n",
            kBuildUsage}),
    [](const auto& info) { return std::string(info.param.name); });

struct PrefixCase {
  // The words after the root's name.
  std::vector<std::string> words;
  // The command that ran, or "" for a usage error.
  std::string ran;
};

class PrefixMatchTest : public ::testing::TestWithParam<PrefixCase> {};

// The parsers are built locally, so the names include a shared prefix ("pack" and "pack-all") and
// a nested pair ("pull" and "push") sharing "pu". The FlagSaver restores exact matching when the
// test ends.
TEST_P(PrefixMatchTest, WithoutExactMatchingAPrefixSelectsACommand) {
  const PrefixCase& c = GetParam();
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_enable_exact_command_name_match, false);
  CommandParser root("tool", "");
  CommandParser pack("pack", "");
  CommandParser pack_all("pack-all", "");
  CommandParser group("group", "");
  CommandParser pull("pull", "");
  CommandParser push("push", "");
  std::string ran;
  // Each command body records its own name into ran, which the test reads once Parse returns.
  const auto recorder = [&ran](std::string name) {
    return [&ran, name] {
      ran = name;
      return absl::OkStatus();
    };
  };
  root.AddCommand(&pack, recorder("pack"));
  root.AddCommand(&pack_all, recorder("pack-all"));
  root.AddCommand(&group, recorder("group"));
  group.AddCommand(&pull, recorder("pull"));
  group.AddCommand(&push, recorder("push"));

  // Parse takes string_views. They point into c.words, which outlives the call.
  std::vector<absl::string_view> words(c.words.begin(), c.words.end());
  const absl::Status status = root.Parse(words, RcFileData());
  if (c.ran.empty()) {
    EXPECT_THAT(GetHelpText(status), HasSubstr("unexpected argument"));
  } else {
    EXPECT_TRUE(status.ok()) << status;
  }
  EXPECT_EQ(ran, c.ran);
}

// "pa" fits both pack and pack-all but selects pack, and "pack-" is needed to reach pack-all.
// "pus" reaches push below group. "pu" fits both pull and push and gives a usage error.
INSTANTIATE_TEST_SUITE_P(Words, PrefixMatchTest,
                         ::testing::Values(PrefixCase{{"pack"}, "pack"},
                                           PrefixCase{{"pa"}, "pack"},
                                           PrefixCase{{"pack-"}, "pack-all"},
                                           PrefixCase{{"pus"}, "push"},
                                           PrefixCase{{"g", "pul"}, "pull"},
                                           PrefixCase{{"pu"}, ""}));

// With prefix matching, "h" selects help and "b" then names build as the command to show.
TEST(ParseTest, PrefixSelectsTheHelpCommand) {
  absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_enable_exact_command_name_match, false);
  TestTree tree;
  EXPECT_EQ(GetHelpText(tree.Parse({"h", "b"})),
            std::string("help for \"tool build\"\n\n") + kBuildUsage);
}

// A failing command's own status comes back as it was, with no help text attached.
TEST(ParseTest, StatusOfTheCommandComesBackUnchanged) {
  CommandParser root("tool", "");
  CommandParser fail("fail", "");
  root.AddCommand(&fail, [] { return absl::NotFoundError("gone"); });
  const absl::Status status = root.Parse({"fail"}, RcFileData());
  EXPECT_EQ(status, absl::NotFoundError("gone"));
  EXPECT_EQ(GetHelpText(status), "");
}

// A parser with no sub-commands takes every word as positional. With a maximum of -1, all three
// words are accepted.
TEST(ParseTest, NoCommandChosenIsOk) {
  CommandParser lone("tool", "");
  std::vector<std::string> args;
  lone.SetPositionalArgs(&args, 0, -1);
  EXPECT_TRUE(lone.Parse({"a", "b", "c"}, RcFileData()).ok());
  EXPECT_THAT(args, ElementsAre("a", "b", "c"));
}

// The first "--" sends every later word to rest, including words that look like options or
// commands and a second "--".
TEST(ParseTest, WordsAfterDashDashGoToTheirOwnList) {
  CommandParser root("tool", "");
  CommandParser run("run", "");
  bool quick = false;
  std::vector<std::string> rest;
  bool ran = false;
  run.AddOption("quick", &quick, "", false);
  run.SetArgsAfterDashDash(&rest, "args");
  root.AddCommand(&run, [&ran] {
    ran = true;
    return absl::OkStatus();
  });
  ASSERT_TRUE(
      root.Parse({"run", "--quick", "--", "--quick", "run", "--"}, RcFileData())
          .ok());
  EXPECT_TRUE(ran);
  EXPECT_THAT(rest, ElementsAre("--quick", "run", "--"));
}

// With a maximum of 0, any word is an error. It carries no "while parsing" note because it happens
// at the root.
TEST(ParseTest, CommandWithoutArgumentsTakesNone) {
  CommandParser lone("tool", "");
  std::vector<std::string> args;
  lone.SetPositionalArgs(&args, 0, 0);
  EXPECT_EQ(lone.Parse({"a"}, RcFileData()).message(),
            "unexpected argument \"a\"");
}

// ---- Rc file ----

TEST(RcFileTest, FillsOptionsTheCommandLineLeftOut) {
  // The command line takes precedence over the rc file: output keeps "cli.wab", while input, which
  // the line left out, comes from the rc section.
  TestTree tree;
  RcFileData rc_file;
  rc_file.command_sections[{"build", "tool"}] = {{"input", "rc.xml"},
                                                 {"output", "rc.wab"}};
  // An unknown key in the global section is skipped without an error, unlike one in a command
  // section.
  rc_file.global_section = {{"verbose", "true"}, {"unknown", "ignored"}};
  std::vector<absl::string_view> words = {"build", "--output", "cli.wab"};
  ASSERT_TRUE(tree.root.Parse(words, rc_file).ok());
  EXPECT_EQ(tree.input, "rc.xml");
  EXPECT_EQ(tree.output, "cli.wab");
  EXPECT_TRUE(tree.verbose);
  // Options filled from the rc file count as specified, just like those typed on the line.
  EXPECT_THAT(tree.build.SpecifiedOptions(),
              UnorderedElementsAreArray({"input", "output"}));
}

// Unknown keys and illegal values in a command section are usage errors with the command's usage
// page, and neither lets the command run.
TEST(RcFileTest, UnknownOrIllegalEntryOfACommandSectionIsAUsageError) {
  TestTree tree;
  std::vector<absl::string_view> words = {"build"};
  RcFileData unknown;
  unknown.command_sections[{"build", "tool"}] = {{"bogus", "x"}};
  EXPECT_EQ(GetHelpText(tree.root.Parse(words, unknown)),
            std::string("ERROR: unknown option in rc file \"--bogus\"\n\n") +
                kBuildUsage);
  RcFileData illegal;
  illegal.command_sections[{"build", "tool"}] = {{"force", "maybe"}};
  EXPECT_EQ(GetHelpText(tree.root.Parse(words, illegal)),
            std::string("ERROR: illegal value \"maybe\" specified for "
                        "\"--force\"\n\n") +
                kBuildUsage);
  EXPECT_THAT(tree.ran, IsEmpty());
}

// ---- The help command ----

struct HelpCase {
  std::vector<std::string> words;
  std::string path;
  const char* usage;
};

class HelpCommandTest : public ::testing::TestWithParam<HelpCase> {};

// Help is returned as a kInvalidArgument status but is not a usage error. Its text has no "ERROR:"
// prefix and names the full path of the command shown.
TEST_P(HelpCommandTest, ShowsTheUsagePageOfTheLastCommandNamed) {
  const HelpCase& c = GetParam();
  TestTree tree;
  const absl::Status status = tree.Parse(c.words);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "help for \"" + c.path + "\"");
  EXPECT_EQ(GetHelpText(status), "help for \"" + c.path + "\"\n\n" + c.usage);
  EXPECT_FALSE(IsUsageError(status));
  EXPECT_THAT(tree.ran, IsEmpty());
}

// Help shows the last word that names a command and ignores words that name none. Under exact
// matching, "bui" names nothing. "push" is found below remote even when named straight after the
// root's help.
INSTANTIATE_TEST_SUITE_P(
    Words, HelpCommandTest,
    ::testing::Values(
        HelpCase{{"help"}, "tool", kRootUsage},
        HelpCase{{"help", "build"}, "tool build", kBuildUsage},
        HelpCase{{"help", "nothing"}, "tool", kRootUsage},
        HelpCase{{"help", "build", "nothing"}, "tool build", kBuildUsage},
        HelpCase{{"help", "nothing", "build"}, "tool build", kBuildUsage},
        HelpCase{{"help", "copy", "build"}, "tool build", kBuildUsage},
        HelpCase{{"help", "bui"}, "tool", kRootUsage},
        HelpCase{{"help", "help"}, "tool help", kHelpUsage},
        HelpCase{{"help", "push"}, "tool remote push", kPushUsage},
        HelpCase{{"remote", "help"}, "tool remote", kRemoteUsage},
        HelpCase{{"remote", "help", "push"}, "tool remote push", kPushUsage}));

// The second run shows the root's page, so the words given to help in one Parse do not carry over
// into the next.
TEST(HelpCommandTest, EachRunStartsWithoutWords) {
  TestTree tree;
  ASSERT_EQ(tree.Parse({"help", "build"}).message(), "help for \"tool build\"");
  EXPECT_EQ(tree.Parse({"help"}).message(), "help for \"tool\"");
}

// ---- The help payload ----

TEST(HelpPayloadTest, OkStatusGetsNoHelp) {
  // An OK status is returned unchanged, with no payload.
  CommandParser parser("tool", "");
  const absl::Status status = parser.AttachHelp(absl::OkStatus(), "ERROR: ");
  EXPECT_TRUE(status.ok());
  EXPECT_FALSE(HasMessageSetPayload(status));
  EXPECT_EQ(GetHelpText(status), "");
}

// For codes other than the usage ones, the help text holds the prefix, the code name and the
// message, then the parser's usage page.
TEST(HelpPayloadTest, OtherCodesShowTheirWholeText) {
  CommandParser parser("tool", "");
  const absl::Status status =
      parser.AttachHelp(absl::NotFoundError("gone"), "ERROR: ");
  EXPECT_EQ(status.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(status.message(), "gone");
  EXPECT_EQ(GetHelpText(status),
            "ERROR: NOT_FOUND: gone\n\n"
            "tool\n\nCommand does not accept arguments.\n");
}

// An events payload alone yields no help text. For a status without help, FormatErrorForUser adds
// a note line about stack traces.
TEST(HelpPayloadTest, HelpSitsBesideTheEvents) {
  CommandParser parser("tool", "");
  absl::Status status = absl::InternalError("Internal error");
  CollectedEvents events;
  events.add_events()->set_event_code(EventCode::INTERNAL_ERROR);
  AttachPayload(&status, events);
  EXPECT_EQ(GetHelpText(status), "");
  EXPECT_EQ(FormatErrorForUser(absl::InternalError("boom")),
            "ERROR: INTERNAL: boom\n"
            "NOTE: If the reason for this error is not clear consider running "
            "with --util_status_save_stack_trace.\n");

  status = parser.AttachHelp(status, "first ");
  // A second AttachHelp replaces the first text, so only the last prefix shows. The events payload
  // stays beside it, and FormatErrorForUser returns the help text once one is attached.
  status = parser.AttachHelp(status, "second ");
  EXPECT_THAT(GetHelpText(status),
              ::testing::StartsWith("second INTERNAL: Internal error"));
  EXPECT_EQ(FormatErrorForUser(status), GetHelpText(status));
  ASSERT_TRUE(HasPayloadWithType<CollectedEvents>(status));
  EXPECT_EQ(GetPayload<CollectedEvents>(status).events_size(), 1);
}

}  // namespace
}  // namespace torv_kestrane_packaging
