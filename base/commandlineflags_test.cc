/*
 * Exercises the flag layer through its public calls: V1 flags declared with DEFINE_V1_FLAG sit
 * beside abseil flags, and the same by-name setters, queries, validators and saved states are
 * checked against both kinds. Flag text goes through ReadFlagsFromString, whose line rules, FLAGS_
 * environment lookups, flag files and restore-on-error come from the parse layer. FlagsTest is the
 * base of most suites, and its absl::FlagSaver brings values back after each test. Defaults are
 * not brought back, so tests that move them reset them by hand. Tests that need a process where
 * nothing has recorded argv or parsed a command line run as threadsafe death tests.
 */
#include "base/commandlineflags.h"

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/internal/private_handle_accessor.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/reflection.h"
#include "absl/synchronization/mutex.h"
#include "base/build_info.h"
#include "base/log.h"
#include "base/log_sink_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// Abseil flags registered next to the V1 ones. The retired one must stay out of GetAllFlags, and
// the by-name calls must pass over it without any output.
ABSL_FLAG(int, test_native_count, 3, "An abseil flag for the tests");
ABSL_FLAG(bool, test_native_switch, false, "An abseil bool flag");
ABSL_RETIRED_FLAG(int, test_retired, 0, "A retired flag");

namespace torv_kestrane_packaging {

// The second argument is the type text that CommandLineFlagInfo::type reports. Each V1 flag also
// has a FLAGS_default_ variable holding its default, which tests set directly.
DEFINE_V1_FLAG(int32_t, "int32", test_depth, 5, "Depth for tests");
DEFINE_V1_FLAG(bool, "bool", test_debug, false, "Debug switch for tests");
DEFINE_V1_FLAG(std::string, "std::string", test_name, "plain",
               "Name for tests");
// With a NaN default the comparison of value and default can never be equal, so is_default comes
// out false even on a fresh flag.
DEFINE_V1_FLAG(double, "double", test_nan, NAN, "Starts as NaN");
// Validators get registered on this flag. Its default of 5 passes both RejectZero and RejectSeven.
DEFINE_V1_FLAG(int32_t, "int32", test_checked, 5, "Has validators");
DEFINE_V1_FLAG(uint64_t, "uint64", test_size, 1, "An unsigned flag");

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The filename that flag info reports for flags defined here, after InstallUsageConfig has cut the
// path at the source root.
constexpr char kThisFile[] = "base/commandlineflags_test.cc";

// Validator signature: the flag name and the proposed value; returning false rejects the value.
bool RejectZero(const char*, int32_t value) { return value != 0; }
bool RejectSeven(const char*, int32_t value) { return value != 7; }

// Ends the process with the name when the flag is not registered, so no test goes on with a null
// flag.
absl::CommandLineFlag& FlagNamed(absl::string_view name) {
  absl::CommandLineFlag* flag = absl::FindCommandLineFlag(name);
  CHECK(flag != nullptr) << name;
  return *flag;
}

// Every test leaves every flag, V1 flags included, as it found it. Log
// lines stay off standard error, which some tests capture.
class FlagsTest : public testing::Test {
 protected:
  // Installs the usage hooks before each test, so reported filenames are already normalised when
  // V1FlagsDescribeThemselves compares them to kThisFile.
  void SetUp() override {
    InstallUsageConfig();
    SetStderrThreshold(3);
  }
  // A member is constructed before SetUp and destroyed after the test body, so it brackets every
  // change made in the test.
  absl::FlagSaver flag_saver_;
};

// --- V1 flags -------------------------------------------------------------

TEST_F(FlagsTest, V1FlagsDescribeThemselves) {
  const CommandLineFlagInfo depth = GetCommandLineFlagInfoOrDie("test_depth");
  EXPECT_EQ(depth.type, "int32");
  EXPECT_EQ(depth.description, "Depth for tests");
  EXPECT_EQ(depth.current_value, "5");
  EXPECT_EQ(depth.default_value, "5");
  EXPECT_EQ(depth.filename, kThisFile);
  EXPECT_FALSE(depth.has_validator_fn);
  EXPECT_TRUE(depth.is_default);
  // flag_ptr is the address of the FLAGS_ variable itself. RegisterValidateFunction later looks
  // flags up by this address.
  EXPECT_EQ(depth.flag_ptr, &FLAGS_test_depth);
  // A qualified type name selects the type after its last ':'.
  EXPECT_EQ(GetCommandLineFlagInfoOrDie("test_name").type, "string");
  EXPECT_EQ(GetCommandLineFlagInfoOrDie("test_size").type, "uint64");
}

TEST_F(FlagsTest, SettingByNameChangesTheVariable) {
  // On success the setter returns "<name> set to <current value>\n", the same form that
  // ProcessSingleOption builds for flag text.
  EXPECT_EQ(SetCommandLineOption("test_depth", "7"), "test_depth set to 7\n");
  EXPECT_EQ(FLAGS_test_depth, 7);
  EXPECT_EQ(SetCommandLineOption("test_name", "other"),
            "test_name set to other\n");
  EXPECT_EQ(FLAGS_test_name, "other");
  const CommandLineFlagInfo info = GetCommandLineFlagInfoOrDie("test_depth");
  EXPECT_FALSE(info.is_default);
  EXPECT_EQ(info.default_value, "5");
  std::string value;
  ASSERT_TRUE(GetCommandLineOption("test_depth", &value));
  EXPECT_EQ(value, "7");
}

TEST_F(FlagsTest, IllegalValueChangesNothingAndIsReported) {
  testing::internal::CaptureStderr();
  // A value that does not parse makes the setter print its error to standard error at once and
  // return an empty string. The flag keeps both its value and its default state.
  EXPECT_EQ(SetCommandLineOption("test_depth", "abc"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Illegal value 'abc' specified for int32 flag "
            "'test_depth'\n");
  EXPECT_EQ(FLAGS_test_depth, 5);
  EXPECT_TRUE(GetCommandLineFlagInfoOrDie("test_depth").is_default);
}

TEST_F(FlagsTest, UnknownAndRetiredNamesAreIgnoredQuietly) {
  testing::internal::CaptureStderr();
  // Unknown, retired and empty names all give an empty result and print nothing. The getters then
  // return false and leave their output arguments untouched.
  EXPECT_EQ(SetCommandLineOption("no_such_flag", "1"), "");
  EXPECT_EQ(SetCommandLineOption("test_retired", "1"), "");
  EXPECT_EQ(SetCommandLineOption("", "1"), "");
  EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
  std::string value = "untouched";
  EXPECT_FALSE(GetCommandLineOption("test_retired", &value));
  EXPECT_FALSE(GetCommandLineOption("", &value));
  EXPECT_EQ(value, "untouched");
  CommandLineFlagInfo info;
  info.name = "untouched";
  EXPECT_FALSE(GetCommandLineFlagInfo("test_retired", &info));
  EXPECT_EQ(info.name, "untouched");
  EXPECT_FALSE(IsValidFlagValue("no_such_flag", "1"));
  // A retired flag accepts any value text, while an unknown name is invalid.
  EXPECT_TRUE(IsValidFlagValue("test_retired", "anything"));
}

TEST_F(FlagsTest, SetIfDefaultNoticesADirectAssignment) {
  // A direct assignment skips the setter, yet SET_FLAG_IF_DEFAULT still sees the flag as modified.
  // It keeps 9 and reports that value, not 11.
  FLAGS_test_depth = 9;
  EXPECT_EQ(SetCommandLineOptionWithMode("test_depth", "11",
                                         SET_FLAG_IF_DEFAULT),
            "test_depth set to 9\n");
  EXPECT_EQ(FLAGS_test_depth, 9);
  EXPECT_TRUE(IsModified(FlagNamed("test_depth")));
}

TEST_F(FlagsTest, SetIfDefaultSetsAFlagThatWasNeverSet) {
  EXPECT_EQ(SetCommandLineOptionWithMode("test_depth", "11",
                                         SET_FLAG_IF_DEFAULT),
            "test_depth set to 11\n");
  EXPECT_EQ(FLAGS_test_depth, 11);
}

TEST_F(FlagsTest, SettingTheDefaultMovesAnUnmodifiedValueAlong) {
  // While the flag is unmodified, a new default carries the value along (7 and 7). After an
  // explicit set to 8, a new default of 9 leaves the value at 8.
  SetCommandLineOptionWithMode("test_depth", "7", SET_FLAGS_DEFAULT);
  EXPECT_EQ(FLAGS_test_depth, 7);
  EXPECT_EQ(FLAGS_default_test_depth, 7);
  EXPECT_FALSE(IsModified(FlagNamed("test_depth")));

  SetCommandLineOption("test_depth", "8");
  SetCommandLineOptionWithMode("test_depth", "9", SET_FLAGS_DEFAULT);
  EXPECT_EQ(FLAGS_test_depth, 8);
  EXPECT_EQ(FLAGS_default_test_depth, 9);
  // The flag saver restores values, not defaults.
  FLAGS_default_test_depth = 5;
}

TEST_F(FlagsTest, NanDiffersFromItself) {
  EXPECT_FALSE(GetCommandLineFlagInfoOrDie("test_nan").is_default);
}

TEST_F(FlagsTest, ValidatorsGuardEveryNewValue) {
  // Registering the same function twice succeeds. A different function on the same flag is refused
  // further down.
  EXPECT_TRUE(RegisterValidateFunction(&FLAGS_test_checked, &RejectZero));
  EXPECT_TRUE(RegisterValidateFunction(&FLAGS_test_checked, &RejectZero));
  EXPECT_TRUE(HasValidatorFn(FlagNamed("test_checked")));
  EXPECT_TRUE(GetCommandLineFlagInfoOrDie("test_checked").has_validator_fn);

  testing::internal::CaptureStderr();
  // A rejected value is reported with the validator's message and returns an empty result, so the
  // flag stays at 5.
  EXPECT_EQ(SetCommandLineOption("test_checked", "0"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Failed validation of new value '0' for flag "
            "'test_checked'\n");
  EXPECT_EQ(FLAGS_test_checked, 5);
  // IsValidFlagValue runs the parse and the validator: "0" fails the validator and "x" fails the
  // parse.
  EXPECT_FALSE(IsValidFlagValue("test_checked", "0"));
  EXPECT_TRUE(IsValidFlagValue("test_checked", "3"));
  EXPECT_FALSE(IsValidFlagValue("test_checked", "x"));

  RecordingLogSink sink;
  EXPECT_FALSE(RegisterValidateFunction(&FLAGS_test_checked, &RejectSeven));
  EXPECT_THAT(sink.Texts(),
              ElementsAre("Ignoring SetValidator() for flag 'test_checked': "
                          "validate-fn already registered"));
}

TEST_F(FlagsTest, ValidatorForAnAddressWithoutFlagIsRefused) {
  // A static int32 that no flag owns. The refusal is logged with a file:line prefix and the
  // address.
  static int32_t not_a_flag = 0;
  RecordingLogSink sink;
  EXPECT_FALSE(RegisterValidateFunction(&not_a_flag, &RejectZero));
  ASSERT_EQ(sink.Texts().size(), 1u);
  EXPECT_THAT(sink.Texts()[0], HasSubstr("commandlineflags_test.cc:"));
  EXPECT_THAT(sink.Texts()[0],
              HasSubstr(" Ignoring RegisterValidateFunction() for flag "
                        "address "));
  EXPECT_THAT(sink.Texts()[0], EndsWith(": no flag found at that address"));
}

TEST_F(FlagsTest, DefaultValidationUsesTheValidator) {
  // With default and value both 0 and no validator, the default counts as valid. Once RejectZero
  // is registered it does not. After the value is set to 4, the check passes again although the
  // default is still 0.
  FLAGS_test_checked = 0;
  FLAGS_default_test_checked = 0;
  EXPECT_TRUE(ValidateDefaultValue(FlagNamed("test_checked")));
  RegisterValidateFunction(&FLAGS_test_checked, &RejectZero);
  EXPECT_FALSE(ValidateDefaultValue(FlagNamed("test_checked")));
  SetCommandLineOption("test_checked", "4");
  EXPECT_TRUE(ValidateDefaultValue(FlagNamed("test_checked")));
  // The flag saver restores values, not defaults.
  FLAGS_default_test_checked = 5;
}

TEST_F(FlagsTest, RestoreLogsOnlyWhenSomethingChanged) {
  absl::CommandLineFlag& flag = FlagNamed("test_depth");
  RecordingLogSink sink;
  // Restoring right after saving changes nothing and logs nothing.
  absl::flags_internal::PrivateHandleAccessor::SaveState(flag)->Restore();
  EXPECT_THAT(sink.Texts(), IsEmpty());

  auto state = absl::flags_internal::PrivateHandleAccessor::SaveState(flag);
  // Setting 7 and then 5 brings the value back to the saved 5, yet the restore still logs. Passing
  // through the setter counts as a change even when the value ends where it began.
  SetCommandLineOption("test_depth", "7");
  SetCommandLineOption("test_depth", "5");
  state->Restore();
  EXPECT_THAT(sink.Texts(),
              ElementsAre("Restore saved value of test_depth to: 5"));
  EXPECT_FALSE(IsModified(flag));
}

TEST_F(FlagsTest, RestoredValueThatFailsValidationIsKeptWithAWarning) {
  RegisterValidateFunction(&FLAGS_test_checked, &RejectZero);
  // The saved state therefore holds 0, which the validator would reject. Restore still writes it
  // back, logging a validation warning before the restore line.
  FLAGS_test_checked = 0;  // bypasses the validator
  absl::CommandLineFlag& flag = FlagNamed("test_checked");
  auto state = absl::flags_internal::PrivateHandleAccessor::SaveState(flag);
  SetCommandLineOption("test_checked", "3");
  RecordingLogSink sink;
  state->Restore();
  EXPECT_EQ(FLAGS_test_checked, 0);
  EXPECT_THAT(sink.Texts(),
              ElementsAre("Saved value 0 did not pass validation for flag "
                          "test_checked",
                          "Restore saved value of test_checked to: 0"));
}

TEST_F(FlagsTest, MissingQueriesAnswerForBothKindsOfFlag) {
  absl::CommandLineFlag& v1 = FlagNamed("test_depth");
  absl::CommandLineFlag& native = FlagNamed("test_native_count");
  // Abseil flags, retired ones included, count as native. DeclaredTypeName is empty for V1 flags
  // and gives the C++ type for abseil flags.
  EXPECT_FALSE(IsNativeFlag(v1));
  EXPECT_TRUE(IsNativeFlag(native));
  EXPECT_TRUE(IsNativeFlag(FlagNamed("test_retired")));
  EXPECT_EQ(DeclaredTypeName(v1), "");
  EXPECT_EQ(DeclaredTypeName(native), "int");
  EXPECT_TRUE(ValidateDefaultValue(native));
  EXPECT_FALSE(IsModified(native));
  absl::SetFlag(&FLAGS_test_native_count, 4);
  EXPECT_TRUE(IsModified(native));
}

TEST_F(FlagsTest, AllFlagsAreSortedByFileThenName) {
  std::vector<CommandLineFlagInfo> flags;
  // GetAllFlags must come back ordered by filename, then by name, without retired flags.
  GetAllFlags(&flags);
  std::vector<std::string> ours;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(std::tie(flags[i - 1].filename, flags[i - 1].name),
                std::tie(flags[i].filename, flags[i].name));
    }
    EXPECT_NE(flags[i].name, "test_retired");
    if (flags[i].filename == kThisFile) ours.push_back(flags[i].name);
    // Abseil flags carry no V1 type text, no validator flag and no variable pointer in their info.
    if (flags[i].name == "test_native_count") {
      EXPECT_EQ(flags[i].type, "");
      EXPECT_FALSE(flags[i].has_validator_fn);
      EXPECT_EQ(flags[i].flag_ptr, nullptr);
    }
  }
  // Both kinds of flag defined in this file appear, interleaved in name order.
  EXPECT_THAT(ours, ElementsAre("test_checked", "test_debug", "test_depth",
                                "test_name", "test_nan", "test_native_count",
                                "test_native_switch", "test_size"));
  // The dump writes one "--name=value" line for each flag.
  EXPECT_THAT(CommandlineFlagsIntoString(), HasSubstr("--test_depth=5\n"));
}

// --- Environment readers and error output ---------------------------------

TEST_F(FlagsTest, EnvironmentReadersParseOrFallBack) {
  ::setenv("TORV_TEST_INT", "42", 1);
  ::setenv("TORV_TEST_TEXT", "hello", 1);
  ::unsetenv("TORV_TEST_UNSET");
  // The same text "42" parses as every numeric type. Each unset variable yields the fallback
  // passed in.
  EXPECT_EQ(Int32FromEnv("TORV_TEST_INT", 1), 42);
  EXPECT_EQ(Int64FromEnv("TORV_TEST_INT", 1), 42);
  EXPECT_EQ(Uint64FromEnv("TORV_TEST_INT", 1), 42u);
  EXPECT_EQ(DoubleFromEnv("TORV_TEST_INT", 1), 42.0);
  EXPECT_EQ(Int32FromEnv("TORV_TEST_UNSET", 7), 7);
  EXPECT_TRUE(BoolFromEnv("TORV_TEST_UNSET", true));
  EXPECT_STREQ(StringFromEnv("TORV_TEST_TEXT", "x"), "hello");
  EXPECT_STREQ(StringFromEnv("TORV_TEST_UNSET", "x"), "x");
}

TEST_F(FlagsTest, PrintfErrorsAreCutAt254Characters) {
  testing::internal::CaptureStderr();
  // The formatted text is 300 x's plus '!'. Output stops after 254 characters, so the '!' never
  // appears.
  ReportError("%s!", std::string(300, 'x'));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(254, 'x'));
}

