/*
 * Tests StatusBuilder with a fixture that registers a capturing sink and keeps every log level, so
 * each test can count and inspect the records that conversions write. Builders use fixed
 * SourceLocations, letting tests compare a record's file and line. Convert discards the status
 * when only the logging side effect matters. The every-N and every-period tables are process-wide,
 * so a site's counts carry over between tests in the same process.
 */
#include "util/status/status_builder.h"

#include <sstream>
#include <string>
#include <vector>

#include "absl/base/log_severity.h"
#include "absl/flags/declare.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/status/status.h"
#include "absl/strings/cord.h"
#include "absl/time/time.h"
#include "base/log.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/status/status.h"

// Gives the VLOG test access to FLAGS_v; the fixture's FlagSaver restores it afterwards.
ABSL_DECLARE_FLAG(int, v);

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Holds owned copies of the entry's fields, so records stay valid after Send returns.
struct Record {
  absl::LogSeverity severity;
  int verbosity;
  std::string file;
  int line;
  std::string text;
};

// Keeps every entry handed to it.
class CapturingSink : public LogSink {
 public:
  void Send(const LogEntry& entry) override {
    // Keeps the bare text_message, without prefix or newline, so tests can compare texts such as
    // "INTERNAL: M" exactly.
    records_.push_back({entry.severity, entry.verbosity,
                        std::string(entry.source_filename), entry.source_line,
                        std::string(entry.text_message)});
  }
  const std::vector<Record>& records() const { return records_; }

 private:
  std::vector<Record> records_;
};

// Captures what reaches the registered sinks, with every level kept; the
// flag saver restores the minimum log level and `v`.
class StatusBuilderTest : public testing::Test {
 protected:
  StatusBuilderTest() {
    // flag_saver_ is built before this body runs, so it records the earlier minimum level before
    // it is set to 0. Level 0 lets INFO and VLOG records reach the sink.
    SetMinLogLevel(0);
    AddLogSink(&sink_);
  }
  // Unregisters the sink in the destructor body, which runs before sink_ is destroyed.
  ~StatusBuilderTest() override { RemoveLogSink(&sink_); }

  const std::vector<Record>& records() const { return sink_.records(); }

 private:
  absl::FlagSaver flag_saver_;
  CapturingSink sink_;
};

constexpr SourceLocation kHere(77, "somewhere/file.cc");

// Converts a builder whose status the test does not need.
void Convert(StatusBuilder builder) {
  // Takes the builder by value and converts the rvalue, so its logging runs once.
  absl::Status(std::move(builder)).IgnoreError();
}

