/*
 * Tests how console messages are routed, logged and flushed, how the indicator registry picks the
 * one indicator on screen, and how failed writes to the standard streams are reported. Console
 * tests capture the standard descriptors around messages and compare the bytes written, relying on
 * each message being printed when it is destroyed. Indicator tests register indicators that record
 * their calls in a fixture, read those calls back, and some also match the debug lines against a
 * recording log sink. A test peer sets IndicatorState's private fields directly to build states
 * the public calls do not produce.
 */
#include "packaging/tools/cli/output.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "base/log_globals.h"
#include "base/log_sink.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/cli/output_test_util.h"

// Declared so that tests can raise the verbosity and turn on IndicatorState's VLOG(1) lines.
ABSL_DECLARE_FLAG(int, v);

namespace torv_kestrane_packaging {

// The program runs with the standard streams out of step with C stdio; the
// console must flush its own writes for them to reach the descriptors in
// order.
const bool kStreamsUnsynced = (std::ios_base::sync_with_stdio(false), true);

// Puts an indicator on screen without the registration operations.
class IndicatorStateTestPeer {
 public:
  // Appends a visible entry and points shown_ at it without calling show(), so a capture begun
  // afterwards holds no marker from the setup.
  static void Show(IndicatorState* state, Indicator* indicator) {
    absl::MutexLock lock(&state->mu_);
    state->indicators_.push_back({indicator, true});
    state->shown_ = static_cast<int>(state->indicators_.size()) - 1;
  }
  // Breaks the invariant that `shown_` indexes an entry or is -1.
  static void SetShown(IndicatorState* state, int shown) {
    // Lets a test put shown_ past the entries to reach the CHECKs that guard it.
    absl::MutexLock lock(&state->mu_);
    state->shown_ = shown;
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collects the log lines made while it is registered.
class RecordingSink : public LogSink {
 public:
  RecordingSink() { AddLogSink(this); }
  ~RecordingSink() override { RemoveLogSink(this); }
  // File name and text are kept as owned strings so the entries can be compared after the logging
  // call has returned.
  void Send(const LogEntry& entry) override {
    entries.push_back({entry.severity, std::string(entry.source_filename),
                       entry.source_line, std::string(entry.text_message)});
  }
  struct Line {
    absl::LogSeverity severity;
    std::string file;
    int line;
    std::string text;
  };
  std::vector<Line> entries;
};

enum class Kind { kInfo, kWarning };

// One message: its severity, its text, its newline setting, and the exact bytes each descriptor
// must receive.
struct RoutingCase {
  const char* name;
  Kind kind;
  std::string text;
  bool append_newline;
  std::string expected_stdout;
  std::string expected_stderr;
};

// Names a case by its name field instead of printing its bytes.
void PrintTo(const RoutingCase& c, std::ostream* os) { *os << c.name; }

class ConsoleRoutingTest : public ::testing::TestWithParam<RoutingCase> {
  ScopedProgramLogSettings log_settings_;
};

TEST_P(ConsoleRoutingTest, WritesToTheStreamOfItsSeverity) {
  const RoutingCase& c = GetParam();
  ConsoleOutput console;
  ScopedFdCapture out({STDOUT_FILENO});
  ScopedFdCapture err({STDERR_FILENO});
  {
    // The message is destroyed at the end of this block, which is when the console writes it, so
    // both captures already hold the text when released.
    Output::Message message = c.kind == Kind::kInfo
                                  ? console.Info(TORV_LOC)
                                  : console.Warning(TORV_LOC);
    // Set before any text goes in; the body applies the rule only on destruction.
    message.impl()->set_append_newline(c.append_newline);
    message << c.text;
  }
  const std::string written_err = err.Release();
  const std::string written_out = out.Release();
  EXPECT_EQ(written_out, c.expected_stdout);
  EXPECT_EQ(written_err, c.expected_stderr);
}

// Traced cases: "hello" lacks a newline and gets one; "a\n\n" already ends in one and is kept;
// empty text returns before anything is printed; "\n" is non-empty and ends in a newline, so it
// reaches standard error as is.
INSTANTIATE_TEST_SUITE_P(
    Messages, ConsoleRoutingTest,
    ::testing::Values(
        RoutingCase{"InfoGetsANewline", Kind::kInfo, "hello", true,
                    "hello\n", ""},
        RoutingCase{"InfoKeepsItsOwnNewline", Kind::kInfo, "hello\n", true,
                    "hello\n", ""},
        RoutingCase{"InfoEndingInTwoNewlines", Kind::kInfo, "a\n\n", true,
                    "a\n\n", ""},
        RoutingCase{"EmptyInfoWritesNothing", Kind::kInfo, "", true, "", ""},
        RoutingCase{"InfoWithoutNewline", Kind::kInfo, "\rBuilding: [", false,
                    "\rBuilding: [", ""},
        RoutingCase{"WarningGoesToStandardError", Kind::kWarning, "usage",
                    true, "", "usage\n"},
        RoutingCase{"EmptyWarningWritesNothing", Kind::kWarning, "", true, "",
                    ""},
        RoutingCase{"LoneNewline", Kind::kWarning, "\n", true, "", "\n"}),
    [](const ::testing::TestParamInfo<RoutingCase>& info) {
      return std::string(info.param.name);
    });

class ConsoleOutputTest : public ::testing::Test {
  ScopedProgramLogSettings log_settings_;
};

// Each message is a temporary destroyed at the end of its statement, and the console flushes every
// write, so with both descriptors on one capture the text appears in call order although the
// standard streams are unsynced.
TEST_F(ConsoleOutputTest, MessagesOnBothStreamsArriveInOrder) {
  ConsoleOutput console;
  ScopedFdCapture both({STDOUT_FILENO, STDERR_FILENO});
  console.Info(TORV_LOC) << "one " << 1;
  console.Warning(TORV_LOC) << "two";
  console.Info(TORV_LOC) << "three\n";
  EXPECT_EQ(both.Release(), "one 1\ntwo\nthree\n");
}

TEST_F(ConsoleOutputTest, MessageIsLoggedAtItsOwnLocationAsPrinted) {
  ConsoleOutput console;
  RecordingSink sink;
  const int saved_level = MinLogLevel();
  // Level 0 lets the INFO log line reach the sink.
  SetMinLogLevel(0);
  ScopedFdCapture out({STDOUT_FILENO, STDERR_FILENO});
  const SourceLocation location = TORV_LOC;
  console.Info(location) << "report";
  // Empty non-fatal text returns before it is logged, so this adds no entry and the sink holds
  // exactly one.
  console.Warning(TORV_LOC) << "";
  const std::string written = out.Release();
  SetMinLogLevel(saved_level);

  EXPECT_EQ(written, "report\n");
  ASSERT_EQ(sink.entries.size(), 1u);
  EXPECT_EQ(sink.entries[0].severity, absl::LogSeverity::kInfo);
  EXPECT_EQ(sink.entries[0].file, location.file_name());
  EXPECT_EQ(sink.entries[0].line, static_cast<int>(location.line()));
  // The logged text includes the newline the console appended, because the rule runs before the
  // message is flushed.
  EXPECT_EQ(sink.entries[0].text, "report\n");
}

TEST_F(ConsoleOutputTest, ErrorIsLeftToTheLoggingLayer) {
  // ERROR has the absl value 2, so at this threshold the logging layer itself copies ERROR lines
  // to standard error.
  ASSERT_EQ(StderrThreshold(), 2);
  IndicatorState state;
  ScopedFdCapture out({STDOUT_FILENO});
  ScopedFdCapture err({STDERR_FILENO});
  // Called directly, since Output makes only INFO and WARNING messages.
  output_internal::FlushConsoleMessage(&state, "broken\n",
                                       absl::LogSeverity::kError, TORV_LOC);
  const std::string written_err = err.Release();
  EXPECT_EQ(out.Release(), "");
  // Only the log line carries it: the console does not print it again.
  EXPECT_THAT(written_err, HasSubstr("] broken\n"));
  // The first and the last occurrence coincide only if the text was written once.
  EXPECT_EQ(written_err.find("broken"), written_err.rfind("broken"));
}

TEST_F(ConsoleOutputTest, WarningIsNotPrintedTwiceBelowALoweredThreshold) {
  ConsoleOutput console;
  // Threshold 1 puts WARNING at the threshold, so the logging layer prints it and the console
  // skips its own copy.
  SetStderrThreshold(1);
  ScopedFdCapture err({STDERR_FILENO});
  console.Warning(TORV_LOC) << "usage";
  const std::string written = err.Release();
  // Put back to the value the other tests assert.
  SetStderrThreshold(2);
  ASSERT_NE(written.find("usage"), std::string::npos);
  EXPECT_EQ(written.find("usage"), written.rfind("usage"));
}

// Writes markers straight to standard output, as a real indicator draws.
class MarkerIndicator : public Indicator {
 public:
  // Flushed at once so the markers land between the console's own flushed writes in the order they
  // happen.
  void show() override { std::cout << "[show]" << std::flush; }
  void hide() override { std::cout << "[hide]" << std::flush; }
  void set(int64_t count, int64_t max_count) override {
    sets.push_back({count, max_count});
  }
  std::vector<std::pair<int64_t, int64_t>> sets;
};

TEST_F(ConsoleOutputTest, IndicatorOnScreenIsHiddenWhileTextIsPrinted) {
  IndicatorState state;
  MarkerIndicator indicator;
  IndicatorStateTestPeer::Show(&state, &indicator);
  ScopedFdCapture out({STDOUT_FILENO});
  // The indicator on screen is hidden before the text and shown again after it, with the console
  // lock held.
  Output::Message(std::make_unique<output_internal::ConsoleMessage>(
      absl::LogSeverity::kInfo, TORV_LOC, &state))
      << "text";
  // An empty message takes no lock and touches no indicator.
  Output::Message(std::make_unique<output_internal::ConsoleMessage>(
      absl::LogSeverity::kInfo, TORV_LOC, &state));
  EXPECT_EQ(out.Release(), "[hide]text\n[show]");
}

// Records every call it receives, as "<name>.<call>", in a shared log.
class LoggingIndicator : public Indicator {
 public:
  // The call list is not owned; the fixture's vector outlives the indicators.
  LoggingIndicator(std::string name, std::vector<std::string>* calls)
      : name_(std::move(name)), calls_(calls) {}
  void show() override { calls_->push_back(name_ + ".show"); }
  void hide() override { calls_->push_back(name_ + ".hide"); }
  void set(int64_t count, int64_t max_count) override {
    calls_->push_back(name_ + ".set(" + std::to_string(count) + "," +
                      std::to_string(max_count) + ")");
  }

 private:
  std::string name_;
  std::vector<std::string>* calls_;
};

class IndicatorStateTest : public ::testing::Test {
 protected:
  // The indicator calls since the last look.
  std::vector<std::string> TakeCalls() { return std::exchange(calls_, {}); }

  // The indicator calls around one console message.
  std::vector<std::string> CallsAroundAMessage() {
    // The indicators print nothing, so standard output holds exactly the message text.
    ScopedFdCapture out({STDOUT_FILENO});
    Output::Message(std::make_unique<output_internal::ConsoleMessage>(
        absl::LogSeverity::kInfo, TORV_LOC, &state_))
        << "text";
    EXPECT_EQ(out.Release(), "text\n");
    return TakeCalls();
  }

  // Registers A, B and C in that order and makes A and C visible, so that C
  // is on screen; forgets the calls this makes.
  void StackThreeWithAAndCVisible() {
    state_.AddIndicator(&a_);
    state_.AddIndicator(&b_);
    state_.AddIndicator(&c_);
    state_.ShowIndicator(&a_);
    state_.ShowIndicator(&c_);
    TakeCalls();
  }

  ScopedProgramLogSettings log_settings_;
  // Declared before the indicators so it exists when they take its address.
  std::vector<std::string> calls_;
  LoggingIndicator a_{"A", &calls_};
  LoggingIndicator b_{"B", &calls_};
  LoggingIndicator c_{"C", &calls_};
  // Declared last, so it is destroyed before the indicators it points to.
  IndicatorState state_;
};

TEST_F(IndicatorStateTest, TheLastVisibleIndicatorIsOnScreen) {
  state_.AddIndicator(&a_);
  // Registering alone changes nothing on screen, and with nothing shown a message touches no
  // indicator.
  EXPECT_THAT(TakeCalls(), IsEmpty());
  EXPECT_THAT(CallsAroundAMessage(), IsEmpty());
  state_.ShowIndicator(&a_);
  EXPECT_THAT(TakeCalls(), ElementsAre("A.show"));
  state_.AddIndicator(&b_);
  state_.ShowIndicator(&b_);
  // B, registered later, takes the screen: A is hidden before B is shown.
  EXPECT_THAT(TakeCalls(), ElementsAre("A.hide", "B.show"));
  // An earlier indicator asking to be visible waits behind the later one.
  state_.AddIndicator(&c_);
  state_.HideIndicator(&a_);
  state_.ShowIndicator(&a_);
  EXPECT_THAT(TakeCalls(), IsEmpty());
  // Only the indicator on screen is hidden around a message.
  EXPECT_THAT(CallsAroundAMessage(), ElementsAre("B.hide", "B.show"));
  state_.HideIndicator(&b_);
  // Hiding B makes A the last visible entry, so A comes back on screen.
  EXPECT_THAT(TakeCalls(), ElementsAre("B.hide", "A.show"));
  state_.HideIndicator(&a_);
  EXPECT_THAT(TakeCalls(), ElementsAre("A.hide"));
  EXPECT_THAT(CallsAroundAMessage(), IsEmpty());
}

TEST_F(IndicatorStateTest, ShowingTheShownOneCallsNothing) {
  state_.AddIndicator(&a_);
  state_.ShowIndicator(&a_);
  TakeCalls();
  const absl::FlagSaver saver;
  // Verbosity 1 turns on the VLOG(1) lines; the saver restores the flag when the test ends.
  absl::SetFlag(&FLAGS_v, 1);
  RecordingSink sink;
  const int saved_level = MinLogLevel();
  SetMinLogLevel(0);
  // Update finds show equal to shown_ and returns before calling hide or show.
  state_.ShowIndicator(&a_);
  SetMinLogLevel(saved_level);
  EXPECT_THAT(TakeCalls(), IsEmpty());
  std::vector<std::string> lines;
  for (const RecordingSink::Line& line : sink.entries) {
    lines.push_back(line.text);
  }
  // Addresses change between runs, so the expected text is built from the pointer at run time.
  std::ostringstream pointer;
  pointer << static_cast<const void*>(&a_);
  EXPECT_THAT(lines, ElementsAre("ShowIndicator: indicator = " +
                                     pointer.str() + ", i = 0",
                                 "Update: show = 0, shown_ = 0",
                                 "Update: ...already shown, nothing to do."));
}

// How the debug lines show an indicator.
std::string Address(const Indicator* indicator) {
  std::ostringstream os;
  os << static_cast<const void*>(indicator);
  return os.str();
}

TEST_F(IndicatorStateTest, EveryStepWritesItsDebugLines) {
  const absl::FlagSaver saver;
  absl::SetFlag(&FLAGS_v, 1);
  const int saved_level = MinLogLevel();
  SetMinLogLevel(0);
  RecordingSink sink;
  state_.AddIndicator(&a_);
  state_.AddIndicator(&b_);
  state_.AddIndicator(&c_);
  // C's first report makes it visible: Update moves from -1 to index 2 and shows C.
  state_.SetIndicator(3, 10, &c_);
  // A is visible but comes before C, so Update finds show 2 equal to shown_ 2 and stops.
  state_.ShowIndicator(&a_);
  // B sits before the shown entry, so shown_ drops from 2 to 1 and nothing is redrawn.
  state_.RemoveIndicator(&b_);
  // C is on screen: it is marked not visible, Update hides it and shows A at index 0, and only
  // then is its entry erased.
  state_.RemoveIndicator(&c_);
  state_.HideIndicator(&a_);
  SetMinLogLevel(saved_level);
  EXPECT_THAT(TakeCalls(),
              ElementsAre("C.set(3,10)", "C.show", "C.hide", "A.show",
                          "A.hide"));
  std::vector<std::string> lines;
  for (const RecordingSink::Line& line : sink.entries) {
    // VLOG lines are logged at INFO.
    EXPECT_EQ(line.severity, absl::LogSeverity::kInfo) << line.text;
    lines.push_back(line.text);
  }
  const std::string a = Address(&a_);
  const std::string b = Address(&b_);
  const std::string c = Address(&c_);
  EXPECT_THAT(
      lines,
      ElementsAre(
          "AddIndicator: appended indicator=" + a + " size is now = 1",
          "AddIndicator: appended indicator=" + b + " size is now = 2",
          "AddIndicator: appended indicator=" + c + " size is now = 3",
          "SetIndicator: count = 3, max_count = 10, indicator = " + c +
              ", i = 2",
          "SetIndicator: indicator = " + c + " may now be shown",
          "Update: show = 2, shown_ = -1", "Update: just showed index 2",
          "ShowIndicator: indicator = " + a + ", i = 0",
          "Update: show = 2, shown_ = 2",
          "Update: ...already shown, nothing to do.",
          "RemoveIndicator: indicator=" + b + " pos=1",
          "RemoveIndicator: erasing pos=1 shown is now = 1 size will be = 2",
          "RemoveIndicator: indicator=" + c + " pos=1",
          "RemoveIndicator: indicator is shown, unshowing it",
          "Update: show = 0, shown_ = 1", "Update: just hid index = 1",
          "Update: just showed index 0",
          "RemoveIndicator: erasing pos=1 shown is now = 0 size will be = 1",
          "HideIndicator: indicator = " + a + ", i = 0",
          "Update: show = -1, shown_ = 0", "Update: just hid index = 0"));
}

TEST_F(IndicatorStateTest, SettingAHiddenIndicatorShowsIt) {
  state_.AddIndicator(&a_);
  state_.AddIndicator(&b_);
  // The first report makes A visible, so set comes before show.
  state_.SetIndicator(1, 4, &a_);
  EXPECT_THAT(TakeCalls(), ElementsAre("A.set(1,4)", "A.show"));
  // A is already visible, so only the numbers are passed on.
  state_.SetIndicator(2, 4, &a_);
  EXPECT_THAT(TakeCalls(), ElementsAre("A.set(2,4)"));
  // B is registered after A, so once it is visible it takes the screen.
  state_.SetIndicator(0, 9, &b_);
  EXPECT_THAT(TakeCalls(), ElementsAre("B.set(0,9)", "A.hide", "B.show"));
}

TEST_F(IndicatorStateTest, RemovingTheShownOnePromotesThePreviousVisible) {
  StackThreeWithAAndCVisible();
  // Removing the shown C promotes A, the previous visible entry; B is skipped because it is not
  // visible.
  state_.RemoveIndicator(&c_);
  EXPECT_THAT(TakeCalls(), ElementsAre("C.hide", "A.show"));
  EXPECT_THAT(CallsAroundAMessage(), ElementsAre("A.hide", "A.show"));
  // With A gone no entry is visible and the screen is left empty.
  state_.RemoveIndicator(&a_);
  EXPECT_THAT(TakeCalls(), ElementsAre("A.hide"));
  EXPECT_THAT(CallsAroundAMessage(), IsEmpty());
  // A removed indicator may be registered again.
  state_.AddIndicator(&c_);
  state_.ShowIndicator(&c_);
  EXPECT_THAT(TakeCalls(), ElementsAre("C.show"));
}

TEST_F(IndicatorStateTest, RemovingAnEarlierOneKeepsTheShownOneOnScreen) {
  StackThreeWithAAndCVisible();
  // Each removal is before the shown entry, so shown_ goes from 2 to 1 to 0 without a redraw.
  state_.RemoveIndicator(&a_);
  state_.RemoveIndicator(&b_);
  EXPECT_THAT(TakeCalls(), IsEmpty());
  // C is now the only entry and still the one on screen.
  EXPECT_THAT(CallsAroundAMessage(), ElementsAre("C.hide", "C.show"));
  state_.HideIndicator(&c_);
  EXPECT_THAT(TakeCalls(), ElementsAre("C.hide"));
}

TEST_F(IndicatorStateTest, AnIndicatorNeverAddedIsFatal) {
  state_.AddIndicator(&a_);
  // Each EXPECT_DEATH runs its statement in a child process, so A stays registered here for the
  // removal below.
  EXPECT_DEATH(state_.ShowIndicator(&b_), "Check failed: i >= 0");
  EXPECT_DEATH(state_.HideIndicator(&b_), "Check failed: i >= 0");
  EXPECT_DEATH(state_.SetIndicator(1, 2, &b_), "Check failed: i >= 0");
  EXPECT_DEATH(state_.RemoveIndicator(&b_), "Check failed: remove >= 0");
  state_.RemoveIndicator(&a_);
  // A removed indicator is as unknown as one never added.
  EXPECT_DEATH(state_.RemoveIndicator(&a_), "Check failed: remove >= 0");
}

TEST_F(IndicatorStateTest, ANullIndicatorIsRefused) {
  EXPECT_DEATH(state_.AddIndicator(nullptr),
               "Check failed: indicator != nullptr");
}

TEST_F(IndicatorStateTest, AShownIndexPastTheEntriesIsFatal) {
  state_.AddIndicator(&a_);
  // Index 3 with one entry: Update sees that it differs from show 0 and checks it before hiding.
  IndicatorStateTestPeer::SetShown(&state_, 3);
  EXPECT_DEATH(state_.ShowIndicator(&a_),
               "Check failed: shown_ < indicators_\\.size\\(\\) ");
  // Printing looks up the indicator on screen the same way.
  EXPECT_DEATH(
      Output::Message(std::make_unique<output_internal::ConsoleMessage>(
          absl::LogSeverity::kInfo, TORV_LOC, &state_))
          << "text",
      "Check failed: shown_ < indicators_\\.size\\(\\) ");
}

// isatty is asked of standard output on each call, so moving the descriptors between calls changes
// the answer.
TEST_F(ConsoleOutputTest, IsTerminalFollowsStandardOutputOnly) {
  ConsoleOutput console;
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int saved_out = dup(STDOUT_FILENO);
  const int saved_err = dup(STDERR_FILENO);

  // A pseudo-terminal gives a descriptor for which isatty is true without needing a real console.
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  const int terminal_side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal_side, 0);

  // Standard error on a terminal, standard output on a pipe.
  dup2(terminal_side, STDERR_FILENO);
  dup2(pipe_fds[1], STDOUT_FILENO);
  const bool on_pipe = console.IsTerminal();
  // Asked afresh: standard output now on the terminal.
  dup2(terminal_side, STDOUT_FILENO);
  const bool on_terminal = console.IsTerminal();

  // The descriptors are put back before the expectations so that their reports reach the original
  // streams.
  dup2(saved_out, STDOUT_FILENO);
  dup2(saved_err, STDERR_FILENO);
  for (int fd : {saved_out, saved_err, pipe_fds[0], pipe_fds[1],
                 terminal_side, terminal}) {
    close(fd);
  }
  EXPECT_FALSE(on_pipe);
  EXPECT_TRUE(on_terminal);
}

TEST_F(ConsoleOutputTest, NewProgressIsEmpty) {
  ConsoleOutput console;
  // The console ignores the description and the count and returns a default handle.
  Progress progress = console.NewProgress("files", 10);
  EXPECT_EQ(progress.count, 0);
  EXPECT_EQ(progress.max_count, 0);
  EXPECT_EQ(progress.indicator, nullptr);
}

TEST(ProgressTest, SetStoresTheNumbersAndForwardsThemToTheIndicator) {
  Progress progress;
  // Without an indicator, Set only stores the numbers.
  progress.Set(1, 4);
  EXPECT_EQ(progress.count, 1);
  EXPECT_EQ(progress.max_count, 4);
  auto indicator = std::make_unique<MarkerIndicator>();
  // Kept to inspect the indicator after ownership moves into the handle.
  MarkerIndicator* seen = indicator.get();
  progress.indicator = std::move(indicator);
  progress.Set(3, 4);
  EXPECT_EQ(progress.count, 3);
  // Only the call made after the indicator was attached reaches it.
  EXPECT_THAT(seen->sets, ElementsAre(std::make_pair(int64_t{3}, int64_t{4})));
}

struct BrokenStreamCase {
  const char* name;
  // The descriptor that the case breaks.
  int fd;
  // Whether the descriptor is closed rather than full.
  bool closed;
  const char* message;
};

void PrintTo(const BrokenStreamCase& c, std::ostream* os) { *os << c.name; }

class CheckConsoleStreamsTest
    : public ::testing::TestWithParam<BrokenStreamCase> {
  ScopedProgramLogSettings log_settings_;
};

// A failed stream stays failed for the life of the process, so each case
// breaks its stream in a child process, which reports on a copy of the
// original standard error.
TEST_P(CheckConsoleStreamsTest, NamesTheStreamThatFailedAndWhy) {
  const BrokenStreamCase& c = GetParam();
  // The child writes the status message to a copy of standard error taken before the break, so the
  // report gets out even when standard error is the broken stream. It exits with 7 only when the
  // report was written whole and the status is an error.
  EXPECT_EXIT(
      {
        const int report = dup(STDERR_FILENO);
        if (c.closed) {
          // A write to a closed descriptor fails with EBADF, reported as "Bad file descriptor".
          close(c.fd);
        } else {
          // /dev/full accepts the open but fails every write with ENOSPC.
          dup2(open("/dev/full", O_WRONLY), c.fd);
        }
        ConsoleOutput console;
        if (c.fd == STDOUT_FILENO) {
          // Info goes to standard output and Warning to standard error, so the text lands on the
          // broken stream.
          console.Info(TORV_LOC) << "report";
        } else {
          console.Warning(TORV_LOC) << "usage";
        }
        const absl::Status streams = CheckConsoleStreams();
        const std::string text = absl::StrCat("[", streams.message(), "]");
        const bool reported = write(report, text.data(), text.size()) ==
                              static_cast<ssize_t>(text.size());
        _exit(reported && !streams.ok() ? 7 : 0);
      },
      ::testing::ExitedWithCode(7), absl::StrCat("\\[", c.message, "\\]"));
}

// Each expected message is the failed stream's name followed by strerror of the first errno noted
// for that stream.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckConsoleStreamsTest,
    ::testing::Values(
        BrokenStreamCase{"FullStandardOutput", STDOUT_FILENO, false,
                         "Failed to write to standard output: No space left "
                         "on device"},
        BrokenStreamCase{"ClosedStandardOutput", STDOUT_FILENO, true,
                         "Failed to write to standard output: Bad file "
                         "descriptor"},
        BrokenStreamCase{"FullStandardError", STDERR_FILENO, false,
                         "Failed to write to standard error: No space left "
                         "on device"}),
    [](const ::testing::TestParamInfo<BrokenStreamCase>& info) {
      return std::string(info.param.name);
    });

// Passes only while no earlier write in this process has failed, because failures are kept for the
// life of the process; the broken cases run in child processes for that reason.
TEST_F(ConsoleOutputTest, StreamsThatTookEveryWriteAreFine) {
  ConsoleOutput console;
  ScopedFdCapture both({STDOUT_FILENO, STDERR_FILENO});
  console.Info(TORV_LOC) << "report";
  console.Warning(TORV_LOC) << "usage";
  EXPECT_TRUE(CheckConsoleStreams().ok());
  EXPECT_EQ(both.Release(), "report\nusage\n");
}

TEST(CapturedOutputTest, CollectsTextPerSeverityWithTheNewlineRule) {
  CapturedOutput output;
  output.Info(TORV_LOC) << "a" << 1;
  output.Info(TORV_LOC) << "b\n";
  // An empty message leaves the target alone here, since "a1\nb\n" already ends in a newline.
  output.Info(TORV_LOC);
  output.Warning(TORV_LOC) << "w";
  EXPECT_EQ(output.info_text, "a1\nb\n");
  EXPECT_EQ(output.warning_text, "w\n");
  EXPECT_FALSE(output.IsTerminal());
}

TEST(CapturedOutputTest, RuleLooksAtTheWholeTarget) {
  CapturedOutput output;
  output.info_text = "earlier";
  // The rule looks at the whole string, so an empty message adds a newline to text written
  // earlier.
  output.Info(TORV_LOC);
  EXPECT_EQ(output.info_text, "earlier\n");
  output.warning_text = "";
  {
    Output::Message message = output.Warning(TORV_LOC);
    // With the newline switched off, the partial line is kept exactly as written.
    message.impl()->set_append_newline(false);
    message << "\rpartial";
  }
  EXPECT_EQ(output.warning_text, "\rpartial");
  // A fresh output starts with empty text.
  EXPECT_THAT(CapturedOutput().info_text, IsEmpty());
}

}  // namespace
}  // namespace torv_kestrane_packaging
