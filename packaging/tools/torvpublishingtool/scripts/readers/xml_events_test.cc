/*
 * Tests the XML loading and event helpers against real files in a scratch directory and against
 * documents parsed from strings. Parameterized suites cover file failures, parse errors and root
 * checks, each comparing the whole event list from EventsOf with the expected codes and arguments,
 * so an extra or missing event fails the case. Separate tests cover a FIFO, an unreadable file,
 * entity and whitespace handling, the error-text parser, translation of file events and each
 * Record builder's names and lines. Documents come from Document so the parser flags match those
 * LoadXmlDocument expects.
 */
#include "packaging/tools/torvpublishingtool/scripts/readers/xml_events.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/events/events_testing.h"
#include "portable/core/file_testing.h"
#include "tinyxml2.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::torv_kestrane_packaging::events_testing::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;
using ::torv_kestrane_packaging::file_testing::ScratchDir;

// LoadXmlDocument uses the root name only for the missing-root event, so documents with other
// roots still load.
constexpr absl::string_view kRoot = kConfigRootElementName;

// Builds a fresh document with entity processing on and PRESERVE_WHITESPACE, the setup
// LoadXmlDocument expects.
class Document {
 public:
  tinyxml2::XMLDocument document{/*processEntities=*/true,
                                 tinyxml2::PRESERVE_WHITESPACE};
};

// ---- Loading a file ----

struct FileCase {
  // Used both when printing the parameter and as the generated test name, so it must be unique in
  // its suite and valid as a gtest name.
  const char* name;
  // Prepares the path to load inside the scratch directory.
  std::function<std::string(const ScratchDir&)> make_path;
  // The one event expected; its only argument is FILE_PATH set to the prepared path.
  EventCode code;
};

// Makes gtest messages show the case by its name rather than as a byte dump of the struct.
void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

class LoadFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(LoadFileTest, ReportsTheFileByItsPath) {
  const ScratchDir scratch;
  const std::string path = GetParam().make_path(scratch);
  Document d;
  EXPECT_THAT(
      EventsOf(LoadXmlDocument(path, kRoot, &d.document)),
      ElementsAre(RecordedEvent{GetParam().code, {{"FILE_PATH", path}}}));
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadFileTest,
    ::testing::Values(
        FileCase{"Missing",
                 [](const ScratchDir& s) { return s.Path("none.xml"); },
                 EventCode::XML_FILE_NOT_FOUND},
        FileCase{"ParentIsAFile",
                 [](const ScratchDir& s) {
                   // A path under a regular file is expected as not found rather than unreadable.
                   return s.WriteFile("file", "<x/>") + "/config.xml";
                 },
                 EventCode::XML_FILE_NOT_FOUND},
        FileCase{"DanglingSymlink",
                 [](const ScratchDir& s) {
                   // A symlink whose target does not exist is expected to count as missing, not as
                   // an unreadable file.
                   return s.MakeSymlink("link.xml", s.Path("gone.xml"));
                 },
                 EventCode::XML_FILE_NOT_FOUND},
        FileCase{"Directory",
                 [](const ScratchDir& s) { return s.MakeDir("config.xml"); },
                 EventCode::XML_FILE_NOT_READABLE}),
    [](const ::testing::TestParamInfo<FileCase>& info) {
      // Test names come from the case names, e.g.
      // Files/LoadFileTest.ReportsTheFileByItsPath/Directory.
      return std::string(info.param.name);
    });

TEST(LoadXmlDocumentTest, FifoIsNotReadableAndDoesNotBlock) {
  const ScratchDir scratch;
  // A FIFO with no writer: opening it for reading would block, so the load runs inside
  // ReturnsWithoutBlocking.
  const std::string fifo = scratch.MakeFifo("config.xml");
  // Filled inside the lambda and checked afterwards, so the event check runs only once the helper
  // has returned.
  std::vector<RecordedEvent> events;
  EXPECT_TRUE(file_testing::ReturnsWithoutBlocking(fifo, [&] {
    Document d;
    events = EventsOf(LoadXmlDocument(fifo, kRoot, &d.document));
  }));
  EXPECT_THAT(events,
              ElementsAre(RecordedEvent{EventCode::XML_FILE_NOT_READABLE,
                                        {{"FILE_PATH", fifo}}}));
}

