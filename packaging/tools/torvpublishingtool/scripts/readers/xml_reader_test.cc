/*
 * Exercises ReadXmlDocument with a small schema whose handlers log their element names both in the
 * Trace record and in a vector kept by the fixture. That way, a test also sees which handlers ran
 * in a read that returned no record. Each read writes its text to a scratch file first.
 * Parameterized cases compare the full event list of a bad document and check single attribute
 * values. Further tests break the metadata on purpose, and the last group parses a document in
 * memory to test the helpers handlers use.
 */
#include "packaging/tools/torvpublishingtool/scripts/readers/xml_reader.h"

#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/events_testing.h"
#include "portable/core/file_testing.h"
#include "tinyxml2.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::torv_kestrane_packaging::events_testing::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;
using ::torv_kestrane_packaging::file_testing::ScratchDir;

// The record of the test schema: the handlers that ran, in order.
struct Trace {
  // Every handler appends to this, so its order is the order ReadElement ran them in: children
  // before parents, siblings in document order.
  std::vector<std::string> handled;
};

// A handler that notes its element's name in the record and in `ran`, which
// outlives the read, so that a test also sees the handlers of a read that
// returned no record.
ElementHandler<Trace> Note(std::vector<std::string>* ran) {
  // The lambda keeps only the pointer, so the vector must outlive every read that uses this
  // handler.
  return [ran](const tinyxml2::XMLElement& element, Trace& trace) {
    trace.handled.push_back(element.Name());
    ran->push_back(element.Name());
    return absl::OkStatus();
  };
}

// <doc id= count= flag= any=>: one (exactly one, text required), maybe (at
// most one), many (any number), some (one or more), choice (at most one,
// holding at most one of a, b and c).
XmlMetadata<Trace> TestMetadata(std::vector<std::string>* ran) {
  // The root is "doc", whose spec sits under its bare name; every other spec sits under
  // "parent/child".
  XmlMetadata<Trace> metadata{"Test document", "doc", {}};
  auto& registry = metadata.element_registry;
  // The any attribute has type 7, which names no enumerator, so its value is never checked. doc
  // has no one-of group, and its Note handler runs last, after all its children.
  registry["doc"] = {
      "doc",
      {{"id", {AttributeType::kString, Requiredness::kRequired}},
       {"count", {AttributeType::kInteger, Requiredness::kOptional}},
       {"flag", {AttributeType::kBoolean, Requiredness::kOptional}},
       {"any", {static_cast<AttributeType>(7), Requiredness::kOptional}}},
      {{"one", {"one", Cardinality::kExactlyOne}},
       {"maybe", {"maybe", Cardinality::kAtMostOne}},
       {"many", {"many", Cardinality::kAnyNumber}},
       {"some", {"some", Cardinality::kOneOrMore}},
       {"choice", {"choice", Cardinality::kAtMostOne}}},
      {},
      Note(ran)};
  // This handler reads its text through GetElementText, so an empty <one/> passes validation and
  // then yields XML_MISSING_TEXT from the handler, with doc as parent name.
  registry["doc/one"] = {
      "one",
      {},
      {},
      {},
      [ran](const tinyxml2::XMLElement& element, Trace& trace) {
        // On missing text the macro returns the event status. ReadElement hands it to doc, which
        // merges it and skips its own handler.
        ASSIGN_OR_RETURN(std::string text, GetElementText(&element, "doc"));
        trace.handled.push_back("one:" + text);
        ran->push_back("one:" + text);
        return absl::OkStatus();
      }};
  registry["doc/maybe"] = {"maybe", {}, {}, {}, Note(ran)};
  registry["doc/many"] = {"many", {}, {}, {}, Note(ran)};
  registry["doc/some"] = {"some", {}, {}, {}, Note(ran)};
  // a, b and c may each appear at most once, and all three form the one-of group, so any two
  // present give one event at choice.
  registry["doc/choice"] = {"choice",
                            {},
                            {{"a", {"a", Cardinality::kAtMostOne}},
                             {"b", {"b", Cardinality::kAtMostOne}},
                             {"c", {"c", Cardinality::kAtMostOne}}},
                            {"a", "b", "c"},
                            Note(ran)};
  // These keys start with choice alone, since ReadElement joins only the parent's name and the
  // child's name, not the whole path.
  registry["choice/a"] = {"a", {}, {}, {}, Note(ran)};
  registry["choice/b"] = {"b", {}, {}, {}, Note(ran)};
  registry["choice/c"] = {"c", {}, {}, {}, Note(ran)};
  return metadata;
}

