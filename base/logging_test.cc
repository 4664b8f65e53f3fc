/*
 * Tests of the start-up logging set-up: the raw-log filter and prefix hook, the forwarding of
 * abseil's internal messages, the message counter sink, the flags-parsed mark and the fatal paths.
 * RawPrefix runs the hook on a local buffer so a test sees both its decision and the prefix it
 * wrote.
 */
#include "base/logging.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/internal/raw_logging.h"
#include "absl/flags/reflection.h"
#include "absl/synchronization/mutex.h"
#include "base/commandlineflags.h"
#include "base/log.h"
#include "base/log_sink_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

class LoggingTest : public testing::Test {
 protected:
  absl::FlagSaver flag_saver_;
};

// Runs the raw-log hook on a buffer; returns the prefix it wrote, or null
// when it drops the message.
std::optional<std::string> RawPrefix(absl::LogSeverity severity) {
  char buffer[200];
  char* position = buffer;
  int size = sizeof(buffer);
  if (!RawLogPrefixHook(severity, "some/dir/raw_file.cc", 12, &position,
                        &size)) {
    return std::nullopt;
  }
  // The hook must shrink the size by exactly as much as it advanced the position.
  EXPECT_EQ(size, static_cast<int>(sizeof(buffer) - (position - buffer)));
  return std::string(buffer, position);
}

TEST_F(LoggingTest, RawMessagesFollowTheMinimumLevelExceptFatalOnes) {
  // Threshold 0 never triggers the first rule, so only the minimum level decides here.
  SetStderrThreshold(0);
  SetMinLogLevel(2);
  EXPECT_EQ(RawPrefix(absl::LogSeverity::kWarning), std::nullopt);
  ASSERT_NE(RawPrefix(absl::LogSeverity::kError), std::nullopt);
  // The time field is 15 characters, hours to microseconds; the basename drops "some/dir/".
  EXPECT_THAT(*RawPrefix(absl::LogSeverity::kError),
              MatchesRegex("E[0-9]{4} [0-9:.]{15} +[0-9]+ raw_file.cc:12\\] "
                           "RAW: "));
  SetMinLogLevel(1000);
  // Minimum level 1000 drops even ERROR, yet FATAL still passes.
  EXPECT_EQ(RawPrefix(absl::LogSeverity::kError), std::nullopt);
  EXPECT_NE(RawPrefix(absl::LogSeverity::kFatal), std::nullopt);
}

TEST_F(LoggingTest, BelowTheThresholdRawMessagesStopOnceLoggingIsUp) {
  SetStderrThreshold(2);
  // Once logging is initialised, a WARNING under threshold 2 is dropped, while ERROR is never
  // dropped by the threshold.
  InitializeLog();
  EXPECT_EQ(RawPrefix(absl::LogSeverity::kWarning), std::nullopt);
  EXPECT_NE(RawPrefix(absl::LogSeverity::kError), std::nullopt);
}

// Exits with status 0 when a raw WARNING below the threshold is written
// while logging is not initialised.
void CheckRawWarningBeforeLoggingIsUp() {
  SetStderrThreshold(2);
  const std::optional<std::string> prefix =
      RawPrefix(absl::LogSeverity::kWarning);
  // Exit status 0 only when logging is still not initialised and the warning was written anyway.
  std::exit(!IsLogInitialized() && prefix.has_value() ? 0 : 1);
}

TEST_F(LoggingTest, BeforeLoggingIsUpRawWarningsAreWritten) {
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // The threadsafe style re-runs the test binary for the child, so logging starts uninitialised
  // even if an earlier test in this process initialised it; the old style is restored afterwards.
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process
  EXPECT_EXIT(CheckRawWarningBeforeLoggingIsUp(), testing::ExitedWithCode(0),
              "");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(LoggingTest, AbseilInternalMessagesGoThroughLog) {
  RecordingLogSink sink;
  InternalLogForwarder(absl::LogSeverity::kWarning, "absl/dir/file.cc", 77,
                       "from abseil");
  // Severity 7 lies above FATAL and is normalised to ERROR, so it is logged instead of aborting.
  InternalLogForwarder(static_cast<absl::LogSeverity>(7), "other.cc", 3,
                       "out of range");
  const std::vector<RecordedLogEntry> seen = sink.Entries();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].severity, absl::LogSeverity::kWarning);
  EXPECT_EQ(seen[0].basename, "file.cc");
  EXPECT_EQ(seen[0].line, 77);
  EXPECT_EQ(seen[0].text, "from abseil");
  EXPECT_EQ(seen[1].severity, absl::LogSeverity::kError);
}

TEST_F(LoggingTest, CounterSinkCountsMessagesAndWholeLines) {
  logging_internal::MessageCounterSink counter;
  // The counters are process-wide, so the test reads baselines first and compares differences;
  // threshold 3 keeps the WARNING off standard error.
  AddLogSink(&counter);
  RecordingLogSink sink;
  SetStderrThreshold(3);
  const int64_t messages = GetMessageCount(absl::LogSeverity::kWarning);
  const int64_t bytes = GetMessageBytes(absl::LogSeverity::kWarning);
  LOG(WARNING) << "abc";
  // Removed before the assertions so no later line is counted.
  RemoveLogSink(&counter);
  ASSERT_EQ(sink.Entries().size(), 1u);
  EXPECT_EQ(GetMessageCount(absl::LogSeverity::kWarning), messages + 1);
  EXPECT_EQ(GetMessageBytes(absl::LogSeverity::kWarning),
            bytes + static_cast<int64_t>(sink.Entries()[0].full_line.size()));
  EXPECT_THAT(sink.Entries()[0].full_line, testing::EndsWith("] abc\n"));
  // Out-of-range severities count as INFO and ERROR.
  EXPECT_EQ(GetMessageCount(static_cast<absl::LogSeverity>(-1)),
            GetMessageCount(absl::LogSeverity::kInfo));
  EXPECT_EQ(GetMessageCount(static_cast<absl::LogSeverity>(9)),
            GetMessageCount(absl::LogSeverity::kError));
}

TEST_F(LoggingTest, FlagsParsedMarkIsSticky) {
  MarkFlagsParsed();
  EXPECT_TRUE(FlagsParsed());
}

using LoggingDeathTest = LoggingTest;

TEST_F(LoggingDeathTest, FatalRawMessageDumpsTheStackEvenWhenLoggingIsOff) {
  EXPECT_DEATH(
      {
        SetMinLogLevel(1000);
        SetStderrThreshold(3);
        ABSL_RAW_LOG(FATAL, "raw %s", "boom");
      },
      "RAW: raw boom\n(.|\n)*    @ +0x[0-9a-f]+");
}

// Parses an empty command line, then initialises logging twice.
void InitializeLoggingTwice() {
  char* args[] = {const_cast<char*>("prog"), nullptr};
  int argc = 1;
  char** argv = args;
  // LoggingInit must follow the command-line parse.
  ParseCommandLineNonHelpFlags(&argc, &argv, true);
  LoggingInit();
  // The second call registers the same static counter sink again, which is fatal.
  LoggingInit();
}

TEST_F(LoggingDeathTest, SecondLoggingInitIsFatal) {
  EXPECT_DEATH(InitializeLoggingTwice(),
               "Duplicate log sinks are not supported");
}

}  // namespace
}  // namespace torv_kestrane_packaging