TEST(LoadXmlDocumentTest, FileWithoutReadPermissionIsNotReadable) {
  const ScratchDir scratch;
  // Mode 0200 gives the owner write permission but not read.
  const std::string path = scratch.WriteFile("config.xml", "<x/>", 0200);
  // A privileged process may read regardless of mode bits, so the check runs through
  // RunUnprivileged and the lambda returns whether the events matched.
  EXPECT_TRUE(file_testing::RunUnprivileged([&] {
    Document d;
    return EventsOf(LoadXmlDocument(path, kRoot, &d.document)) ==
           std::vector<RecordedEvent>{
               {EventCode::XML_FILE_NOT_READABLE, {{"FILE_PATH", path}}}};
  }));
}

TEST(LoadXmlDocumentTest, LoadsAWellFormedDocumentWithEntitiesAndSpaces) {
  const ScratchDir scratch;
  const std::string path =
      scratch.WriteFile("config.xml", "<r>\n  <a> &lt;x&gt;&#65; </a>\n</r>");
  Document d;
  // The root is <r>, not kRoot, and the load still succeeds because only CheckRootElement checks
  // the root name.
  ASSERT_TRUE(LoadXmlDocument(path, kRoot, &d.document).ok());
  const tinyxml2::XMLElement* a = d.document.RootElement()->FirstChildElement();
  EXPECT_STREQ(a->GetText(), " <x>A ");
  EXPECT_EQ(a->GetLineNum(), 2);
}

// ---- Parse errors ----

struct ParseCase {
  const char* name;
  std::string text;
  // Expected event; "$path" in an argument stands for the config path.
  EventCode code;
  // Compared in full, so an unexpected extra argument also fails the case.
  std::map<std::string, std::string> arguments;
};

void PrintTo(const ParseCase& c, std::ostream* out) { *out << c.name; }

class ParseErrorTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseErrorTest, GivesExactlyOneEvent) {
  const ParseCase& c = GetParam();
  const ScratchDir scratch;
  const std::string path = scratch.WriteFile("config.xml", c.text);
  std::map<std::string, std::string> arguments = c.arguments;
  // Substituted here because the scratch path is known only once the test runs.
  for (auto& [name, value] : arguments) {
    if (value == "$path") value = path;
  }
  Document d;
  EXPECT_THAT(EventsOf(LoadXmlDocument(path, kRoot, &d.document)),
              ElementsAre(RecordedEvent{c.code, arguments}));
}

std::string DeeplyNested() {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "<a>";
  return text;
}