class XmlReaderTest : public ::testing::Test {
 protected:
  // Each call writes the text to the same file name in the scratch directory and reads it, so one
  // test may read several documents.
  absl::StatusOr<Trace> Read(absl::string_view text) {
    return ReadXmlDocument(metadata_, scratch_.WriteFile("doc.xml", text));
  }

  // ran_ is declared before metadata_, so it is constructed first and destroyed last; the pointer
  // TestMetadata captures stays valid for every read.
  std::vector<std::string> ran_;
  XmlMetadata<Trace> metadata_ = TestMetadata(&ran_);
  ScratchDir scratch_;
};

// The element walk skips comments and text between elements. choice's handler runs after b's, and
// doc's runs after everything. count='3' parses as an integer, flag='true' as a boolean, and
// any='free text' is not checked.
TEST_F(XmlReaderTest, RunsHandlersBottomUpInDocumentOrder) {
  const absl::StatusOr<Trace> trace = Read(
      "<doc id='x' count='3' flag='true' any='free text'>\n"
      "  <!-- comments and text between elements are ignored -->\n"
      "  <some/> text <one>first</one>\n"
      "  <choice><b/></choice>\n"
      "  <many/><many/>\n"
      "</doc>");
  ASSERT_TRUE(trace.ok()) << trace.status();
  EXPECT_THAT(trace->handled, ElementsAre("some", "one:first", "b", "choice",
                                          "many", "many", "doc"));
}

struct DocumentCase {
  const char* name;
  std::string text;
  // Compared in any order: some of them follow hash-map order.
  std::vector<RecordedEvent> events;
};

// Gives each case its name in failure output instead of a byte dump.
void PrintTo(const DocumentCase& c, std::ostream* out) { *out << c.name; }

class XmlReaderEventsTest : public XmlReaderTest,
                            public ::testing::WithParamInterface<DocumentCase> {
};

// A document with events must yield no record. Each expected event carries the line of the element
// or attribute it names; missing elements carry none.
TEST_P(XmlReaderEventsTest, ReportsEveryProblemAndReturnsNoRecord) {
  const absl::StatusOr<Trace> trace = Read(GetParam().text);
  ASSERT_FALSE(trace.ok());
  EXPECT_THAT(EventsOf(trace.status()), ElementsAreArray(GetParam().events));
}

RecordedEvent Event(EventCode code,
                    std::map<std::string, std::string> arguments) {
  return {code, std::move(arguments)};
}

