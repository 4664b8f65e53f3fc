/*
 * Tests the event recorder and the payload helpers under it: an event is created only when its
 * argument names match the code's placeholders, recording and merging append events in order while
 * the first failure keeps its code, message and other payloads, and an OK status never takes a
 * payload. Codes() flattens a status to its event codes for ElementsAre checks, and
 * ArgumentMatchTest runs one table of argument cases through CreateEvent.
 */
#include "packaging/tools/events/event_recorder.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/status_payload.h"
#include "packaging/tools/events/testdata/test_payload.pb.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::torv::kestrane::packaging::testing::OtherPayload;
using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::Event;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// The codes of the events that `status` carries, in order.
std::vector<int> Codes(const absl::Status& status) {
  std::vector<int> codes;
  // GetCollectedEventsOrEmpty makes an OK or eventless status give an empty vector rather than
  // stopping the process.
  const CollectedEvents events = GetCollectedEventsOrEmpty(status);
  for (const Event& event : events.events()) {
    // The proto enum converts to int, so the vector compares against EventCode values in
    // ElementsAre.
    codes.push_back(event.event_code());
  }
  return codes;
}

TEST(MakeEventStatusTest, IsAnInternalErrorWithoutPayload) {
  const absl::Status status = MakeEventStatus();
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Internal error");
  // Checks that the carrier has no MessageSet payload at all, not merely no events extension.
  EXPECT_FALSE(HasMessageSetPayload(status));
  EXPECT_FALSE(HasPayloadWithType<CollectedEvents>(status));
}

TEST(RecordEventTest, MakesAnEventStatusWithOneEvent) {
  const absl::Status status = RecordEvent(
      EventCode::PUBLISHING_CONFIG_FILE_NOT_FOUND, {{"FILE_PATH", "a.xml"}});
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(status.message(), "Internal error");
  ASSERT_TRUE(HasPayloadWithType<CollectedEvents>(status));
  const CollectedEvents events = GetPayload<CollectedEvents>(status);
  ASSERT_EQ(events.events_size(), 1);
  EXPECT_EQ(events.events(0).event_code(),
            EventCode::PUBLISHING_CONFIG_FILE_NOT_FOUND);
  // The arguments are a proto map, whose order is not fixed, hence UnorderedElementsAre.
  EXPECT_THAT(events.events(0).arguments(),
              UnorderedElementsAre(Pair("FILE_PATH", "a.xml")));
}

// One row of the argument table; `name` serves both as the printed row and as the generated test
// name.
struct ArgumentCase {
  const char* name;
  EventCode code;
  EventArguments arguments;
  // The recorded code, and for the mismatch event its MISMATCHED_ARGS text.
  EventCode recorded;
  // Empty when `recorded` equals `code`, since only the mismatch event is checked for this text.
  std::string mismatched;
};

// Prints just the row's name, so a failure names the case instead of dumping the struct's bytes.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ArgumentMatchTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(ArgumentMatchTest, ArgumentsMustNameExactlyThePlaceholders) {
  const ArgumentCase& c = GetParam();
  const Event event = CreateEvent(c.code, c.arguments);
  EXPECT_EQ(event.event_code(), c.recorded);
  if (c.recorded == EventCode::INTERNAL_EVENT_HANDLING_MISMATCHED_ARGS) {
    EXPECT_THAT(event.arguments(),
                UnorderedElementsAre(Pair("MISMATCHED_ARGS", c.mismatched)));
  } else {
    // Copies the proto map into an EventArguments so it compares whole with the input map.
    const EventArguments recorded(event.arguments().begin(),
                                  event.arguments().end());
    EXPECT_EQ(recorded, c.arguments);
  }
}

constexpr EventCode kMismatch =
    EventCode::INTERNAL_EVENT_HANDLING_MISMATCHED_ARGS;