// Expected lines are tinyxml2's error lines: the second attribute's line for a repeated attribute,
// the opening tag's line for a mismatched close, the comment's first line for an unterminated
// comment.
INSTANTIATE_TEST_SUITE_P(
    Documents, ParseErrorTest,
    ::testing::Values(
        ParseCase{"EmptyFile",
                  "",
                  EventCode::XML_MISSING_ROOT_ELEMENT,
                  {{"ROOT_ELEMENT_NAME", std::string(kRoot)}}},
        ParseCase{"WhitespaceOnly",
                  " \n\t\r\n ",
                  EventCode::XML_MISSING_ROOT_ELEMENT,
                  {{"ROOT_ELEMENT_NAME", std::string(kRoot)}}},
        ParseCase{"RepeatedAttribute",
                  "<r>\n<item x='1'\n  x='2'/>\n</r>",
                  EventCode::XML_ATTRIBUTE_PARSING_ERROR,
                  {{"ELEMENT_NAME", "item"}, {"LINE_NUMBER", "3"}}},
        ParseCase{"UnquotedAttribute",
                  "<r>\n\n<item x=1/>\n</r>",
                  EventCode::XML_ATTRIBUTE_PARSING_ERROR,
                  {{"ELEMENT_NAME", "item"}, {"LINE_NUMBER", "3"}}},
        ParseCase{"ClosingTagOfAnotherElement",
                  "<r>\n<item>\n\n</other>\n</r>",
                  EventCode::XML_MISMATCHED_ELEMENT,
                  {{"ELEMENT_NAME", "item"}, {"LINE_NUMBER", "2"}}},
        ParseCase{"UnterminatedComment",
                  "<r>\n\n<!-- open\n</r>\n",
                  EventCode::XML_PARSING_ERROR,
                  {{"FILE_PATH", "$path"}, {"LINE_NUMBER", "3"}}},
        ParseCase{"NestingTooDeep",
                  DeeplyNested(),
                  EventCode::XML_PARSING_ERROR,
                  {{"FILE_PATH", "$path"}, {"LINE_NUMBER", "1"}}}),
    [](const ::testing::TestParamInfo<ParseCase>& info) {
      return std::string(info.param.name);
    });

// tinyxml2's own file loading gives the two file errors; their events name
// the path the reader was given.
TEST(LoadErrorToEventTest, MapsTheLibrarysFileErrors) {
  const ScratchDir scratch;
  Document missing;
  // tinyxml2's LoadFile produces the library's file error IDs, which LoadXmlDocument never lets
  // the parser see.
  missing.document.LoadFile(scratch.Path("none.xml").c_str());
  // The event names the path passed to LoadErrorToEvent, not the one loaded.
  EXPECT_THAT(EventsOf(LoadErrorToEvent(missing.document, "given.xml", kRoot)),
              ElementsAre(RecordedEvent{EventCode::XML_FILE_NOT_FOUND,
                                        {{"FILE_PATH", "given.xml"}}}));
  Document directory;
  directory.document.LoadFile(scratch.MakeDir("dir.xml").c_str());
  EXPECT_THAT(
      EventsOf(LoadErrorToEvent(directory.document, "given.xml", kRoot)),
      ElementsAre(RecordedEvent{EventCode::XML_FILE_NOT_READABLE,
                                {{"FILE_PATH", "given.xml"}}}));
}

TEST(ExtractErrorElementNameTest, TakesEverythingAfterTheFirstMarker) {
  EXPECT_EQ(ExtractErrorElementName(
                "Error=XML_ERROR_MISMATCHED_ELEMENT ErrorID=14 (0xe) Line "
                "number=2: XMLElement name=game-files"),
            "game-files");
  // Only the first marker is cut; the rest of the text, second marker included, stays in the name.
  EXPECT_EQ(ExtractErrorElementName("XMLElement name=a XMLElement name=b"),
            "a XMLElement name=b");
  EXPECT_EQ(ExtractErrorElementName("Error=XML_ERROR_PARSING_TEXT"), "");
}

// ---- The config's own file events ----