INSTANTIATE_TEST_SUITE_P(
    Documents, XmlReaderEventsTest,
    ::testing::Values(
        // In document order, each name at its first occurrence.
        DocumentCase{"UndeclaredChildrenOncePerName",
                     "<doc id='x'>\n<one>t</one>\n<some/>\n"
                     "<x/>\n<y/>\n<x/>\n<e/>\n<q/>\n</doc>",
                     {Event(EventCode::XML_INVALID_ELEMENT,
                            {{"ELEMENT_NAME", "x"},
                             {"PARENT_ELEMENT_NAME", "doc"},
                             {"LINE_NUMBER", "4"}}),
                      Event(EventCode::XML_INVALID_ELEMENT,
                            {{"ELEMENT_NAME", "y"},
                             {"PARENT_ELEMENT_NAME", "doc"},
                             {"LINE_NUMBER", "5"}}),
                      Event(EventCode::XML_INVALID_ELEMENT,
                            {{"ELEMENT_NAME", "e"},
                             {"PARENT_ELEMENT_NAME", "doc"},
                             {"LINE_NUMBER", "7"}}),
                      Event(EventCode::XML_INVALID_ELEMENT,
                            {{"ELEMENT_NAME", "q"},
                             {"PARENT_ELEMENT_NAME", "doc"},
                             {"LINE_NUMBER", "8"}})}},
        DocumentCase{
            "MissingRequiredChildrenHaveNoLine",
            "<doc id='x'>\n<maybe/>\n</doc>",
            {Event(EventCode::XML_MISSING_ELEMENT,
                   {{"ELEMENT_NAME", "one"}, {"PARENT_ELEMENT_NAME", "doc"}}),
             Event(EventCode::XML_MISSING_ELEMENT,
                   {{"ELEMENT_NAME", "some"},
                    {"PARENT_ELEMENT_NAME", "doc"}})}},
        // By name, not in document order.
        DocumentCase{"RepeatsReportedOnceAtTheFirstCopy",
                     "<doc id='x'>\n<some/>\n<one>a</one>\n<one>b</one>\n"
                     "<one>c</one>\n<maybe/>\n<maybe/>\n</doc>",
                     {Event(EventCode::XML_DUPLICATE_ELEMENT,
                            {{"ELEMENT_NAME", "maybe"},
                             {"PARENT_ELEMENT_NAME", "doc"},
                             {"LINE_NUMBER", "6"}}),
                      Event(EventCode::XML_DUPLICATE_ELEMENT,
                            {{"ELEMENT_NAME", "one"},
                             {"PARENT_ELEMENT_NAME", "doc"},
                             {"LINE_NUMBER", "3"}})}},
        DocumentCase{"OneOfGroupMembersInAscendingOrder",
                     "<doc id='x'><one>t</one><some/>\n"
                     "<choice><c/><a/><b/></choice>\n</doc>",
                     {Event(EventCode::XML_INVALID_ONE_OF_GROUP_MEMBERS,
                            {{"ELEMENT_NAME", "choice"},
                             {"ONE_OF_GROUP_MEMBERS", "a, b, c"}})}},
        DocumentCase{
            "UndeclaredAttributeIsNotExaminedAndRequiredIsMissing",
            "<doc\n bogus='not a number'>\n<one>t</one><some/></doc>",
            {Event(EventCode::XML_INVALID_ATTRIBUTE,
                   {{"ELEMENT_NAME", "doc"},
                    {"ATTRIBUTE_NAME", "bogus"},
                    {"LINE_NUMBER", "2"}}),
             Event(EventCode::XML_MISSING_ATTRIBUTE, {{"ELEMENT_NAME", "doc"},
                                                      {"ATTRIBUTE_NAME", "id"},
                                                      {"LINE_NUMBER", "1"}})}},
        DocumentCase{"LeafTakesNoAttributesOrChildren",
                     "<doc id='x'><some/>\n<one\n lang='en'>t<b/></one></doc>",
                     {Event(EventCode::XML_INVALID_ATTRIBUTE,
                            {{"ELEMENT_NAME", "one"},
                             {"ATTRIBUTE_NAME", "lang"},
                             {"LINE_NUMBER", "3"}}),
                      Event(EventCode::XML_INVALID_ELEMENT,
                            {{"ELEMENT_NAME", "b"},
                             {"PARENT_ELEMENT_NAME", "one"},
                             {"LINE_NUMBER", "3"}})}},
        DocumentCase{
            "HandlerEvent",
            "<doc id='x'><some/>\n\n<one/></doc>",
            {Event(EventCode::XML_MISSING_TEXT, {{"ELEMENT_NAME", "one"},
                                                 {"PARENT_ELEMENT_NAME", "doc"},
                                                 {"LINE_NUMBER", "3"}})}},
        DocumentCase{"EventsAtEveryLevelTogether",
                     "<doc id='x' flag='yes'><some/><one>t</one>\n"
                     "<choice><a/><a/><d/></choice></doc>",
                     {Event(EventCode::XML_INVALID_ATTRIBUTE_VALUE,
                            {{"ELEMENT_NAME", "doc"},
                             {"ATTRIBUTE_NAME", "flag"},
                             {"ATTRIBUTE_VALUE", "yes"},
                             {"LINE_NUMBER", "1"}}),
                      Event(EventCode::XML_DUPLICATE_ELEMENT,
                            {{"ELEMENT_NAME", "a"},
                             {"PARENT_ELEMENT_NAME", "choice"},
                             {"LINE_NUMBER", "2"}}),
                      Event(EventCode::XML_INVALID_ELEMENT,
                            {{"ELEMENT_NAME", "d"},
                             {"PARENT_ELEMENT_NAME", "choice"},
                             {"LINE_NUMBER", "2"}})}},
        DocumentCase{"LoadAndRootEventsComeFromTheLoader",
                     "<other/>",
                     {Event(EventCode::XML_INCORRECT_ROOT_ELEMENT,
                            {{"LINE_NUMBER", "1"},
                             {"SPECIFIED_ROOT_ELEMENT_NAME", "other"},
                             {"EXPECTED_ROOT_ELEMENT_NAME", "doc"}})}}),
    [](const ::testing::TestParamInfo<DocumentCase>& info) {
      // Case names are letters only, so they serve as gtest parameter names as they stand.
      return std::string(info.param.name);
    });