// The expected texts follow the sorted symmetric difference: for INVALID_RELATIVE_PATH, names
// {EXTRA, PATH} against the expected "EXTRA, ROOT_FOLDER_PATH" mean PATH matched while EXTRA is
// surplus and ROOT_FOLDER_PATH missing; a name differing only in case or wrapped in braces matches
// nothing, so both it and the placeholder appear.
INSTANTIATE_TEST_SUITE_P(
    Events, ArgumentMatchTest,
    ::testing::Values(
        ArgumentCase{"Exact", EventCode::PATH_ESCAPING_ROOT_FOLDER_PATH,
                     {{"PATH", "../x"},
                      {"ELEMENT", "launch-command"},
                      {"ROOT_FOLDER_PATH", "/game"}},
                     EventCode::PATH_ESCAPING_ROOT_FOLDER_PATH, ""},
        ArgumentCase{"NoPlaceholdersNoArguments",
                     EventCode::INTERNAL_ZIP_NO_ENTRIES, {},
                     EventCode::INTERNAL_ZIP_NO_ENTRIES, ""},
        ArgumentCase{"Missing", EventCode::PUBLISHING_CONFIG_FILE_NOT_FOUND,
                     {}, kMismatch, "FILE_PATH"},
        ArgumentCase{"Surplus", EventCode::INTERNAL_ZIP_NO_ENTRIES,
                     {{"FILE_PATH", "x"}}, kMismatch, "FILE_PATH"},
        ArgumentCase{"MissingAndSurplusSorted",
                     EventCode::INVALID_RELATIVE_PATH,
                     {{"PATH", "p"}, {"EXTRA", "e"}}, kMismatch,
                     "EXTRA, ROOT_FOLDER_PATH"},
        ArgumentCase{"NamesAreCaseSensitive",
                     EventCode::PUBLISHING_CONFIG_FILE_NOT_FOUND,
                     {{"file_path", "x"}}, kMismatch, "FILE_PATH, file_path"},
        ArgumentCase{"NamesAreWithoutBraces",
                     EventCode::PUBLISHING_CONFIG_FILE_NOT_FOUND,
                     {{"{FILE_PATH}", "x"}}, kMismatch,
                     "FILE_PATH, {FILE_PATH}"},
        ArgumentCase{"CodeWithoutTemplateTakesNoArguments",
                     EventCode::LOW_DISK_SPACE, {{"DIRECTORY", "/"}},
                     kMismatch, "DIRECTORY"}),
    [](const ::testing::TestParamInfo<ArgumentCase>& info) {
      // gtest needs these names to be unique and made of letters, digits and underscores.
      return std::string(info.param.name);
    });

TEST(RecordEventTest, MismatchReplacesTheRequestedEvent) {
  const absl::Status status =
      RecordEvent(EventCode::PUBLISHING_CONFIG_FILE_NOT_FOUND, {});
  // Exactly one event: the requested one is not kept alongside the mismatch event.
  EXPECT_THAT(Codes(status), ElementsAre(kMismatch));
}