using FlagsDeathTest = FlagsTest;

TEST_F(FlagsDeathTest, BadEnvironmentValueEndsTheProcess) {
  // An environment value that does not parse as the type ends the process with status 1 after
  // naming the variable and its value.
  EXPECT_EXIT(
      {
        ::setenv("TORV_TEST_BOOL", "maybe", 1);
        BoolFromEnv("TORV_TEST_BOOL", false);
      },
      testing::ExitedWithCode(1),
      "ERROR: error parsing env variable 'TORV_TEST_BOOL' with value "
      "'maybe'\n");
}

TEST_F(FlagsDeathTest, DescribingAMissingFlagIsFatal) {
  EXPECT_DEATH(GetCommandLineFlagInfoOrDie("no_such_flag"),
               "Flag 'no_such_flag' does not exist.");
}

TEST_F(FlagsDeathTest, UnknownTypeNameIsFatal) {
  // Registering a V1 flag whose type text names no known type ends the process.
  EXPECT_DEATH(
      {
        static float value = 0;
        static float default_value = 0;
        RegisterV1Flag("test_float", "float", "", "x.cc", &value,
                       &default_value);
      },
      "Unknown flag type 'float'");
}

// Each of these runs in a fresh process, where nothing has recorded argv or
// parsed a command line yet.
class FreshProcessDeathTest : public FlagsTest {
 protected:
  // Threadsafe death tests re-run the test binary for each death test, so the child starts with no
  // argv recorded and no command line parsed.
  void SetUp() override {
    FlagsTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  void TearDown() override { GTEST_FLAG_SET(death_test_style, saved_style_); }

 private:
  // Captured when the fixture is built, before SetUp changes the style, so TearDown can put the
  // caller's style back.
  const std::string saved_style_ = GTEST_FLAG_GET(death_test_style);
};

// Exits with status 0 when the first SetArgv alone counts.
void CheckArgvIsRecordedOnce() {
  // Before any SetArgv, argv0 reads "UNKNOWN" and the joined argv is empty.
  const bool before =
      std::string(GetArgv0()) == "UNKNOWN" && std::string(GetArgv()).empty();
  const char* first[] = {"abc"};
  SetArgv(1, first);
  const char* second[] = {"other", "x"};
  // The second call must leave everything as the first one recorded it.
  SetArgv(2, second);
  const bool ok = before && std::string(GetArgv0()) == "abc" &&
                  std::string(GetArgv()) == "abc" && GetArgvSum() == 294 &&
                  GetArgvs() == std::vector<std::string>({"abc"});
  std::exit(ok ? 0 : 1);
}

// Exits with status 0 when the names follow the last '/'.
void CheckInvocationNames() {
  // argv[0] mixes both separators. Only the last '/' splits it, so the short name keeps its
  // backslash. The joined argv adds single spaces and no quoting, so "y z" reads like two words.
  const char* argv[] = {"C:\\tools/bin\\tool", "--x", "y z"};
  SetArgv(3, argv);
  const bool ok = std::string(ProgramInvocationShortName()) == "bin\\tool" &&
                  std::string(ProgramInvocationName()) == argv[0] &&
                  std::string(GetArgv()) == "C:\\tools/bin\\tool --x y z";
  std::exit(ok ? 0 : 1);
}

// Exits with status 0 when, with reparsing allowed, an undefined flag is
// skipped instead of ending the process.
void CheckReparsingIgnoresUndefinedFlags() {
  // With reparsing allowed, ParseCommandLine tells abseil to ignore undefined flags instead of
  // aborting. The remaining argv is then prog and word, giving argc 2.
  AllowCommandLineReparsing();
  char* args[] = {const_cast<char*>("prog"), const_cast<char*>("--undefined"),
                  const_cast<char*>("word"), nullptr};
  int argc = 3;
  char** argv = args;
  ParseCommandLineNonHelpFlags(&argc, &argv, true);
  std::exit(argc == 2 && std::string(argv[1]) == "word" ? 0 : 1);
}

TEST_F(FreshProcessDeathTest, ReparsingIgnoresUndefinedFlags) {
  EXPECT_EXIT(CheckReparsingIgnoresUndefinedFlags(),
              testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcessDeathTest, ArgvIsRecordedOnce) {
  EXPECT_EXIT(CheckArgvIsRecordedOnce(), testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcessDeathTest, ShortNameFollowsTheLastSlash) {
  EXPECT_EXIT(CheckInvocationNames(), testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcessDeathTest, AskingForCommandLineFlagsBeforeAParseIsFatal) {
  EXPECT_DEATH(FlagWasGivenOnCommandLine("test_depth"),
               "ParseCommandLine is not invoked yet");
}

// --- Command-line parse ---------------------------------------------------

TEST_F(FlagsTest, RemovingFlagsMovesArgvPastTheInsertedDashDash) {
  // Abseil stops reading flags at "--", so "a" and "--test_depth=1" come back as positional
  // arguments and the flag stays 5. In RewriteArgv, remaining holds prog, a and --test_depth=1, so
  // n is 3. argv moves ahead by 4 - 3 = 1, the three pointers overwrite args[1..3], and the call
  // returns 1. argv[3] is then the original trailing null.
  char* args[] = {const_cast<char*>("prog"), const_cast<char*>("--"),
                  const_cast<char*>("a"), const_cast<char*>("--test_depth=1"),
                  nullptr};
  int argc = 4;
  char** argv = args;
  EXPECT_EQ(ParseCommandLineNonHelpFlags(&argc, &argv, true), 1);
  EXPECT_EQ(argc, 3);
  EXPECT_EQ(argv, args + 1);
  EXPECT_STREQ(argv[0], "prog");
  EXPECT_STREQ(argv[1], "a");
  EXPECT_STREQ(argv[2], "--test_depth=1");
  EXPECT_EQ(argv[3], nullptr);
  EXPECT_EQ(FLAGS_test_depth, 5);
}

// Kept in place, the flags gather after argv[0]. remaining holds prog and word. The loop writes
// --test_depth=4 to slot 1 and --test_native_switch to slot 2, leaving next at 3, which is
// returned. word then goes to slot 3, so argc stays 4.
TEST_F(FlagsTest, KeepingFlagsGathersThemAfterArgv0) {
  char* args[] = {const_cast<char*>("prog"),
                  const_cast<char*>("--test_depth=4"),
                  const_cast<char*>("word"),
                  const_cast<char*>("--test_native_switch"), nullptr};
  int argc = 4;
  char** argv = args;
  EXPECT_EQ(ParseCommandLineFlags(&argc, &argv, false), 3);
  EXPECT_EQ(argc, 4);
  EXPECT_EQ(argv, args);
  EXPECT_STREQ(argv[0], "prog");
  EXPECT_STREQ(argv[1], "--test_depth=4");
  EXPECT_STREQ(argv[2], "--test_native_switch");
  EXPECT_STREQ(argv[3], "word");
  EXPECT_EQ(FLAGS_test_depth, 4);
  EXPECT_TRUE(absl::GetFlag(FLAGS_test_native_switch));
  EXPECT_TRUE(FlagWasGivenOnCommandLine("test_depth"));
  EXPECT_FALSE(FlagWasGivenOnCommandLine("test_name"));
}

// The command-line parse accepts the "no" form of a V1 bool and consumes that argument.
TEST_F(FlagsTest, CommandLineParseSetsNegatedV1Bools) {
  SetCommandLineOption("test_debug", "true");
  char* args[] = {const_cast<char*>("prog"),
                  const_cast<char*>("--notest_debug"), nullptr};
  int argc = 2;
  char** argv = args;
  ParseCommandLineNonHelpFlags(&argc, &argv, true);
  EXPECT_FALSE(FLAGS_test_debug);
  EXPECT_EQ(argc, 1);
}

TEST_F(FlagsTest, CommandLineOriginLastsUntilTheFlagIsRestored) {
  using absl::flags_internal::PrivateHandleAccessor;
  absl::CommandLineFlag& flag = FlagNamed("test_depth");
  const auto state = PrivateHandleAccessor::SaveState(flag);
  SetCommandLineOption("test_depth", "6");
  // A programmatic set does not count as given on the command line.
  EXPECT_FALSE(PrivateHandleAccessor::IsSpecifiedOnCommandLine(flag));

  char* args[] = {const_cast<char*>("prog"),
                  const_cast<char*>("--test_depth=4"), nullptr};
  int argc = 2;
  char** argv = args;
  ParseCommandLineNonHelpFlags(&argc, &argv, true);
  EXPECT_TRUE(PrivateHandleAccessor::IsSpecifiedOnCommandLine(flag));
  SetCommandLineOption("test_depth", "7");
  // A later programmatic set keeps the command-line mark. Only restoring the state saved before
  // the parse clears it, along with the value and the modified bit.
  EXPECT_TRUE(PrivateHandleAccessor::IsSpecifiedOnCommandLine(flag));

  state->Restore();
  EXPECT_FALSE(PrivateHandleAccessor::IsSpecifiedOnCommandLine(flag));
  EXPECT_FALSE(IsModified(flag));
  EXPECT_EQ(FLAGS_test_depth, 5);
}

// --- Flag text --------------------------------------------------------------

TEST_F(FlagsTest, FlagTextSetsFlagsLineByLine) {
  // Leading blanks are stripped, '#' lines and blank lines are skipped, and one or two dashes both
  // work. The value runs to the end of the line, spaces included. A bare bool name is set to true.
  EXPECT_TRUE(ReadFlagsFromString(
      "# a comment\n\n  \t--test_depth=8\n-test_name=x y\n--test_debug\n"
      "--notest_native_switch\n   \n",
      nullptr, false));
  EXPECT_EQ(FLAGS_test_depth, 8);
  EXPECT_EQ(FLAGS_test_name, "x y");
  EXPECT_TRUE(FLAGS_test_debug);
  EXPECT_TRUE(ReadFlagsFromString("--notest_debug", nullptr, false));
  EXPECT_FALSE(FLAGS_test_debug);
}

TEST_F(FlagsTest, UnknownFlagLinesAreReportedAtOnceAndSkipped) {
  testing::internal::CaptureStderr();
  // "x" matches no flag and no "no" form. "notest_depth" strips to a flag that is not a bool, so
  // its message names the V1 type. Both are printed at once rather than collected, so ReportErrors
  // finds nothing, the call returns true and the third line applies.
  EXPECT_TRUE(ReadFlagsFromString("--x\n--notest_depth=3\n--test_depth=6",
                                  nullptr, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: flag 'x' specified in user-provided string does not "
            "exist\n"
            "ERROR: boolean value (notest_depth) specified for int32 command "
            "line flag\n");
  EXPECT_EQ(FLAGS_test_depth, 6);
}

TEST_F(FlagsTest, ProgramNameLinesSelectWhichFlagLinesApply) {
  const std::string program = ProgramInvocationShortName();
  RecordingLogSink sink;
  // The first line opens a section that does not name this program, so its two flag lines are
  // skipped. "another <program>" opens a new section because one of its words equals the short
  // name, so depth becomes 2. Each word that fails the equality check goes to MatchPath, which
  // logs.
  EXPECT_TRUE(ReadFlagsFromString(
      "other_program\n--test_depth=1\n--test_name=skipped\n"
      "another " + program + "\n--test_depth=2\n",
      nullptr, false));
  EXPECT_EQ(FLAGS_test_depth, 2);
  EXPECT_EQ(FLAGS_test_name, "plain");
  EXPECT_THAT(sink.Texts(), Contains("MatchPath called when not "
                                              "supported"));
}

TEST_F(FlagsTest, ValueErrorsRestoreEveryFlag) {
  testing::internal::CaptureStderr();
  // The parse failure is collected, not printed at once. ReportErrors prints it without a trailing
  // newline. Because errors are not fatal, the saved states are restored, which undoes the earlier
  // test_name change too.
  EXPECT_FALSE(ReadFlagsFromString("--test_name=changed\n--test_depth=abc",
                                   nullptr, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Illegal value 'abc' specified for int32 flag "
            "'test_depth'");
  EXPECT_EQ(FLAGS_test_name, "plain");
  EXPECT_EQ(FLAGS_test_depth, 5);
}

TEST_F(FlagsTest, FromenvReadsFlagsVariables) {
  ::setenv("FLAGS_test_depth", "12", 1);
  // Setting fromenv first fills abseil's list flag. ProcessFromenv then reads FLAGS_test_depth
  // from the environment and applies it.
  EXPECT_TRUE(ReadFlagsFromString("--fromenv=test_depth", nullptr, false));
  EXPECT_EQ(FLAGS_test_depth, 12);
  ::unsetenv("FLAGS_test_depth");
}

// One flag text, the environment it runs under and the error output expected from it.
struct FromenvErrorCase {
  const char* text;
  const char* variable;  // the value of FLAGS_test_depth, or null
  const char* error;     // expected on standard error, or "" for success
};

class FromenvErrorTest : public FlagsTest,
                         public testing::WithParamInterface<FromenvErrorCase> {
};

TEST_P(FromenvErrorTest, ReportsAsExpected) {
  if (GetParam().variable == nullptr) {
    ::unsetenv("FLAGS_test_depth");
  } else {
    ::setenv("FLAGS_test_depth", GetParam().variable, 1);
  }
  testing::internal::CaptureStderr();
  const bool ok = ReadFlagsFromString(GetParam().text, nullptr, false);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), GetParam().error);
  // ReadFlagsFromString returns true only when ReportErrors printed nothing, so success and an
  // empty error must go together.
  EXPECT_EQ(ok, std::string(GetParam().error).empty());
  ::unsetenv("FLAGS_test_depth");
}

// Cases: a variable whose value is "tryfromenv" is refused, an unset variable under fromenv is an
// error, the same under tryfromenv is silent, and an unknown name is an error. Listing that name
// in undefok clears the error, even on a later text line, because ReportErrors runs after all text
// is applied.
INSTANTIATE_TEST_SUITE_P(
    Fromenv, FromenvErrorTest,
    testing::Values(
        FromenvErrorCase{"--fromenv=test_depth", "tryfromenv",
                         "ERROR: infinite recursion on environment flag "
                         "'tryfromenv'\n"},
        FromenvErrorCase{"--fromenv=test_depth", nullptr,
                         "ERROR: FLAGS_test_depth not found in environment\n"},
        FromenvErrorCase{"--tryfromenv=test_depth", nullptr, ""},
        FromenvErrorCase{"--fromenv=no_such_flag", nullptr,
                         "ERROR: Unknown command line flag 'no_such_flag' "
                         "(via --fromenv or --tryfromenv)\n"},
        FromenvErrorCase{"--fromenv=no_such_flag\n--undefok=no_such_flag",
                         nullptr, ""}));

TEST_F(FlagsTest, FlagfileReadsMoreFlagText) {
  const std::string path = testing::TempDir() + "/flags_test_flagfile";
  // Setting flagfile makes ProcessFlagfile read the file and apply it as flag text, with the path
  // as its source label.
  std::ofstream(path) << "--test_depth=21\n# comment\n--test_name=from file\n";
  EXPECT_TRUE(ReadFlagsFromString("--flagfile=" + path, nullptr, false));
  EXPECT_EQ(FLAGS_test_depth, 21);
  EXPECT_EQ(FLAGS_test_name, "from file");
  std::remove(path.c_str());
}

TEST_F(FlagsDeathTest, FatalFlagTextErrorsEndTheProcess) {
  // With errors fatal, the collected error is printed and the process exits with status 1 instead
  // of restoring.
  EXPECT_EXIT(ReadFlagsFromString("--test_depth=abc", nullptr, true),
              testing::ExitedWithCode(1), "Illegal value 'abc'");
  // An unreadable flag file ends the process through perror whatever errors_are_fatal says.
  EXPECT_EXIT(ReadFlagsFromString("--flagfile=/no/such/flagfile", nullptr,
                                  false),
              testing::ExitedWithCode(1),
              "/no/such/flagfile: No such file or directory");
}

TEST_F(FlagsTest, HelpPrintersShowTheMatchingFlags) {
  testing::internal::CaptureStdout();
  // ShowHelp switches abseil to match mode with the substring, prints to standard output, then
  // resets the mode.
  ShowUsageWithFlagsMatching("test_depth", "usage for the tests");
  const std::string help = testing::internal::GetCapturedStdout();
  EXPECT_THAT(help, HasSubstr("usage for the tests"));
  EXPECT_THAT(help, HasSubstr("--test_depth (Depth for tests)"));
  EXPECT_THAT(help, Not(HasSubstr("--test_name")));
}

// --- Usage configuration --------------------------------------------------

TEST(NormalizeFilenameTest, CutsAtTheSourceRoot) {
  std::string windows_root = TORV_SOURCE_DIR;
  std::replace(windows_root.begin(), windows_root.end(), '/', '\\');
  // TORV_SOURCE_DIR is the source root. The root in backslash form behind a drive prefix is cut as
  // well, and separators come out as '/'.
  EXPECT_EQ(NormalizeFilename(TORV_SOURCE_DIR "/base/x.cc"), "base/x.cc");
  EXPECT_EQ(NormalizeFilename("C:" + windows_root + "\\base\\x.cc"),
            "base/x.cc");
  // With the root appearing twice, the cut follows the later one.
  EXPECT_EQ(NormalizeFilename(TORV_SOURCE_DIR "/v" TORV_SOURCE_DIR "/a/b.cc"),
            "a/b.cc");
  // Without the root, leading slashes alone are removed, so "///" leaves nothing.
  EXPECT_EQ(NormalizeFilename("//elsewhere/x.cc"), "elsewhere/x.cc");
  EXPECT_EQ(NormalizeFilename("///"), "");
}

// Sets abseil's program invocation name for one test.
class ProgramNameTest : public testing::Test {
 protected:
  ~ProgramNameTest() override {
    absl::flags_internal::SetProgramInvocationName(saved_);
  }
  // Captured at construction and put back by the destructor, so each test may set its own name.
  const std::string saved_ = absl::flags_internal::ProgramInvocationName();
};

TEST_F(ProgramNameTest, MainFilesStartWithTheProgramName) {
  absl::flags_internal::SetProgramInvocationName("/usr/bin/tool");
  // Against "/usr/bin/tool", a file matches when its base name is "tool", "tool-main" or
  // "tool_main", with either separator before it. "toolbox" and plain "main" do not match.
  EXPECT_TRUE(ContainsHelpshortFlags("dir/tool.src"));
  EXPECT_TRUE(ContainsHelpshortFlags("dir\\tool-main.src"));
  EXPECT_TRUE(ContainsHelpshortFlags("tool_main.src"));
  EXPECT_FALSE(ContainsHelpshortFlags("dir/toolbox.src"));
  EXPECT_FALSE(ContainsHelpshortFlags("dir/main.src"));
  // The name keeps its ".exe", so "tool" alone no longer matches.
  absl::flags_internal::SetProgramInvocationName("tool.exe");
  EXPECT_FALSE(ContainsHelpshortFlags("tool.src"));
  EXPECT_FALSE(ContainsHelpshortFlags("tool-main.src"));
}

TEST_F(ProgramNameTest, VersionTextListsTheBuild) {
  absl::flags_internal::SetProgramInvocationName("/usr/bin/tool");
  // Lines in order: short program name, build time, builder, target, label and build tool, then
  // the verifiability, optimisation and debug lines at the end.
  const std::string text = VersionString();
  EXPECT_THAT(text, StartsWith(std::string("tool\n") + BuildTimestamp() +
                               "\nBuilt by " + BuildUserHostAndWorkspace() +
                               "\nBuilt as " + BuildTargetLabel() +
                               "\nBuild label: " + BuildLabel() +
                               "\nBuild tool: "));
  EXPECT_THAT(text, Not(HasSubstr("\nBuilt from ")));
  EXPECT_THAT(text, HasSubstr("\nBuilt with --verifiable=false\n"));
  EXPECT_THAT(text, EndsWith("\nBuild PGHO type: none\nDebug build\n"
                             "No Vardo version info\n"));
}

TEST(ContainsHelppackageFlagsTest, PackageComesFromTheTargetLabel) {
  // The candidate set is derived from the build target label, and the functor accepts only files
  // under one of those directories.
  const std::unique_ptr<std::set<std::string>> candidates(
      ContainsHelppackageFlags::GetCandidatePackageDirs());
  EXPECT_TRUE(candidates->contains("packaging/tools/torvpublishingtool/"));
  const ContainsHelppackageFlags in_package;
  EXPECT_TRUE(in_package("packaging/tools/torvpublishingtool/commands/c.cc"));
  EXPECT_FALSE(in_package("packaging/tools/other/c.cc"));
  EXPECT_FALSE(in_package("c.cc"));
}

TEST(UsageConfigTest, PendingHooksWinOverTheDefaults) {
  absl::FlagsUsageConfig config;
  config.normalize_filename = [](absl::string_view) {
    return std::string("custom");
  };
  // The hooks wait until InstallUsageConfig applies them. Reinstalling an empty config brings back
  // the default normalisation, giving kThisFile again.
  SetV1UsageConfig(config);
  InstallUsageConfig();
  EXPECT_EQ(FlagNamed("test_depth").Filename(), "custom");
  SetV1UsageConfig(absl::FlagsUsageConfig());
  InstallUsageConfig();
  EXPECT_EQ(FlagNamed("test_depth").Filename(), kThisFile);
}

}  // namespace
}  // namespace torv_kestrane_packaging
