// Start-up runs once per process, so these tests run a helper program (see
// init_hollin_test_helper.cc) per case, with its own arguments and
// environment, and check its exit status, both streams and its report. The
// word check, which start-up does not run, is tested in this process.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/string_view.h"
#include "base/init_hollin.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// The helper is started by this absolute path through execve, so no search path is involved.
constexpr char kHelper[] = TORV_BINARY_DIR "/base/init_hollin_test_helper";
// The exit status the table uses for "ended by SIGABRT".
constexpr int kAborted = -SIGABRT;

// The outcome of one helper run: its status, both captured streams and its report parsed into key
// and value.
struct HelperRun {
  int status = 0;  // exit code, or minus the signal number
  std::string out;
  std::string err;
  std::map<std::string, std::string> report;
};

// A file that cannot be opened, such as a report the helper never wrote, reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Runs the helper with `args` after argv[0] and exactly the environment
// `env` (plus HELPER_REPORT).
HelperRun RunHelper(const std::vector<std::string>& args,
                    const std::vector<std::string>& env) {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; a fresh
  // directory per run keeps runs apart.
  char dir_template[] = "/tmp/init_hollin_test_XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const std::string out_path = dir + "/out";
  const std::string err_path = dir + "/err";
  const std::string report_path = dir + "/report";

  // The environment is replaced outright, so the helper sees only the case's variables plus
  // HELPER_REPORT; TZ, for example, is absent unless a case passes it.
  std::vector<std::string> argv_text = {kHelper};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = env;
  env_text.push_back("HELPER_REPORT=" + report_path);
  // These pointers point into argv_text and env_text, which must outlive the execve call.
  std::vector<char*> argv, envp;
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  for (std::string& var : env_text) envp.push_back(var.data());
  // execve needs both arrays ended by a null pointer.
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The directory is new, so both files are created empty; dup2 then sends the helper's stdout
    // and stderr into them.
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execve(kHelper, argv.data(), envp.data());
    ::_exit(127);
  }
  // Waits for this one child, so the files are complete before they are read.
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);

  HelperRun run;
  // A normal exit gives its code, while a signal gives its number negated; abort therefore yields
  // -SIGABRT, which is kAborted.
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status)
                                      : -WTERMSIG(wait_status);
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  // Lines are split at the first '=' only, so a value that itself holds '=', such as the argv line
  // with --output=out.wab, stays whole.
  for (absl::string_view line :
       absl::StrSplit(ReadFile(report_path), '\n', absl::SkipEmpty())) {
    const std::vector<std::string> parts =
        absl::StrSplit(line, absl::MaxSplits('=', 1));
    // A line without '=' maps to an empty value, and a repeated key keeps its last value.
    run.report[parts[0]] = parts.size() > 1 ? parts[1] : "";
  }
  // The files go first because rmdir removes only an empty directory.
  for (const std::string& path : {out_path, err_path, report_path}) {
    std::remove(path.c_str());
  }
  ::rmdir(dir.c_str());
  return run;
}

// One table row: status defaults to 0, and each expectation is empty unless set; the report lists
// only the keys that must match, and other keys are ignored.
struct StartupCase {
  std::string name;
  std::vector<std::string> args = {};
  std::vector<std::string> env = {};
  int status = 0;
  // Entries the report must hold.
  std::map<std::string, std::string> report = {};
  // Both streams must stay empty.
  bool silent = false;
  // Texts each stream must contain.
  std::vector<std::string> out_has = {};
  std::vector<std::string> err_has = {};
};

// Lets gtest print a failing parameter as its name instead of as raw bytes.
void PrintTo(const StartupCase& test_case, std::ostream* out) {
  *out << test_case.name;
}

// The report of a process started the way main starts it, with nothing
// special in its environment.
std::map<std::string, std::string> MainReport(
    std::map<std::string, std::string> changes = {}) {
  // The report expected from the default "main" mode with no arguments: argc 1 because the
  // inserted "--" is consumed, initialisers in name order except that gamma runs before beta, no
  // missing startup flags, and at_start values read before any preset or main setting.
  std::map<std::string, std::string> report = {
      {"argc", "1"},
      {"argv", kHelper},
      {"stderr_threshold", "2"},
      {"console_prints_warning", "true"},
      {"min_log_level", "1000"},
      {"silent_init", "false"},
      {"uid", ""},
      {"gid", ""},
      {"v", "0"},
      {"init_done", "true"},
      {"completion_hook_ran", "true"},
      {"waiter_saw_done", "true"},
      {"initializers", "alpha,gamma,beta"},
      {"initializers_saw_parsed_flags", "true"},
      {"missing_flags", ""},
      {"at_start.logtostderr", "true"},
      {"at_start.alsologtostderr", "true"},
      {"at_start.log_dir", ""},
      {"at_start.stderr_threshold", "0"},
  };
  // Each change replaces or adds a single key, leaving the rest of the baseline.
  for (const auto& [key, value] : changes) report[key] = value;
  return report;
}