TEST_F(StatusBuilderTest, OkBuilderStaysOkAndLogsNothing) {
  StatusBuilder builder(absl::OkStatus(), kHere);
  builder << "ignored" << 42;
  builder.LogWarning().SetAppend();
  EXPECT_TRUE(builder.ok());
  EXPECT_EQ(builder.code(), absl::StatusCode::kOk);
  EXPECT_TRUE(absl::Status(builder).ok());
  EXPECT_TRUE(absl::Status(StatusBuilder()).ok());
  // The code constructor with kOk must also give an OK builder.
  EXPECT_TRUE(absl::Status(StatusBuilder(absl::StatusCode::kOk)).ok());
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(StatusBuilderTest, WithoutTextTheStatusPassesUnchanged) {
  absl::Status status = absl::InvalidArgumentError("M");
  status.SetPayload(kMessageSetPayloadUrl, absl::Cord("events"));
  // The default mode is kDisabled, so an unlogged builder writes nothing.
  const absl::Status result = StatusBuilder(status, kHere);
  EXPECT_EQ(result, status);
  EXPECT_THAT(records(), IsEmpty());
}

TEST_F(StatusBuilderTest, StreamedTextIsAnnotated) {
  absl::Status status = absl::InvalidArgumentError("M");
  status.SetPayload(kMessageSetPayloadUrl, absl::Cord("events"));
  const absl::Status result = StatusBuilder(status, kHere)
                              << "while parsing args for command "
                              << "\"build\"";
  EXPECT_EQ(result.code(), absl::StatusCode::kInvalidArgument);
  // The default kAnnotate style joins the message and the text with "; ".
  EXPECT_EQ(result.message(),
            "M; while parsing args for command \"build\"");
  // The payload survives the join.
  EXPECT_EQ(GetMessageSetPayloadBytes(result), "events");
}

TEST_F(StatusBuilderTest, CodeFactoriesStartAnEmptyMessage) {
  const absl::Status bare = InternalErrorBuilder(kHere);
  EXPECT_EQ(bare, absl::InternalError(""));
  const absl::Status texts = InternalErrorBuilder(kHere) << "A" << "B" << 7;
  EXPECT_EQ(texts, absl::InternalError("AB7"));

  const struct {
    StatusBuilder builder;
    absl::StatusCode code;
  } kCases[] = {
      {CancelledErrorBuilder(), absl::StatusCode::kCancelled},
      {UnknownErrorBuilder(), absl::StatusCode::kUnknown},
      {InvalidArgumentErrorBuilder(), absl::StatusCode::kInvalidArgument},
      {DeadlineExceededErrorBuilder(), absl::StatusCode::kDeadlineExceeded},
      {NotFoundErrorBuilder(), absl::StatusCode::kNotFound},
      {AlreadyExistsErrorBuilder(), absl::StatusCode::kAlreadyExists},
      {PermissionDeniedErrorBuilder(), absl::StatusCode::kPermissionDenied},
      {ResourceExhaustedErrorBuilder(), absl::StatusCode::kResourceExhausted},
      {FailedPreconditionErrorBuilder(),
       absl::StatusCode::kFailedPrecondition},
      {AbortedErrorBuilder(), absl::StatusCode::kAborted},
      {OutOfRangeErrorBuilder(), absl::StatusCode::kOutOfRange},
      {UnimplementedErrorBuilder(), absl::StatusCode::kUnimplemented},
      {InternalErrorBuilder(), absl::StatusCode::kInternal},
      {UnavailableErrorBuilder(), absl::StatusCode::kUnavailable},
      {DataLossErrorBuilder(), absl::StatusCode::kDataLoss},
      {UnauthenticatedErrorBuilder(), absl::StatusCode::kUnauthenticated},
  };
  for (const auto& c : kCases) {
    // Streams the code into the failure message, so a failing case names its code.
    EXPECT_EQ(absl::Status(c.builder), absl::Status(c.code, "")) << c.code;
  }
}

TEST_F(StatusBuilderTest, JoinStyles) {
  const absl::Status status = absl::NotFoundError("M");
  EXPECT_EQ(absl::Status(StatusBuilder(status, kHere) << "T"),
            absl::NotFoundError("M; T"));
  EXPECT_EQ(absl::Status(StatusBuilder(status, kHere).SetAppend() << "T"),
            absl::NotFoundError("MT"));
  EXPECT_EQ(absl::Status(StatusBuilder(status, kHere).SetPrepend() << "T"),
            absl::NotFoundError("TM"));
}

TEST_F(StatusBuilderTest, JoinMessageToStatusKeepsCodeAndSpace) {
  absl::Status status = absl::NotFoundError("M");
  status.SetPayload("other/url", absl::Cord("p"));
  const absl::Status appended = JoinMessageToStatus(
      status, "T", StatusBuilder::MessageJoinStyle::kAppend);
  EXPECT_EQ(appended.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(appended.message(), "MT");
  EXPECT_EQ(appended.GetPayload("other/url"), absl::Cord("p"));
  EXPECT_EQ(JoinMessageToStatus(status, "",
                                StatusBuilder::MessageJoinStyle::kPrepend),
            status);
  // An unknown style appends.
  EXPECT_EQ(JoinMessageToStatus(status, "T",
                                static_cast<StatusBuilder::MessageJoinStyle>(9))
                .message(),
            "MT");

  // Canonical code kAborted in a non-generic space; the checks below expect the join to keep both
  // the space code and the canonical code.
  const absl::Status spaced =
      MakeStatusInSpace(GetUnknownErrorSpace(), 4, "M",
                        absl::StatusCode::kAborted);
  const absl::Status prepended = JoinMessageToStatus(
      spaced, "T", StatusBuilder::MessageJoinStyle::kPrepend);
  EXPECT_EQ(prepended.code(), absl::StatusCode::kAborted);
  EXPECT_EQ(prepended.message(), "TM");
  EXPECT_TRUE(HasErrorSpaceAndCode(prepended, GetUnknownErrorSpace(), 4));
}

TEST_F(StatusBuilderTest, LogWarningWritesOneRecordPerConversion) {
  const absl::Status status = absl::InternalError("M");
  for (int i = 0; i < 2; ++i) {
    const absl::Status result =
        StatusBuilder(status, kHere).LogWarning() << "T";
    EXPECT_EQ(result.message(), "M; T");
  }
  ASSERT_THAT(records(), SizeIs(2));
  const Record& record = records()[0];
  EXPECT_EQ(record.severity, absl::LogSeverity::kWarning);
  // A non-VLOG record carries verbosity -1.
  EXPECT_EQ(record.verbosity, -1);
  EXPECT_EQ(record.file, "somewhere/file.cc");
  EXPECT_EQ(record.line, 77);
  // The record text comes from ToString with every part included, which spells the code
  // "INTERNAL".
  EXPECT_EQ(record.text, "INTERNAL: M; T");
}

TEST_F(StatusBuilderTest, LogRecordShowsPayloadsAndOptionalStackTrace) {
  absl::Status status = absl::InternalError("M");
  status.SetPayload("other/url", absl::Cord("p"));
  const absl::Status plain = StatusBuilder(status, kHere).Log(
      absl::LogSeverity::kError);
  const absl::Status traced =
      StatusBuilder(status, kHere).Log(absl::LogSeverity::kError)
          .EmitStackTrace();
  ASSERT_THAT(records(), SizeIs(2));
  EXPECT_EQ(records()[0].severity, absl::LogSeverity::kError);
  EXPECT_THAT(records()[0].text, HasSubstr("other/url"));
  EXPECT_THAT(records()[0].text, testing::Not(HasSubstr("Stack trace:")));
  // EmitStackTrace appends a newline and then the stack trace.
  EXPECT_THAT(records()[1].text, HasSubstr("\nStack trace:\n    @ "));
}

TEST_F(StatusBuilderTest, LogEveryNCountsPerCallSite) {
  constexpr SourceLocation kOther(78, "somewhere/file.cc");
  const absl::Status status = absl::InternalError("M");
  std::vector<int> logged_at;
  // At kHere the counts before each call run 0 through 6, so calls 1, 4 and 7 log. kOther sees
  // counts 0 and 1 and logs once, for four records in all.
  for (int i = 1; i <= 7; ++i) {
    const size_t before = records().size();
    Convert(StatusBuilder(status, kHere).LogEveryN(
        absl::LogSeverity::kWarning, 3));
    if (records().size() > before) logged_at.push_back(i);
    if (i <= 2) {
      Convert(StatusBuilder(status, kOther).LogEveryN(
          absl::LogSeverity::kWarning, 3));
    }
  }
  EXPECT_THAT(logged_at, ElementsAre(1, 4, 7));
  // The other site logged its own first conversion only.
  EXPECT_THAT(records(), SizeIs(4));
}

TEST_F(StatusBuilderTest, LogEveryPeriodWaitsForThePeriod) {
  constexpr SourceLocation kHourly(90, "somewhere/file.cc");
  constexpr SourceLocation kAlways(91, "somewhere/file.cc");
  const absl::Status status = absl::InternalError("M");
  // Only the first conversion logs; the next two fall inside the hour.
  for (int i = 0; i < 3; ++i) {
    Convert(StatusBuilder(status, kHourly).LogEveryPeriod(
        absl::LogSeverity::kWarning, absl::Hours(1)));
  }
  EXPECT_THAT(records(), SizeIs(1));
  // A zero period logs all three conversions, bringing the total to 4.
  for (int i = 0; i < 3; ++i) {
    Convert(StatusBuilder(status, kAlways).LogEveryPeriod(
        absl::LogSeverity::kWarning, absl::ZeroDuration()));
  }
  EXPECT_THAT(records(), SizeIs(4));
}

TEST_F(StatusBuilderTest, VLogFollowsTheVerbosityOfTheFile) {
  const absl::Status status = absl::InternalError("M");
  // Sets this file's VLOG level to 1.
  absl::SetFlag(&FLAGS_v, 1);
  Convert(StatusBuilder(status, kHere).VLog(2));
  EXPECT_THAT(records(), IsEmpty());
  Convert(StatusBuilder(status, kHere).VLog(1));
  ASSERT_THAT(records(), SizeIs(1));
  EXPECT_EQ(records()[0].severity, absl::LogSeverity::kInfo);
  EXPECT_EQ(records()[0].verbosity, 1);
}

TEST_F(StatusBuilderTest, ExtraSinkSettings) {
  const absl::Status status = absl::InternalError("M");
  CapturingSink extra;
  // AlsoOutputToSink writes to both the default sinks and extra.
  Convert(StatusBuilder(status, kHere).LogWarning().AlsoOutputToSink(
      &extra));
  EXPECT_THAT(records(), SizeIs(1));
  ASSERT_THAT(extra.records(), SizeIs(1));
  EXPECT_EQ(extra.records()[0].text, "INTERNAL: M");
  EXPECT_EQ(extra.records()[0].line, 77);

  // OnlyOutputToSink writes to extra alone, so the default count stays 1.
  Convert(StatusBuilder(status, kHere).LogWarning().OnlyOutputToSink(
      &extra));
  EXPECT_THAT(records(), SizeIs(1));
  EXPECT_THAT(extra.records(), SizeIs(2));

  // Neither a sink nor the default sinks: nothing, whatever the mode.
  Convert(StatusBuilder(status, kHere).LogWarning().OnlyOutputToSink(nullptr));
  // With n = 1 every conversion passes the count test, but no output is left, so nothing is
  // written even though kHere's count still advances.
  Convert(StatusBuilder(status, kHere)
                   .LogEveryN(absl::LogSeverity::kError, 1)
                   .OnlyOutputToSink(nullptr));
  EXPECT_THAT(records(), SizeIs(1));
  EXPECT_THAT(extra.records(), SizeIs(2));
}

TEST_F(StatusBuilderTest, ConstBuilderConvertsTwiceAlike) {
  StatusBuilder builder(absl::InternalError("M"), kHere);
  builder.LogWarning() << "T";
  const StatusBuilder& view = builder;
  // Both conversions of the same const builder log, hence two records.
  const absl::Status first = view;
  const absl::Status second = view;
  EXPECT_EQ(first, absl::InternalError("M; T"));
  EXPECT_EQ(second, first);
  EXPECT_THAT(records(), SizeIs(2));
  // Text streamed into a copy does not reach the original.
  StatusBuilder copy = builder;
  copy << "U";
  EXPECT_EQ(absl::Status(copy), absl::InternalError("M; TU"));
  EXPECT_EQ(absl::Status(builder), absl::InternalError("M; T"));
}

TEST_F(StatusBuilderTest, ConvertingARvalueTakesTheStatus) {
  StatusBuilder builder(absl::InternalError("M"), kHere);
  // The rvalue conversion moves rep_ out, so the builder reports ok() afterwards.
  const absl::Status status = std::move(builder);
  EXPECT_EQ(status, absl::InternalError("M"));
  EXPECT_TRUE(builder.ok());  // NOLINT: the moved-from state is OK
}

TEST_F(StatusBuilderTest, SetCodeKeepsMessageAndPayloads) {
  absl::Status status = absl::InternalError("M");
  status.SetPayload("other/url", absl::Cord("p"));
  const absl::Status changed =
      StatusBuilder(status, kHere).SetCode(absl::StatusCode::kNotFound);
  EXPECT_EQ(changed.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(changed.message(), "M");
  EXPECT_EQ(changed.GetPayload("other/url"), absl::Cord("p"));

  StatusBuilder ok;
  // An OK builder turns failing, and only then does the streamed text stick.
  ok.SetCode(absl::StatusCode::kAborted) << "now failing";
  EXPECT_EQ(absl::Status(ok), absl::AbortedError("now failing"));
  EXPECT_TRUE(absl::Status(StatusBuilder().SetCode(absl::StatusCode::kOk)).ok());
}

TEST_F(StatusBuilderTest, RendersAsStatusTextLoggingOnlyWhenConverted) {
  EXPECT_EQ(StatusBuilderToString(StatusBuilder()), "OK");
  StatusBuilder builder(absl::InternalError("M"), kHere);
  builder.LogWarning() << "T";
  // StatusToString spells the code "generic::internal", unlike the record text "INTERNAL", and
  // this rendering writes no record.
  EXPECT_EQ(StatusBuilderToString(builder), "generic::internal: M; T");
  EXPECT_THAT(records(), IsEmpty());

  std::ostringstream kept;
  // The const conversion logs once and the rvalue conversion below logs again.
  kept << builder;
  EXPECT_EQ(kept.str(), "generic::internal: M; T");
  EXPECT_THAT(records(), SizeIs(1));
  std::ostringstream taken;
  taken << std::move(builder);
  EXPECT_EQ(taken.str(), "generic::internal: M; T");
  EXPECT_THAT(records(), SizeIs(2));
}

// Uses no fixture, so no capturing sink is involved.
TEST(StatusBuilderDeathTest, LogEveryNNeedsAPositiveCount) {
  StatusBuilder builder(absl::InternalError("M"), kHere);
  // Matches the CHECK_GE failure text for n = 0 on a failing builder.
  EXPECT_DEATH(builder.LogEveryN(absl::LogSeverity::kWarning, 0), "n >= 1");
}

}  // namespace
}  // namespace torv_kestrane_packaging