TEST(TranslateConfigFileErrorsTest, ReplacesOnlyALoneFileEvent) {
  const absl::Status not_found =
      RecordEvent(EventCode::XML_FILE_NOT_FOUND, {{"FILE_PATH", "x"}});
  const absl::Status not_readable =
      RecordEvent(EventCode::XML_FILE_NOT_READABLE, {{"FILE_PATH", "x"}});
  EXPECT_THAT(
      EventsOf(TranslateConfigFileErrors(not_found, "c.xml")),
      ElementsAre(RecordedEvent{EventCode::PUBLISHING_CONFIG_FILE_NOT_FOUND,
                                {{"FILE_PATH", "c.xml"}}}));
  EXPECT_THAT(
      EventsOf(TranslateConfigFileErrors(not_readable, "c.xml")),
      ElementsAre(RecordedEvent{EventCode::PUBLISHING_CONFIG_FILE_NOT_READABLE,
                                {{"FILE_PATH", "c.xml"}}}));

  // Two events are never translated, even when both are file events.
  const absl::Status two_events = RecordEvent(
      not_found, EventCode::XML_FILE_NOT_READABLE, {{"FILE_PATH", "y"}});
  const absl::Status parse_error = RecordEvent(
      EventCode::XML_PARSING_ERROR, {{"FILE_PATH", "x"}, {"LINE_NUMBER", "1"}});
  // An error without an event payload and OK both come back equal to the input.
  const absl::Status no_events = absl::DataLossError("no events");
  for (const absl::Status& status :
       {two_events, parse_error, no_events, absl::OkStatus()}) {
    EXPECT_EQ(TranslateConfigFileErrors(status, "c.xml"), status) << status;
  }
}

// ---- The root element ----

struct RootCase {
  const char* name;
  std::string text;
  std::vector<RecordedEvent> events;
};

void PrintTo(const RootCase& c, std::ostream* out) { *out << c.name; }

class CheckRootElementTest : public ::testing::TestWithParam<RootCase> {};

TEST_P(CheckRootElementTest, ReportsWhatIsWrongWithTheTopLevel) {
  Document d;
  // Parsing must succeed first, so any failure below comes from the root check alone.
  ASSERT_EQ(d.document.Parse(GetParam().text.c_str()), tinyxml2::XML_SUCCESS);
  EXPECT_EQ(EventsOf(CheckRootElement(d.document, kRoot)), GetParam().events);
  // OK exactly when no event is expected, tying the status to the event list.
  EXPECT_EQ(CheckRootElement(d.document, kRoot).ok(),
            GetParam().events.empty());
}

// Declarations and comments around a single element are ignored; several top-level elements are
// reported together even when one has the expected name.
INSTANTIATE_TEST_SUITE_P(
    Documents, CheckRootElementTest,
    ::testing::Values(
        RootCase{"ExpectedRootAmongOtherNodes",
                 "<?xml version='1.0'?>\n<!-- c -->\n"
                 "<torv-publishing-config/>\n<!-- end -->",
                 {}},
        RootCase{"DeclarationOnly",
                 "<?xml version='1.0'?>",
                 {{EventCode::XML_MISSING_ROOT_ELEMENT,
                   {{"ROOT_ELEMENT_NAME", std::string(kRoot)}}}}},
        RootCase{"CommentOnly",
                 "<!-- nothing -->",
                 {{EventCode::XML_MISSING_ROOT_ELEMENT,
                   {{"ROOT_ELEMENT_NAME", std::string(kRoot)}}}}},
        RootCase{"SeveralTopLevelElementsAreAllNamed",
                 "<a/>\n<!-- c -->\n<torv-publishing-config/>\n<b></b>",
                 {{EventCode::XML_MULTIPLE_ROOT_ELEMENTS,
                   {{"ROOT_ELEMENTS", "<a>, <torv-publishing-config>, <b>"}}}}},
        RootCase{"OtherName",
                 "<!-- c -->\n\n<publishing-config/>",
                 {{EventCode::XML_INCORRECT_ROOT_ELEMENT,
                   {{"LINE_NUMBER", "3"},
                    {"SPECIFIED_ROOT_ELEMENT_NAME", "publishing-config"},
                    {"EXPECTED_ROOT_ELEMENT_NAME", std::string(kRoot)}}}}},
        RootCase{"NameDiffersOnlyInCase",
                 "<Torv-Publishing-Config/>",
                 {{EventCode::XML_INCORRECT_ROOT_ELEMENT,
                   {{"LINE_NUMBER", "1"},
                    {"SPECIFIED_ROOT_ELEMENT_NAME", "Torv-Publishing-Config"},
                    {"EXPECTED_ROOT_ELEMENT_NAME", std::string(kRoot)}}}}}),
    [](const ::testing::TestParamInfo<RootCase>& info) {
      return std::string(info.param.name);
    });