TEST(RecordEventTest, AppendsToTheEventsOfAFailingStatus) {
  absl::Status status = RecordEvent(EventCode::INTERNAL_ZIP_NO_ENTRIES, {});
  // The second record appends to the events of the status the first one returned.
  status = RecordEvent(std::move(status), EventCode::OUTPUT_DIR_DOES_NOT_EXIST,
                       {{"DIRECTORY", "out"}});
  EXPECT_THAT(Codes(status), ElementsAre(EventCode::INTERNAL_ZIP_NO_ENTRIES,
                                         EventCode::OUTPUT_DIR_DOES_NOT_EXIST));
  // Any failing status becomes an event status, keeping code and message.
  const absl::Status other =
      RecordEvent(absl::NotFoundError("gone"),
                  EventCode::INTERNAL_ZIP_NO_ENTRIES, {});
  EXPECT_EQ(other.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(other.message(), "gone");
  EXPECT_THAT(Codes(other), ElementsAre(EventCode::INTERNAL_ZIP_NO_ENTRIES));
}

// Neither the events extension nor any MessageSet payload is added to an OK status.
TEST(RecordEventTest, OkStatusReceivesNothing) {
  const absl::Status status = RecordEvent(
      absl::OkStatus(), EventCode::INTERNAL_ZIP_NO_ENTRIES, {});
  EXPECT_TRUE(status.ok());
  EXPECT_FALSE(HasMessageSetPayload(status));
  EXPECT_EQ(GetCollectedEventsOrEmpty(status).events_size(), 0);
}

TEST(RecordEventTest, ArgumentThatIsNotUtf8SurvivesTheStatus) {
  // Ten bytes: "game", two bytes that are not UTF-8, then ".xml"; they must come back unchanged
  // after the serialized payload's round trip.
  const std::string path("game\xff\xfe.xml", 10);
  const absl::Status status = RecordEvent(
      EventCode::PUBLISHING_CONFIG_FILE_NOT_FOUND, {{"FILE_PATH", path}});
  const CollectedEvents events = GetCollectedEventsOrEmpty(status);
  ASSERT_EQ(events.events_size(), 1);
  EXPECT_EQ(events.events(0).arguments().at("FILE_PATH"), path);
}

TEST(MergeEventsTest, OkStatusesAndEventlessFailuresLeaveNoTrace) {
  EXPECT_TRUE(MergeEvents(absl::OkStatus(), absl::OkStatus()).ok());

  // A validating step whose checks all pass keeps the bare carrier, which is why the header's
  // pattern tests for events before returning it.
  const absl::Status carrier = MergeEvents(MakeEventStatus(), absl::OkStatus());
  EXPECT_EQ(carrier.code(), absl::StatusCode::kInternal);
  EXPECT_FALSE(HasPayloadWithType<CollectedEvents>(carrier));

  const absl::Status events =
      RecordEvent(EventCode::INTERNAL_ZIP_NO_ENTRIES, {});
  // Status equality covers code, message and payloads, so these show the operand is returned
  // unchanged.
  EXPECT_EQ(MergeEvents(absl::OkStatus(), events), events);
  EXPECT_EQ(MergeEvents(events, absl::OkStatus()), events);
  // A failure without events is dropped as the second operand.
  EXPECT_EQ(MergeEvents(events, absl::UnknownError("no events")), events);
}

TEST(MergeEventsTest, KeepsRecordingOrderAcrossMerges) {
  absl::Status first = RecordEvent(EventCode::INTERNAL_ZIP_NO_ENTRIES, {});
  first = RecordEvent(std::move(first), EventCode::INTERNAL_EMPTY_FILE_EXCLUSION,
                      {});
  absl::Status second =
      RecordEvent(EventCode::INTERNAL_EMPTY_FILE_ATTRIBUTE, {});
  second = RecordEvent(std::move(second),
                       EventCode::INTERNAL_MISSING_ROOT_ELEMENT_NAME, {});

  // The accumulation pattern of a validating step.
  absl::Status collected = MakeEventStatus();
  collected = MergeEvents(std::move(collected), absl::OkStatus());
  collected = MergeEvents(std::move(collected), first);
  collected = MergeEvents(std::move(collected), absl::InternalError("quiet"));
  collected = MergeEvents(std::move(collected), second);
  EXPECT_EQ(collected.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(collected.message(), "Internal error");
  EXPECT_THAT(Codes(collected),
              ElementsAre(EventCode::INTERNAL_ZIP_NO_ENTRIES,
                          EventCode::INTERNAL_EMPTY_FILE_EXCLUSION,
                          EventCode::INTERNAL_EMPTY_FILE_ATTRIBUTE,
                          EventCode::INTERNAL_MISSING_ROOT_ELEMENT_NAME));
}

TEST(MergeEventsTest, FirstFailureKeepsItsCodeMessageAndOtherPayloads) {
  // `first` carries another payload but no events; the merge adds the events extension beside it.
  absl::Status first = absl::InvalidArgumentError("bad option");
  OtherPayload other;
  other.set_text("usage");
  AttachPayload(&first, other);
  const absl::Status merged = MergeEvents(
      first, RecordEvent(EventCode::INTERNAL_ZIP_NO_ENTRIES, {}));
  EXPECT_EQ(merged.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(merged.message(), "bad option");
  EXPECT_THAT(Codes(merged), ElementsAre(EventCode::INTERNAL_ZIP_NO_ENTRIES));
  ASSERT_TRUE(HasPayloadWithType<OtherPayload>(merged));
  EXPECT_EQ(GetPayload<OtherPayload>(merged).text(), "usage");
}

// The events of a status grow by appending; a payload of another type set
// in between, which rewrites the whole set, changes neither their number
// nor their order.
TEST(MergeEventsTest, LongMixOfRecordsAndMergesKeepsEveryEventInOrder) {
  // Even rounds record one event onto `status` directly; odd rounds merge a separate two-event
  // status, so 200 rounds give 100 + 200 = 300 events in `expected`.
  absl::Status status = absl::InvalidArgumentError("bad option");
  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const std::string a = absl::StrCat("a", i);
    const std::string b = absl::StrCat("b", i);
    if (i % 2 == 0) {
      status = RecordEvent(std::move(status), EventCode::GAME_FILE_IS_SYMLINK,
                           {{"GAME_FILE_PATH", a}});
      expected.push_back(a);
    } else {
      absl::Status pair =
          RecordEvent(EventCode::GAME_FILE_IS_SYMLINK, {{"GAME_FILE_PATH", a}});
      pair = RecordEvent(std::move(pair), EventCode::GAME_FILE_IS_SYMLINK,
                         {{"GAME_FILE_PATH", b}});
      status = MergeEvents(std::move(status), std::move(pair));
      expected.insert(expected.end(), {a, b});
    }
    // At round 100 AttachPayload reads and reserializes the whole MessageSet; the 151 events
    // appended by then must keep their order through it.
    if (i == 100) {
      OtherPayload other;
      other.set_text("usage");
      AttachPayload(&status, other);
    }
  }
  std::vector<std::string> paths;
  const CollectedEvents events = GetCollectedEventsOrEmpty(status);
  for (const Event& event : events.events()) {
    paths.push_back(event.arguments().at("GAME_FILE_PATH"));
  }
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(), "bad option");
  EXPECT_EQ(GetPayload<OtherPayload>(status).text(), "usage");
}

TEST(StatusPayloadTest, AttachReplacesItsOwnExtensionAndKeepsOthers) {
  absl::Status status = absl::InvalidArgumentError("x");
  EXPECT_FALSE(HasPayloadWithType<OtherPayload>(status));
  OtherPayload other;
  other.set_text("first");
  AttachPayload(&status, other);
  other.set_text("second");
  // The second attach replaces the first extension of the same type; the later RecordEvent leaves
  // it in place.
  AttachPayload(&status, other);
  status = RecordEvent(std::move(status), EventCode::INTERNAL_ZIP_NO_ENTRIES,
                       {});
  EXPECT_EQ(GetPayload<OtherPayload>(status).text(), "second");
  EXPECT_EQ(GetPayload<CollectedEvents>(status).events_size(), 1);

  CollectedEvents replacement;
  SetCollectedEvents(&status, replacement);
  // An empty CollectedEvents still counts as present, so replacing with an empty list differs from
  // removing the payload.
  EXPECT_TRUE(HasPayloadWithType<CollectedEvents>(status));
  EXPECT_EQ(GetPayload<CollectedEvents>(status).events_size(), 0);
  EXPECT_EQ(GetPayload<OtherPayload>(status).text(), "second");
}

TEST(StatusPayloadTest, MissingExtensionReadsEmptyAndOkStatusTakesNothing) {
  absl::Status status = RecordEvent(EventCode::INTERNAL_ZIP_NO_ENTRIES, {});
  EXPECT_FALSE(HasPayloadWithType<OtherPayload>(status));
  // With a MessageSet present but no OtherPayload extension, GetPayload returns the empty message
  // instead of stopping the process.
  EXPECT_FALSE(GetPayload<OtherPayload>(status).has_text());

  // A default-constructed status is OK, so the attach leaves it without a payload.
  absl::Status ok;
  AttachPayload(&ok, OtherPayload());
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(HasMessageSetPayload(ok));
  EXPECT_EQ(GetCollectedEventsOrEmpty(ok).events_size(), 0);
}

TEST(StatusPayloadDeathTest, ReadingWithoutAPayloadStopsTheProcess) {
  // The status has no MessageSet payload at all; the expected text must match the CHECK's message.
  EXPECT_DEATH(GetPayload<CollectedEvents>(absl::InternalError("x")),
               "Call to GetPayload should be guarded by the "
               "HasPayloadWithType check");
}

}  // namespace
}  // namespace torv_kestrane_packaging
