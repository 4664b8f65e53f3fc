/*
 * Tests of the logging layer: how the stderr flags move the stderr threshold, which lines reach
 * standard error and the sinks, what a sink receives, VLOG with --v and --vmodule, DFATAL,
 * protobuf messages, CHECK and the fatal paths. A RecordingLogSink or captured standard error
 * shows what each test wrote.
 */
#include "base/log.h"

#include <string>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/synchronization/mutex.h"
#include "base/log_file_flags.h"
#include "base/log_sink_testing.h"
#include "gmock/gmock.h"
#include "google/protobuf/stubs/logging.h"
#include "gtest/gtest.h"

ABSL_DECLARE_FLAG(int, v);
ABSL_DECLARE_FLAG(std::string, vmodule);

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class LogTest : public testing::Test {
 protected:
  // Restores every flag after each test, so SetFlag calls do not leak into the next one.
  absl::FlagSaver flag_saver_;
};

// Sets the logging flags the way the program's entry point does.
void ApplyEntryPointSettings() {
  absl::SetFlag(&FLAGS_alsologtostderr, false);
  absl::SetFlag(&FLAGS_logtostderr, false);
  // 1000 is above every severity, so ordinary lines are dropped; the FATAL death test below shows
  // that fatal lines still reach standard error.
  SetMinLogLevel(1000);
}

TEST_F(LogTest, EntryPointSettingsKeepTheStderrThresholdAtError) {
  absl::SetFlag(&FLAGS_logtostderr, true);  // as the defaults leave it
  ASSERT_EQ(StderrThreshold(), 0);
  // Turning both stderr flags off, as the entry point does, moves the threshold from INFO (0) to
  // ERROR (2).
  ApplyEntryPointSettings();
  EXPECT_EQ(StderrThreshold(), 2);
}

TEST_F(LogTest, ThresholdFollowsTheStderrFlags) {
  absl::SetFlag(&FLAGS_logtostderr, true);
  absl::SetFlag(&FLAGS_alsologtostderr, true);
  EXPECT_EQ(StderrThreshold(), 0);

  // One of the two still on: unchanged.
  absl::SetFlag(&FLAGS_logtostderr, false);
  EXPECT_EQ(StderrThreshold(), 0);
  absl::SetFlag(&FLAGS_alsologtostderr, false);
  EXPECT_EQ(StderrThreshold(), 2);

  // A threshold above ERROR is kept when both go off.
  absl::SetFlag(&FLAGS_alsologtostderr, true);
  SetStderrThreshold(3);
  absl::SetFlag(&FLAGS_alsologtostderr, false);
  EXPECT_EQ(StderrThreshold(), 3);
}

TEST_F(LogTest, SeverityReachesStderrOnlyFromTheThresholdUp) {
  // Threshold 1 is WARNING: INFO stays off standard error.
  SetStderrThreshold(1);
  testing::internal::CaptureStderr();
  LOG(INFO) << "quiet info";
  LOG(WARNING) << "loud warning";
  LOG(ERROR) << "loud error";
  const std::string stderr_text = testing::internal::GetCapturedStderr();
  EXPECT_THAT(stderr_text, Not(HasSubstr("quiet info")));
  EXPECT_THAT(stderr_text, HasSubstr("loud warning\n"));
  EXPECT_THAT(stderr_text, HasSubstr("loud error\n"));
  // The capture opens with the severity letter of its first line, so no INFO line came before the
  // warning.
  EXPECT_THAT(stderr_text, StartsWith("W"));
}

TEST_F(LogTest, LinesBelowTheMinimumLevelAreDropped) {
  RecordingLogSink sink;
  SetStderrThreshold(0);
  // Level 2 drops INFO and WARNING before any output, even though threshold 0 would let them onto
  // standard error.
  SetMinLogLevel(2);
  testing::internal::CaptureStderr();
  LOG(INFO) << "dropped info";
  LOG(WARNING) << "dropped warning";
  LOG(ERROR) << "kept error";
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              Not(HasSubstr("dropped")));
  EXPECT_THAT(sink.Texts(), ElementsAre("kept error"));
}

TEST_F(LogTest, SinkReceivesSourceLocationAndFormattedLine) {
  RecordingLogSink sink;
  const int line = __LINE__ + 1;
  LOG(WARNING) << "value " << 42;
  // AtLocation replaces the file and line; the basename is the text after the last '/'.
  LOG(ERROR).AtLocation("some/dir/other_file.cc", 7) << "elsewhere";

  const std::vector<RecordedLogEntry> entries = sink.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].severity, absl::LogSeverity::kWarning);
  EXPECT_EQ(entries[0].basename, "log_test.cc");
  EXPECT_EQ(entries[0].line, line);
  EXPECT_EQ(entries[0].text, "value 42");
  EXPECT_EQ(entries[0].verbosity, -1);
  EXPECT_THAT(entries[0].full_line, StartsWith("W"));
  EXPECT_THAT(entries[0].full_line,
              EndsWith(" log_test.cc:" + std::to_string(line) + "] value 42\n"));
  EXPECT_EQ(entries[1].basename, "other_file.cc");
  EXPECT_EQ(entries[1].line, 7);
}