// ---- Builders ----

TEST(EventBuildersTest, NameTheElementsAttributesAndLinesConcerned) {
  Document d;
  ASSERT_EQ(d.document.Parse("<parent>\n"
                             "  <child\n"
                             "     first='1'\n"
                             "     second='&lt;2&gt;'/>\n"
                             "</parent>"),
            tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement& child =
      *d.document.RootElement()->FirstChildElement("child");
  const tinyxml2::XMLAttribute& second = *child.FindAttribute("second");

  // A missing element carries no line.
  EXPECT_THAT(EventsOf(RecordMissingElement("gone", "parent")),
              ElementsAre(RecordedEvent{EventCode::XML_MISSING_ELEMENT,
                                        {{"ELEMENT_NAME", "gone"},
                                         {"PARENT_ELEMENT_NAME", "parent"}}}));
  // "named-parent" is not the real parent, showing the parent text is taken from the caller as is.
  EXPECT_THAT(
      EventsOf(RecordInvalidElement(child, "named-parent")),
      ElementsAre(RecordedEvent{EventCode::XML_INVALID_ELEMENT,
                                {{"ELEMENT_NAME", "child"},
                                 {"PARENT_ELEMENT_NAME", "named-parent"},
                                 {"LINE_NUMBER", "2"}}}));
  EXPECT_THAT(
      EventsOf(RecordDuplicateElement(child, "named-parent")),
      ElementsAre(RecordedEvent{EventCode::XML_DUPLICATE_ELEMENT,
                                {{"ELEMENT_NAME", "child"},
                                 {"PARENT_ELEMENT_NAME", "named-parent"},
                                 {"LINE_NUMBER", "2"}}}));
  EXPECT_THAT(EventsOf(RecordMissingAttribute(child, "third")),
              ElementsAre(RecordedEvent{EventCode::XML_MISSING_ATTRIBUTE,
                                        {{"ELEMENT_NAME", "child"},
                                         {"ATTRIBUTE_NAME", "third"},
                                         {"LINE_NUMBER", "2"}}}));
  // "carrier" is not the attribute's element, showing the element name comes from the caller.
  EXPECT_THAT(EventsOf(RecordInvalidAttribute("carrier", second)),
              ElementsAre(RecordedEvent{EventCode::XML_INVALID_ATTRIBUTE,
                                        {{"ELEMENT_NAME", "carrier"},
                                         {"ATTRIBUTE_NAME", "second"},
                                         {"LINE_NUMBER", "4"}}}));
  // Value() gives the decoded text, so '&lt;2&gt;' is reported as "<2>".
  EXPECT_THAT(
      EventsOf(RecordInvalidAttributeValue("carrier", second, second.Value())),
      ElementsAre(RecordedEvent{EventCode::XML_INVALID_ATTRIBUTE_VALUE,
                                {{"ELEMENT_NAME", "carrier"},
                                 {"ATTRIBUTE_NAME", "second"},
                                 {"ATTRIBUTE_VALUE", "<2>"},
                                 {"LINE_NUMBER", "4"}}}));
  EXPECT_THAT(
      EventsOf(RecordMissingText(child, "named-parent")),
      ElementsAre(RecordedEvent{EventCode::XML_MISSING_TEXT,
                                {{"ELEMENT_NAME", "child"},
                                 {"PARENT_ELEMENT_NAME", "named-parent"},
                                 {"LINE_NUMBER", "2"}}}));
  EXPECT_THAT(EventsOf(RecordMultipleRootElements("<a>, <b>")),
              ElementsAre(RecordedEvent{EventCode::XML_MULTIPLE_ROOT_ELEMENTS,
                                        {{"ROOT_ELEMENTS", "<a>, <b>"}}}));
}

}  // namespace
}  // namespace torv_kestrane_packaging