// Ten words, some of which look like flags (--help, --v=3, --version); after the inserted "--" all
// must reach the program unchanged, giving argc 11 with argv[0].
const std::vector<std::string> kUserWords = {
    "build-bundle", "--input", "in.xml",  "--output=out.wab", "--help",
    "--",           "--v=3",   "-x",      "--version",        "help"};

// Rows without HELPER_MODE start like main and compare against MainReport; "plain" rows check only
// the keys they list. Status 1 marks the help and unknown-flag exits, and kAborted marks failed
// checks. The HOLLIN_* environment cases show their effect only through the at_start keys: both
// stderr variables off give threshold 2, while one left on keeps 0.
const StartupCase kCases[] = {
    // The console prints WARNING messages itself only while the threshold is
    // above WARNING, so this comes first.
    {.name = "MainLeavesTheStderrThresholdAtError",
     .report = MainReport(),
     .silent = true},
    {.name = "MainLeavesEveryUserWordToTheCommandParser",
     .args = kUserWords,
     .report = MainReport(
         {{"argc", "11"},
          {"argv",
           absl::StrCat(kHelper, "|", absl::StrJoin(kUserWords, "|"))}}),
     .silent = true},
    {.name = "EnvironmentTurnsStderrLoggingOff",
     .env = {"HOLLIN_LOGTOSTDERR=no", "HOLLIN_ALSOLOGTOSTDERR=0"},
     .report = MainReport({{"at_start.logtostderr", "false"},
                           {"at_start.alsologtostderr", "false"},
                           {"at_start.stderr_threshold", "2"}}),
     .silent = true},
    {.name = "OneStderrFlagLeftOnKeepsTheThresholdAtInfo",
     .env = {"HOLLIN_LOGTOSTDERR=false"},
     .report = MainReport({{"at_start.logtostderr", "false"},
                           {"at_start.alsologtostderr", "true"},
                           {"at_start.stderr_threshold", "0"}}),
     .silent = true},
    {.name = "LogDirFromHollinLogDir",
     .env = {"HOLLIN_LOG_DIR=/logs/here", "TEST_TMPDIR=/tmp/test"},
     .report = MainReport({{"at_start.log_dir", "/logs/here"}}),
     .silent = true},
    {.name = "LogDirFromTestTmpdirWhenHollinLogDirIsEmpty",
     .env = {"HOLLIN_LOG_DIR=", "TEST_TMPDIR=/tmp/test"},
     .report = MainReport({{"at_start.log_dir", "/tmp/test"}}),
     .silent = true},
    {.name = "EmptyVariablesCountAsUnset",
     .env = {"HOLLIN_LOG_DIR=", "TEST_TMPDIR="},
     .report = MainReport(),
     .silent = true},
    {.name = "NonBooleanEnvironmentValueKeepsTheDefault",
     .env = {"HOLLIN_ALSOLOGTOSTDERR=maybe"},
     .report = MainReport(),
     .err_has = {"Ignoring HOLLIN_ALSOLOGTOSTDERR=\"maybe\": not a boolean"}},
    {.name = "SilentInitHidesEveryStartupLine",
     .args = {"--vmodule=init_hollin=1", "--nice_priority_level=5",
              "--uid=bob", "--chroot=/jail"},
     .env = {"HELPER_MODE=plain", "HELPER_PRESET=silent_init=true"},
     .report = {{"argc", "1"},
                {"stderr_threshold", "0"},
                {"silent_init", "false"},
                {"gid", "bob"}},
     .silent = true},
    {.name = "StartupLinesWithoutSilentInit",
     .args = {"--vmodule=init_hollin=1", "--nice_priority_level=5",
              "--uid=bob", "--chroot=/jail", "word"},
     .env = {"HELPER_MODE=plain", "TZ=UTC"},
     .report = {{"argc", "2"}, {"gid", "bob"}, {"stderr_threshold", "0"}},
     .err_has = {"init_hollin.cc:",
                 "] Process id ",
                 "] Current working directory /",
                 "] Current timezone is UTC (currently UTC +00:00)\n",
                 "]  as //packaging/tools/torvpublishingtool:"
                 "torvpublishingtool\n",
                 "] Build label: torvpublishingtool 1.0.2\n",
                 "] Command line arguments:\n",
                 "] argv[1]: '--vmodule=init_hollin=1'\n",
                 "] argv[5]: 'word'\n",
                 "] Running on Linux.  No attempt to set nice to 5\n",
                 "] Running on Linux.  No attempt to chroot to /jail\n",
                 "] Running on Linux.  No attempt to change to group bob\n",
                 "] Running on Linux.  No attempt to setuid to user bob\n"}},
    {.name = "UnreadableWorkingDirectoryIsReported",
     .env = {"HELPER_MODE=plain", "HELPER_REMOVE_CWD=1"},
     .err_has = {"] getcwd() failed: No such file or directory\n",
                 "] Current working directory \n"}},
    // --logtostderr, parsed after the threshold, moves it back to INFO.
    {.name = "ExplicitThresholdWinsOverLogtostderr",
     .args = {"--stderrthreshold=1", "--logtostderr"},
     .env = {"HELPER_MODE=plain"},
     .report = {{"stderr_threshold", "1"}}},
    {.name = "HelpFlagPrintsTheUsageAndExits",
     .args = {"--help"},
     .env = {"HELPER_MODE=plain"},
     .status = 1,
     .out_has = {"\nTorv publishing tool\n"}},
    {.name = "VersionFlagPrintsTheVersionText",
     .args = {"--version"},
     .env = {"HELPER_MODE=plain"},
     .status = 0,
     .out_has = {"init_hollin_test_helper\nBuilt on ",
                 "\nBuild label: torvpublishingtool 1.0.2\n",
                 "\nDebug build\nNo Vardo version info\n"}},
    {.name = "UndefinedFlagEndsTheProcess",
     .args = {"--bogus"},
     .env = {"HELPER_MODE=plain"},
     .status = 1,
     .err_has = {"ERROR: Unknown command line flag 'bogus'"}},
    {.name = "SecondStartIsFatal",
     .env = {"HELPER_MODE=twice"},
     .status = kAborted,
     .err_has = {"Check failed: previous_init_hollin_state == "
                 "BEFORE_INIT_HOLLIN"}},
    {.name = "StartupInitialisersRefuseOtherCallers",
     .env = {"HELPER_MODE=early"},
     .status = kAborted,
     .err_has = {"Can't call REQUIRE_MODULE_INITIALIZED("
                 "command_line_flags_parsed): InitHollin does it for you."}},
};