TEST_F(LogTest, PrefixHasTheFixedLayout) {
  // At the epoch the date and clock fields depend on the local time zone, so only their digit
  // counts are checked; the microseconds are exact.
  const std::string prefix =
      FormatLogPrefix(absl::LogSeverity::kError, absl::UnixEpoch(), 123,
                      "file.cc", 45);
  EXPECT_THAT(prefix, testing::MatchesRegex(
                          R"(E[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\.000000 )"
                          R"(    123 file\.cc:45\] )"));
}

TEST_F(LogTest, VlogFollowsVAndVmodule) {
  RecordingLogSink sink;
  absl::SetFlag(&FLAGS_v, 1);
  VLOG(1) << "v1";
  VLOG(2) << "v2 hidden";
  // The '?' in "log_te?t" matches one character, so this file gets level 2 and VLOG(3) stays
  // hidden.
  absl::SetFlag(&FLAGS_vmodule, "other=5,log_te?t=2");
  VLOG(2) << "v2 by module";
  VLOG(3) << "v3 hidden";
  EXPECT_EQ(VLogLevel("dir/other-inl.h"), 5);
  // A file that no entry matches falls back to --v, here 1.
  EXPECT_EQ(VLogLevel("dir/unlisted.cc"), 1);
  absl::SetFlag(&FLAGS_vmodule, "log_*=0");
  // A matching entry wins over --v even when it is lower: level 0 hides VLOG(1).
  VLOG(1) << "v1 hidden by module";

  EXPECT_THAT(sink.Texts(), ElementsAre("v1", "v2 by module"));
  EXPECT_EQ(sink.Entries()[1].verbosity, 2);
}

TEST_F(LogTest, DfatalIsAnErrorInReleaseBuilds) {
#ifdef NDEBUG
  RecordingLogSink sink;
  // With NDEBUG, DFATAL is logged once as ERROR and the program goes on.
  LOG(DFATAL) << "not fatal";
  ASSERT_EQ(sink.Entries().size(), 1u);
  EXPECT_EQ(sink.Entries()[0].severity, absl::LogSeverity::kError);
#else
  EXPECT_DEATH(LOG(DFATAL) << "fatal", "fatal");
#endif
}

TEST_F(LogTest, ProtobufMessagesGoThroughTheLayer) {
  RecordingLogSink sink;
  // Threshold 3 keeps ERROR off standard error; the empty capture together with the single sink
  // entry shows that the protobuf message took the layer's route.
  SetStderrThreshold(3);
  testing::internal::CaptureStderr();
  GOOGLE_LOG(ERROR) << "from protobuf";
  EXPECT_THAT(testing::internal::GetCapturedStderr(), IsEmpty());
  const std::vector<RecordedLogEntry> entries = sink.Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].text, "from protobuf");
  EXPECT_EQ(entries[0].severity, absl::LogSeverity::kError);
  EXPECT_EQ(entries[0].basename, "log_test.cc");
}

TEST_F(LogTest, PassingChecksLogNothing) {
  RecordingLogSink sink;
  int a = 1;
  // A passing check logs nothing, its streamed text included.
  CHECK(a == 1) << "unused";
  CHECK_EQ(a, 1);
  CHECK_LT(a, 2);
  CHECK_GE(a, 1);
  DCHECK_NE(a, 0);
  EXPECT_THAT(sink.Entries(), IsEmpty());
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, FatalReachesStderrEvenAboveTheMinimumLevel) {
  // In the child the minimum level is 1000, yet the FATAL line must still appear with its basename
  // and line.
  EXPECT_DEATH(
      {
        ApplyEntryPointSettings();
        LOG(FATAL) << "the end";
      },
      "log_test.cc:[0-9]+\\] the end");
}

TEST_F(LogDeathTest, ChecksNameTheirCondition) {
  int a = 1, b = 2;
  EXPECT_DEATH(
      {
        ApplyEntryPointSettings();
        CHECK(a == b) << "context";
      },
      "Check failed: a == b context");
  // The comparison checks add both operand values after the condition text.
  EXPECT_DEATH(CHECK_EQ(a, b), "Check failed: a == b \\(1 vs. 2\\)");
  EXPECT_DEATH(CHECK_GT(a, b), "Check failed: a > b \\(1 vs. 2\\)");
}

TEST_F(LogDeathTest, FatalHookRunsBeforeTheAbort) {
  EXPECT_DEATH(
      {
        SetFatalHook([](absl::string_view message) {
          std::fprintf(stderr, "hook saw <%.*s>\n",
                       static_cast<int>(message.size()), message.data());
        });
        LOG(FATAL) << "boom";
      },
      "hook saw <boom>");
}

}  // namespace
}  // namespace torv_kestrane_packaging
