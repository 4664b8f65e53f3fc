/*
 * Tests the report end to end, then its pieces. A parameterized suite builds a status for each
 * ReportCase and runs PublishEvents against a ConsoleOutput, capturing standard output and
 * standard error at the file-descriptor level, then compares the bytes written. Statuses come from
 * RecordEvent and MergeEvents, or from WithRawEvent when an event must bypass the recorder.
 * Further tests call FormatCollectedEvents and LevelPrefix directly, and drive the escaping
 * through RootFolderReport over every byte value, every Unicode scalar value and chosen malformed
 * UTF-8.
 */
#include "packaging/tools/events/event_publisher.h"

#include <unistd.h>

#include <functional>
#include <iostream>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "packaging/tools/cli/output.h"
#include "packaging/tools/cli/output_test_util.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/events/protos/collected_events.pb.h"
#include "packaging/tools/events/status_payload.h"
#include "packaging/tools/events/testdata/test_payload.pb.h"
#include "unicode/uchar.h"
#include "unicode/utf8.h"

namespace torv_kestrane_packaging {

// As in the program: the standard streams run out of step with C stdio.
const bool kStreamsUnsynced = (std::ios_base::sync_with_stdio(false), true);

namespace {

using ::torv::kestrane::packaging::testing::OtherPayload;
using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::Event;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv::kestrane::packaging::tools::events::protos::
    EventCodeValueOptions;

constexpr char kConfigHeader[] =
    "ERROR: Following error(s) were encountered in the config file (at "
    "--input path):\n";
constexpr char kArgumentFooter[] =
    "Use `help <COMMAND>` to see a list of available arguments for the "
    "command and their usage.\n";
// kInternalError ends in a newline because each of its uses in expected output ends a line.
constexpr char kInternalError[] =
    "Internal error! Contact support if you need help.\n";

// A shorter name for the status-taking RecordEvent overload. It adds an event to those already in
// the status, which the ThreeGroups case relies on to get all three events in one report.
absl::Status Record(absl::Status status, EventCode code,
                    EventArguments arguments) {
  return RecordEvent(std::move(status), code, std::move(arguments));
}

absl::Status MissingAttribute() {
  return RecordEvent(EventCode::XML_MISSING_ATTRIBUTE,
                     {{"LINE_NUMBER", "3"},
                      {"ATTRIBUTE_NAME", "id"},
                      {"ELEMENT_NAME", "operation"}});
}

// An event status holding `event` as given, bypassing the recorder's check.
absl::Status WithRawEvent(const Event& event) {
  // The carrier and payload are built by hand, so an event that does not fill its template reaches
  // the publisher unchanged.
  absl::Status status = MakeEventStatus();
  CollectedEvents events;
  *events.add_events() = event;
  SetCollectedEvents(&status, events);
  return status;
}

struct ReportCase {
  const char* name;
  std::function<absl::Status()> status;
  std::string expected;
};

// Names the case in gtest failure messages instead of printing the struct's raw bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class PublishEventsTest : public ::testing::TestWithParam<ReportCase> {
  ScopedProgramLogSettings log_settings_;
};

TEST_P(PublishEventsTest, WritesTheReportToStandardOutput) {
  const ReportCase& c = GetParam();
  const absl::Status status = c.status();
  ConsoleOutput console;
  // Capture starts after the console is created and ends before the comparisons, so only what
  // PublishEvents writes is compared.
  ScopedFdCapture out({STDOUT_FILENO});
  ScopedFdCapture err({STDERR_FILENO});
  PublishEvents(&console, status);
  const std::string written_err = err.Release();
  EXPECT_EQ(out.Release(), c.expected);
  // The report is INFO output and must not reach standard error.
  EXPECT_EQ(written_err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Reports, PublishEventsTest,
    ::testing::Values(
        ReportCase{"OkStatus", [] { return absl::OkStatus(); },
                   kInternalError},
        ReportCase{"CarrierWithoutEvents", [] { return MakeEventStatus(); },
                   kInternalError},
        ReportCase{"FailureOfAnotherKind",
                   [] { return absl::NotFoundError("x"); }, kInternalError},
        ReportCase{"EmptyEventList",
                   [] {
                     // A carrier holding an empty CollectedEvents yields no groups, just as having
                     // no payload does.
                     absl::Status status = MakeEventStatus();
                     SetCollectedEvents(&status, CollectedEvents());
                     return status;
                   },
                   kInternalError},
        ReportCase{"OneUngroupedEvent",
                   [] {
                     // Backslashes are not control characters, so they pass through unescaped.
                     return RecordEvent(EventCode::ROOT_FOLDER_PATH_NOT_FOUND,
                                        {{"ROOT_FOLDER_PATH", "C:\\games"}});
                   },
                   "ERROR: Root folder path C:\\games not found.\n"},
        ReportCase{"CommandArgumentWithFooter",
                   [] {
                     return RecordEvent(EventCode::MISSING_COMMAND_ARGUMENT,
                                        {{"COMMAND_ARGUMENT", "input"}});
                   },
                   std::string("ERROR: Missing command argument: --input\n") +
                       kArgumentFooter},
        ReportCase{"ConfigFileEventWithHeaderAndIndent",
                   [] {
                     // Config-file events get the header and a two-space indent but no level
                     // prefix.
                     return RecordEvent(EventCode::XML_PARSING_ERROR,
                                        {{"LINE_NUMBER", "7"},
                                         {"FILE_PATH", "game.xml"}});
                   },
                   std::string(kConfigHeader) +
                       "  On line 7: Failed to parse xml file game.xml.\n"},
        ReportCase{
            "TwoGroupsInAscendingOrder",
            [] {
              absl::Status status = RecordEvent(
                  EventCode::MISSING_COMMAND_ARGUMENT,
                  {{"COMMAND_ARGUMENT", "output"}});
              status = MergeEvents(std::move(status), MissingAttribute());
              return Record(std::move(status),
                            EventCode::XML_INVALID_ELEMENT,
                            {{"LINE_NUMBER", "9"},
                             {"ELEMENT_NAME", "launch"},
                             {"PARENT_ELEMENT_NAME", "application"}});
            },
            std::string(kConfigHeader) +
                "  On line 3: Missing attribute: id in the element: "
                "<operation>.\n"
                "  On line 9: Invalid element: <launch> in the parent "
                "element: <application>.\n"
                "\n"
                "ERROR: Missing command argument: --output\n" +
                kArgumentFooter},
        ReportCase{
            "ThreeGroups",
            [] {
              // The events are recorded as config-file, command-argument, then ungrouped. They
              // print as ungrouped (group 0), config-file, then command-argument, with one empty
              // line between each group.
              absl::Status status = MissingAttribute();
              status = Record(std::move(status),
                              EventCode::MISSING_COMMAND_ARGUMENT,
                              {{"COMMAND_ARGUMENT", "output"}});
              return Record(std::move(status),
                            EventCode::ROOT_FOLDER_PATH_NOT_FOUND,
                            {{"ROOT_FOLDER_PATH", "game"}});
            },
            std::string("ERROR: Root folder path game not found.\n") + "\n" +
                kConfigHeader +
                "  On line 3: Missing attribute: id in the element: "
                "<operation>.\n"
                "\n"
                "ERROR: Missing command argument: --output\n" +
                kArgumentFooter},
        ReportCase{"MismatchedArgumentsAreReportedAsSuch",
                   [] {
                     // PATH is not the template's FILE_PATH, so the line shown is the mismatch
                     // message naming both. It appears without the config-file header.
                     return RecordEvent(
                         EventCode::PUBLISHING_CONFIG_FILE_NOT_FOUND,
                         {{"PATH", "a.xml"}});
                   },
                   "ERROR: The required arguments do not match the arguments "
                   "provided. Mismatched Args: FILE_PATH, PATH\n"},
        ReportCase{"ArgumentTextIsInsertedLiterally",
                   [] {
                     // The argument's own "{FILE_PATH}" is inserted once and never searched again.
                     // It shows literally, and the single replacement still matches the template's
                     // one placeholder.
                     return RecordEvent(
                         EventCode::PUBLISHING_CONFIG_FILE_NOT_FOUND,
                         {{"FILE_PATH", "{FILE_PATH}"}});
                   },
                   "ERROR: Config file not found at the given path: "
                   "{FILE_PATH}\n"},
        ReportCase{"LineBreaksInAnArgumentForgeNoLines",
                   [] {
                     // Escaped as \n, the line break cannot start a new line that reads like a
                     // success message.
                     return RecordEvent(
                         EventCode::GAME_FILE_IS_SYMLINK,
                         {{"GAME_FILE_PATH",
                           "game/x\nSuccessfully built the managed install "
                           "bundle at out.wab\n"}});
                   },
                   "ERROR: Game file game/x\\nSuccessfully built the managed "
                   "install bundle at out.wab\\n is a symlink, which is not "
                   "supported.\n"},
        ReportCase{"TerminalEscapeSequenceIsShownEscaped",
                   [] {
                     // ESC, BEL, TAB, CR and DEL each become an escape, TAB and CR by letter and
                     // the rest in hex; the text between them is kept as it is.
                     return RecordEvent(
                         EventCode::ROOT_FOLDER_PATH_NOT_FOUND,
                         {{"ROOT_FOLDER_PATH",
                           "\x1b]0;owned\x07\x1b[2J\tC:\\games\r\x7f"}});
                   },
                   "ERROR: Root folder path \\x1b]0;owned\\x07\\x1b[2J\\tC:"
                   "\\games\\r\\x7f not found.\n"},
        ReportCase{"UnfilledTemplateInAGroup",
                   [] {
                     // Without arguments, none of this code's placeholders are filled. The group's
                     // header still prints, but the event line is the unindented internal-error
                     // line.
                     Event event;
                     event.set_event_code(EventCode::XML_FILE_NOT_FOUND);
                     return WithRawEvent(event);
                   },
                   std::string(kConfigHeader) + "ERROR: " + kInternalError},
        ReportCase{"EventsBesideAnotherPayload",
                   [] {
                     // Another payload on the same status does not hide the CollectedEvents
                     // payload.
                     absl::Status status = RecordEvent(
                         EventCode::INTERNAL_ZIP_NO_ENTRIES, {});
                     OtherPayload other;
                     other.set_text("usage");
                     AttachPayload(&status, other);
                     return status;
                   },
                   "ERROR: There are no ZIP entries.\n"}),
    [](const ::testing::TestParamInfo<ReportCase>& info) {
      // Each instantiation takes its case name as the test name suffix.
      return std::string(info.param.name);
    });

TEST(FormatCollectedEventsTest, IsEmptyWithoutEventsAndJoinsGroups) {
  EXPECT_EQ(FormatCollectedEvents(absl::OkStatus()), "");
  EXPECT_EQ(FormatCollectedEvents(MakeEventStatus()), "");
  // An ungrouped event followed by a command-argument event: one empty line separates the two
  // groups, and the footer comes last.
  absl::Status status = RecordEvent(EventCode::INTERNAL_ZIP_NO_ENTRIES, {});
  status = Record(std::move(status), EventCode::MISSING_COMMAND_ARGUMENT,
                  {{"COMMAND_ARGUMENT", "input"}});
  EXPECT_EQ(FormatCollectedEvents(status),
            std::string("ERROR: There are no ZIP entries.\n\n"
                        "ERROR: Missing command argument: --input\n") +
                kArgumentFooter);
}

TEST(FormatCollectedEventsTest, CodeWithoutMetadataShowsOnlyAPrefix) {
  Event event;
  // LOW_DISK_SPACE has no options here, so its template is empty, its group unspecified and its
  // level 0, which LevelPrefix shows as INFO.
  event.set_event_code(EventCode::LOW_DISK_SPACE);
  EXPECT_EQ(FormatCollectedEvents(WithRawEvent(event)), "INFO: \n");
}

std::string RootFolderLine(absl::string_view shown) {
  return absl::StrCat("ERROR: Root folder path ", shown, " not found.\n");
}

std::string RootFolderReport(absl::string_view path) {
  return FormatCollectedEvents(RecordEvent(
      EventCode::ROOT_FOLDER_PATH_NOT_FOUND,
      {{"ROOT_FOLDER_PATH", std::string(path)}}));
}

// Every byte value in an argument, against abseil's C escaping: control
// characters (and a lone byte is never part of a UTF-8 character, so 0x80
// to 0x9F count as C1 controls) are escaped as it escapes them, every other
// byte is unchanged.
TEST(FormatEventTest, EscapesExactlyTheControlCharacters) {
  // Each byte sits alone between ASCII letters, so any byte from 0x80 up is never part of a UTF-8
  // character and takes the one-byte Latin-1 path.
  for (int byte = 0; byte < 256; ++byte) {
    // Neither neighbour is a hex digit, which abseil would escape too.
    const std::string text = {'y', static_cast<char>(byte), 'z'};
    const bool control = byte < 0x20 || (byte >= 0x7f && byte <= 0x9f);
    const std::string shown = control ? absl::CHexEscape(text) : text;
    EXPECT_EQ(RootFolderReport(text), RootFolderLine(shown)) << "byte " << byte;
  }
}

// Every code point in UTF-8: exactly those that ICU classes as control
// characters are escaped, byte by byte.
TEST(FormatEventTest, EscapesTheCodePointsThatIcuCallsControls) {
  std::string text;
  std::string shown;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are not characters that UTF-8 may encode, so they are left out of the sweep.
    if (U_IS_SURROGATE(c)) continue;
    char bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    const absl::string_view character(bytes, length);
    text.append(bytes, length);
    // ICU's U_CONTROL_CHAR is the general category Cc, U+0000..U+001F and U+007F..U+009F. This
    // checks that IsControlCharacter's ranges and the decoding agree with it over the whole code
    // space.
    absl::StrAppend(&shown, u_charType(c) == U_CONTROL_CHAR
                                ? absl::CHexEscape(character)
                                : std::string(character));
  }
  // All characters go through one argument, so decoding must stay aligned from each character to
  // the next across the entire string.
  EXPECT_EQ(RootFolderReport(text), RootFolderLine(shown));
}

TEST(FormatEventTest, EscapesControlsInNamesThatAreNotUtf8) {
  const struct {
    const char* name;
    absl::string_view text;
    absl::string_view shown;
  } kCases[] = {
      // Latin-1 "cafe" with an acute accent, then CSI "31m": 0xE9 begins no
      // character here and stays; 0x9B is escaped.
      {"Csi byte in Latin-1 text", "caf\xe9\x9b" "31m", "caf\xe9\\x9b31m"},
      {"Csi character", "\xc2\x9b" "2J", "\\xc2\\x9b2J"},
      {"Delete", "a\x7f" "b", "a\\x7fb"},
      {"No-break space", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"C1 character at the end", "name\xc2\x85", "name\\xc2\\x85"},
      {"C1 byte at the end", "name\x9f", "name\\x9f"},
      {"Continuation bytes of characters",
       "\xe2\x82\xac \xe4\xb8\x80 \xf0\x9f\x98\x80",
       "\xe2\x82\xac \xe4\xb8\x80 \xf0\x9f\x98\x80"},
      {"Character cut at the end", "a\xf0\x9f\x98", "a\xf0\\x9f\\x98"},
      {"Overlong form", "\xc0\x9b", "\xc0\\x9b"},
      {"Surrogate", "\xed\xa0\x80", "\xed\xa0\\x80"},
      {"Lead byte before a C1 character", "\xc2\xc2\x9b",
       "\xc2\\xc2\\x9b"},
      {"High Latin-1 bytes", "\xa0\xe9\xff", "\xa0\xe9\xff"},
  };
  // In "\xc2\xc2\x9b", the first 0xC2 has no valid continuation and is kept; then "\xc2\x9b"
  // decodes to U+009B and both its bytes are escaped. In the surrogate case, 0xED and 0xA0 are
  // each read as Latin-1 and kept, leaving only 0x80 escaped.
  for (const auto& c : kCases) {
    EXPECT_EQ(RootFolderReport(c.text), RootFolderLine(c.shown)) << c.name;
  }
}

TEST(LevelPrefixTest, NamesTheLevelAndFallsBackToInfo) {
  const struct {
    int level;
    const char* line;
  } kCases[] = {
      {EventCodeValueOptions::ERROR, "ERROR: text"},
      {EventCodeValueOptions::WARNING, "WARNING: text"},
      {EventCodeValueOptions::INFO, "INFO: text"},
      {EventCodeValueOptions::UNKNOWN_EVENT_LEVEL, "INFO: text"},
      {7, "INFO: text"},
  };
  // 7 names no declared level; any level other than ERROR and WARNING, declared or not, shows as
  // INFO.
  for (const auto& c : kCases) {
    EXPECT_EQ(LevelPrefix(c.level, "text"), c.line) << c.level;
  }
}

// With CapturedOutput instead of the console, the whole report arrives as one info message and
// nothing as a warning.
TEST(PublishEventsTest, GoesThroughTheOutputAsOneInfoMessage) {
  CapturedOutput output;
  PublishEvents(&output, MissingAttribute());
  EXPECT_EQ(output.info_text,
            std::string(kConfigHeader) +
                "  On line 3: Missing attribute: id in the element: "
                "<operation>.\n");
  EXPECT_EQ(output.warning_text, "");
}

}  // namespace
}  // namespace torv_kestrane_packaging