// No member of a, b and c is present. ValidateOneOfGroups therefore sees zero members, below its
// limit of two, and zero meets each at-most-one bound.
TEST_F(XmlReaderTest, EmptyOneOfGroupIsAccepted) {
  EXPECT_TRUE(Read("<doc id='x'><one>t</one><some/><choice/></doc>").ok());
}

// a and b are each valid on their own, so their handlers run. The one-of event is recorded at
// choice, which stops choice's handler; doc merges that event, which stops doc's handler. many
// follows the fault and still runs, because siblings are read whatever came before them.
TEST_F(XmlReaderTest, EventBelowStopsOnlyTheHandlersAboveIt) {
  const absl::StatusOr<Trace> trace = Read(
      "<doc id='x'><one>t</one><some/>\n"
      "<choice><a/><b/></choice>\n"
      "<many/></doc>");
  EXPECT_FALSE(trace.ok());
  // choice and doc do not run; a and b below the fault and the clean
  // siblings do.
  EXPECT_THAT(ran_, ElementsAre("one:t", "some", "a", "b", "many"));
}

// Merging would drop a failure that carries no events, and the read would
// then succeed; such a failure ends the read instead, at any depth.
TEST_F(XmlReaderTest, HandlerFailureWithoutEventsIsReturnedUnchanged) {
  // The failing handler goes in turn at the root, at a direct child and at a grandchild.
  // DataLossError carries no events, so every depth returns it unchanged instead of merging it
  // away.
  for (absl::string_view key : {"doc", "doc/many", "choice/a"}) {
    // The saved handler is restored at the end of each pass, so each read meets only one failing
    // handler.
    const ElementHandler<Trace> handler =
        metadata_.element_registry[key].handler;
    metadata_.element_registry[key].handler = [](const tinyxml2::XMLElement&,
                                                 Trace&) {
      return absl::DataLossError("handler failed");
    };
    EXPECT_EQ(Read("<doc id='x'><one>t</one><some/><many/>"
                   "<choice><a/></choice></doc>")
                  .status(),
              absl::DataLossError("handler failed"))
        << key;
    metadata_.element_registry[key].handler = handler;
  }
}

struct AttributeCase {
  const char* attribute;
  const char* value;
  bool accepted;
};

void PrintTo(const AttributeCase& c, std::ostream* out) {
  *out << c.attribute << "=\"" << c.value << "\"";
}