// Each kCases row becomes its own test case, running its own helper process.
class InitHollinTest : public testing::TestWithParam<StartupCase> {};

// A missing report key stops the case with the helper's stderr attached, since the helper may have
// ended before writing it.
TEST_P(InitHollinTest, RunsAsExpected) {
  const StartupCase& test_case = GetParam();
  const HelperRun run = RunHelper(test_case.args, test_case.env);
  EXPECT_EQ(run.status, test_case.status) << run.err;
  for (const auto& [key, value] : test_case.report) {
    ASSERT_TRUE(run.report.contains(key)) << key << "\n" << run.err;
    EXPECT_EQ(run.report.at(key), value) << key;
  }
  // Silent cases check that main's settings and --silent_init keep every start-up and later log
  // line off both streams.
  if (test_case.silent) {
    EXPECT_THAT(run.out, IsEmpty());
    EXPECT_THAT(run.err, IsEmpty());
  }
  for (const std::string& text : test_case.out_has) {
    EXPECT_THAT(run.out, HasSubstr(text));
  }
  for (const std::string& text : test_case.err_has) {
    EXPECT_THAT(run.err, HasSubstr(text));
  }
}

// The row name becomes the test name, so names must be unique and valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(
    Startup, InitHollinTest, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<StartupCase>& info) {
      return info.param.name;
    });

// MatchesRegex must match the whole value, and the report CEscapes it, so a kept trailing newline
// would show as \n and fail; the day of month is space-padded to two characters.
TEST(InitHollinStartTimeTest, StartTimeIsCtimeTextWithoutTheNewline) {
  const HelperRun run = RunHelper({}, {"TZ=UTC"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.report.at("start_time"),
              MatchesRegex("[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] "
                           "[0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}"));
}

// The rows cover case, surrounding spaces, prefixes, longer words and an embedded NUL; "all\0"
// with length 4 fails, so the whole view length is compared.
TEST(IsValidStartupWordTest, AcceptsExactlyTheWordsAndTheEmptyText) {
  const struct {
    absl::string_view word;
    bool valid;
  } kCases[] = {
      {"", true},
      {"all", true},
      {"executable", true},
      {"executable-hot", true},
      {"executable-all", true},
      {"none", true},
      {"startup", true},
      {"ALL", false},
      {"Startup", false},
      {"Executable-Hot", false},
      {"none ", false},
      {" all", false},
      {"executable-", false},
      {"execut", false},
      {"star", false},
      {"executable-hot-all", false},
      {"startups", false},
      {"executable-cold", false},
      {"-", false},
      {" ", false},
      {absl::string_view("all\0", 4), false},
  };
  // The word is printed in quotes so that blank and space-padded rows are readable on failure.
  for (const auto& c : kCases) {
    EXPECT_EQ(IsValidStartupWord(c.word), c.valid) << "\"" << c.word << "\"";
  }
}

}  // namespace
}  // namespace torv_kestrane_packaging