class AttributeValueTest : public XmlReaderTest,
                           public ::testing::WithParamInterface<AttributeCase> {
};

TEST_P(AttributeValueTest, TypedValuesAreChecked) {
  const AttributeCase& c = GetParam();
  const absl::StatusOr<Trace> trace =
      Read(absl::StrCat("<doc id='x'\n ", c.attribute, "='", c.value,
                        "'><one>t</one><some/></doc>"));
  if (c.accepted) {
    EXPECT_TRUE(trace.ok()) << trace.status();
  } else {
    EXPECT_THAT(EventsOf(trace.status()),
                ElementsAre(Event(EventCode::XML_INVALID_ATTRIBUTE_VALUE,
                                  {{"ELEMENT_NAME", "doc"},
                                   {"ATTRIBUTE_NAME", c.attribute},
                                   {"ATTRIBUTE_VALUE", c.value},
                                   {"LINE_NUMBER", "2"}})));
  }
}

// " 42 " passes because SimpleAtoi skips surrounding whitespace. -2147483648 and +2147483647 are
// the int32 limits and pass, while 2147483648 overflows and "0x10" is not base 10. flag must be
// exactly "true" or "false". any accepts empty text because its type has no enumerator.
INSTANTIATE_TEST_SUITE_P(
    Values, AttributeValueTest,
    ::testing::Values(
        AttributeCase{"flag", "true", true},
        AttributeCase{"flag", "false", true},
        AttributeCase{"flag", "True", false}, AttributeCase{"flag", "1", false},
        AttributeCase{"flag", " true", false}, AttributeCase{"flag", "", false},
        AttributeCase{"count", " 42 ", true},
        AttributeCase{"count", "-2147483648", true},
        AttributeCase{"count", "+2147483647", true},
        AttributeCase{"count", "4x", false},
        AttributeCase{"count", "2147483648", false},
        AttributeCase{"count", "0x10", false},
        AttributeCase{"count", "", false}, AttributeCase{"any", "", true},
        AttributeCase{"any", "anything at all", true}));

// ---- Faults of the metadata ----

TEST(XmlReaderMetadataTest, MissingNameAndRegistryAreReportedBeforeLoading) {
  // A default XmlMetadata has an empty root name and an empty registry. Both are reported and the
  // file is never opened, so the missing path adds no load event.
  const XmlMetadata<Trace> metadata;
  EXPECT_THAT(
      EventsOf(ReadXmlDocument(metadata, "/nonexistent/doc.xml").status()),
      ElementsAre(
          Event(EventCode::INTERNAL_MISSING_ROOT_ELEMENT_NAME, {}),
          Event(EventCode::INTERNAL_MISSING_EXPECTED_ELEMENT_REGISTRY, {})));
}

// With doc/maybe erased, reading the declared maybe child fails its lookup; that status carries an
// event, so it is merged rather than returned. b's cardinality is reported inside choice although
// choice has no children. maybe precedes choice in the document, so its event comes first.
TEST_F(XmlReaderTest, MissingSpecsAndCardinalitiesAreInternalEvents) {
  metadata_.element_registry.erase("doc/maybe");
  metadata_.element_registry["doc/choice"].children["b"].cardinality =
      Cardinality::kUnspecified;
  EXPECT_THAT(
      EventsOf(Read("<doc id='x'><one>t</one><some/><maybe/><choice/></doc>")
                   .status()),
      ElementsAre(Event(EventCode::INTERNAL_UNEXPECTED_XML_ITEM,
                        {{"ITEM_NAME", "doc/maybe"}}),
                  Event(EventCode::INTERNAL_UNSPECIFIED_CARDINALITY,
                        {{"ELEMENT_NAME", "b"}})));

  // Without a root spec, the read loads the file, passes the root check and then stops at the root
  // lookup with that single event.
  metadata_.element_registry.erase("doc");
  EXPECT_THAT(EventsOf(Read("<doc id='x'/>").status()),
              ElementsAre(Event(EventCode::INTERNAL_UNEXPECTED_XML_ITEM,
                                {{"ITEM_NAME", "doc"}})));
}

// ---- Functions for handlers ----

class HandlerFunctionsTest : public ::testing::Test {
 protected:
  // The document is parsed in memory with the reader's whitespace mode, so the helpers see text as
  // the reader would.
  void SetUp() override {
    ASSERT_EQ(
        document_.Parse("<r>\n"
                        "  <spaced>  two words \n</spaced>\n"
                        "  <empty/>\n"
                        "  <comment><!-- c --></comment>\n"
                        "  <blank>  \n  </blank>\n"
                        "  <cdata><![CDATA[]]></cdata>\n"
                        "  <after-comment><!-- c -->&lt;t&gt;</after-comment>\n"
                        "  <flags on='true' off='false'/>\n"
                        "</r>"),
        tinyxml2::XML_SUCCESS);
  }

  const tinyxml2::XMLElement* Child(const char* name) const {
    return document_.RootElement()->FirstChildElement(name);
  }

  tinyxml2::XMLDocument document_{/*processEntities=*/true,
                                  tinyxml2::PRESERVE_WHITESPACE};
};

// spaced keeps its leading spaces and trailing newline. after-comment skips the comment, and its
// entities are decoded because processEntities is on. empty, comment, blank and cdata all give
// missing text, each at its own line.
TEST_F(HandlerFunctionsTest, GetElementTextKeepsTextAndNeedsSome) {
  EXPECT_EQ(GetElementText(Child("spaced"), "r").value_or(""),
            "  two words \n");
  EXPECT_EQ(GetElementText(Child("after-comment"), "r").value_or(""), "<t>");
  for (const char* name : {"empty", "comment", "blank", "cdata"}) {
    EXPECT_THAT(EventsOf(GetElementText(Child(name), "r").status()),
                ElementsAre(Event(EventCode::XML_MISSING_TEXT,
                                  {{"ELEMENT_NAME", name},
                                   {"PARENT_ELEMENT_NAME", "r"},
                                   {"LINE_NUMBER",
                                    absl::StrCat(Child(name)->GetLineNum())}})))
        << name;
  }
  // A null element has no line, so the event carries no LINE_NUMBER.
  EXPECT_THAT(EventsOf(GetElementText(nullptr, "r").status()),
              ElementsAre(Event(EventCode::XML_MISSING_ELEMENT,
                                {{"ELEMENT_NAME", "unknown element"},
                                 {"PARENT_ELEMENT_NAME", "r"}})));
}

// The empty CDATA section is text of length zero and comes back empty. The whitespace-only blank
// element yields no text at all, like empty.
TEST_F(HandlerFunctionsTest, GetOptionalElementTextCountsEmptyText) {
  EXPECT_THAT(GetOptionalElementText(Child("spaced")),
              Optional(std::string("  two words \n")));
  EXPECT_THAT(GetOptionalElementText(Child("cdata")), Optional(IsEmpty()));
  EXPECT_EQ(GetOptionalElementText(Child("empty")), absl::nullopt);
  EXPECT_EQ(GetOptionalElementText(Child("blank")), absl::nullopt);
  EXPECT_EQ(GetOptionalElementText(nullptr), absl::nullopt);
}

// The default is returned only for the absent attribute here; present attributes give their own
// value whatever the default.
TEST_F(HandlerFunctionsTest, GetBoolAttributeFallsBackToTheDefault) {
  const tinyxml2::XMLElement& flags = *Child("flags");
  EXPECT_TRUE(GetBoolAttribute(flags, "on", false));
  EXPECT_FALSE(GetBoolAttribute(flags, "off", true));
  EXPECT_TRUE(GetBoolAttribute(flags, "absent", true));
  EXPECT_FALSE(GetBoolAttribute(flags, "absent", false));
}

}  // namespace
}  // namespace torv_kestrane_packaging
