/*
 * Loads an XML config file into a caller-owned tinyxml2 document and turns each failure along the
 * way into a status carrying one event, built through RecordEvent with named text arguments.
 * LoadXmlDocument checks and reads the file itself, then parses the text from memory; a parse
 * failure goes to LoadErrorToEvent, which picks an event from the document's error ID. After a
 * successful load, CheckRootElement inspects the top level, and readers walking the tree use the
 * Record builders for element, attribute and text problems. TranslateConfigFileErrors then gives
 * lone file failures the publishing config's own codes.
 */
#include "packaging/tools/torvpublishingtool/scripts/readers/xml_events.h"

#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/events/protos/event_codes.pb.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// Text in tinyxml2's error string that comes just before the element name; ExtractErrorElementName
// keeps whatever follows it.
constexpr absl::string_view kErrorElementNameMarker = "XMLElement name=";

// Line numbers go into events as decimal text, so a tinyxml2 line of 3 becomes the argument "3".
std::string LineText(int line) { return absl::StrCat(line); }

}  // namespace

// Looks only for a CollectedEvents payload, so a status built without that payload gives false.
bool HasEvents(const absl::Status& status) {
  return HasPayloadWithType<CollectedEvents>(status);
}

absl::Status LoadXmlDocument(absl::string_view path,
                             absl::string_view root_element_name,
                             tinyxml2::XMLDocument* document) {
  // Existence is checked first, so an absent path is reported as not found rather than unreadable;
  // the tests expect the same for a dangling symlink and for a path under a regular file.
  if (!file_util::Exists(path)) {
    return RecordEvent(EventCode::XML_FILE_NOT_FOUND,
                       {{"FILE_PATH", std::string(path)}});
  }
  // The file layer reads only a regular file, and looks before it reads;
  // tinyxml2's own LoadFile would wait forever on a FIFO.
  const absl::StatusOr<std::string> contents = file_util::GetContents(path);
  // Any read failure, such as a directory, a FIFO or a file without read permission in the tests,
  // becomes one not-readable event naming the path as given; the underlying status is dropped.
  if (!contents.ok()) {
    return RecordEvent(EventCode::XML_FILE_NOT_READABLE,
                       {{"FILE_PATH", std::string(path)}});
  }
  // Parsing from memory with an explicit size means the text need not be null-terminated and
  // tinyxml2 never opens the file itself.
  if (document->Parse(contents->data(), contents->size()) !=
      tinyxml2::XML_SUCCESS) {
    // root_element_name is used only here, to name the missing root when the text is empty; a
    // well-formed document with another root still loads OK and is left to CheckRootElement.
    return LoadErrorToEvent(*document, path, root_element_name);
  }
  return absl::OkStatus();
}

absl::Status LoadErrorToEvent(const tinyxml2::XMLDocument& document,
                              absl::string_view path,
                              absl::string_view root_element_name) {
  // Each case builds exactly one event from the error tinyxml2 stored in the document, so the
  // document must be the one whose load or parse just failed.
  switch (document.ErrorID()) {
    // These file errors come from tinyxml2's own file loading, as the tests produce with LoadFile;
    // the event names `path`, not the file tinyxml2 opened.
    case tinyxml2::XML_ERROR_FILE_NOT_FOUND:
      return RecordEvent(EventCode::XML_FILE_NOT_FOUND,
                         {{"FILE_PATH", std::string(path)}});
    case tinyxml2::XML_ERROR_FILE_READ_ERROR:
      return RecordEvent(EventCode::XML_FILE_NOT_READABLE,
                         {{"FILE_PATH", std::string(path)}});
    case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE:
      return RecordEvent(
          EventCode::XML_ATTRIBUTE_PARSING_ERROR,
          {{"ELEMENT_NAME", ExtractErrorElementName(document.ErrorStr())},
           {"LINE_NUMBER", LineText(document.ErrorLineNum())}});
    // Reached for a document with no content, such as an empty or whitespace-only file; the event
    // names the root the caller expected.
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT:
      return RecordEvent(
          EventCode::XML_MISSING_ROOT_ELEMENT,
          {{"ROOT_ELEMENT_NAME", std::string(root_element_name)}});
    case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT:
      return RecordEvent(
          EventCode::XML_MISMATCHED_ELEMENT,
          {{"ELEMENT_NAME", ExtractErrorElementName(document.ErrorStr())},
           {"LINE_NUMBER", LineText(document.ErrorLineNum())}});
    // Any other parse error, such as an unterminated comment or nesting too deep, reports only the
    // path and tinyxml2's line.
    default:
      return RecordEvent(EventCode::XML_PARSING_ERROR,
                         {{"FILE_PATH", std::string(path)},
                          {"LINE_NUMBER", LineText(document.ErrorLineNum())}});
  }
}

absl::Status TranslateConfigFileErrors(absl::Status status,
                                       absl::string_view path) {
  const CollectedEvents events = GetCollectedEventsOrEmpty(status);
  // Only a status with exactly one event is translated; with none or with two, even two file
  // events, the status comes back unchanged so no event is lost.
  if (events.events_size() != 1) return status;
  switch (events.events(0).event_code()) {
    // The new event replaces the old one and names `path`, not the old event's path:
    // XML_FILE_NOT_FOUND naming "x" becomes PUBLISHING_CONFIG_FILE_NOT_FOUND naming "c.xml".
    case EventCode::XML_FILE_NOT_FOUND:
      return RecordEvent(EventCode::PUBLISHING_CONFIG_FILE_NOT_FOUND,
                         {{"FILE_PATH", std::string(path)}});
    case EventCode::XML_FILE_NOT_READABLE:
      return RecordEvent(EventCode::PUBLISHING_CONFIG_FILE_NOT_READABLE,
                         {{"FILE_PATH", std::string(path)}});
    default:
      return status;
  }
}

std::string ExtractErrorElementName(absl::string_view error_text) {
  // Only the first marker counts and all text after it is kept, so "XMLElement name=a XMLElement
  // name=b" gives "a XMLElement name=b".
  const size_t marker = error_text.find(kErrorElementNameMarker);
  // Without the marker the event still gets an ELEMENT_NAME argument, just an empty one.
  if (marker == absl::string_view::npos) return "";
  return std::string(
      error_text.substr(marker + kErrorElementNameMarker.size()));
}

absl::Status CheckRootElement(const tinyxml2::XMLDocument& document,
                              absl::string_view root_element_name) {
  // FirstChildElement skips the declaration, comments and other non-element nodes, so a document
  // holding only a declaration or a comment counts as having no root.
  const tinyxml2::XMLElement* root = document.FirstChildElement();
  if (root == nullptr) {
    return RecordEvent(EventCode::XML_MISSING_ROOT_ELEMENT,
                       {{"ROOT_ELEMENT_NAME", std::string(root_element_name)}});
  }
  // With two or more top-level elements no name is compared; every one is listed in document
  // order, e.g. "<a>, <torv-publishing-config>, <b>", even when the expected root is among them.
  if (root->NextSiblingElement() != nullptr) {
    std::vector<std::string> names;
    for (const tinyxml2::XMLElement* element = root; element != nullptr;
         element = element->NextSiblingElement()) {
      names.push_back(absl::StrCat("<", element->Name(), ">"));
    }
    return RecordMultipleRootElements(absl::StrJoin(names, ", "));
  }
  // The comparison is exact and case-sensitive, so <Torv-Publishing-Config/> is an incorrect root.
  if (absl::string_view(root->Name()) != root_element_name) {
    return RecordIncorrectRootElement(*root, root_element_name);
  }
  return absl::OkStatus();
}

absl::Status RecordMultipleRootElements(absl::string_view root_elements) {
  return RecordEvent(EventCode::XML_MULTIPLE_ROOT_ELEMENTS,
                     {{"ROOT_ELEMENTS", std::string(root_elements)}});
}

absl::Status RecordIncorrectRootElement(const tinyxml2::XMLElement& root,
                                        absl::string_view expected_name) {
  return RecordEvent(
      EventCode::XML_INCORRECT_ROOT_ELEMENT,
      {{"LINE_NUMBER", LineText(root.GetLineNum())},
       {"SPECIFIED_ROOT_ELEMENT_NAME", root.Name()},
       {"EXPECTED_ROOT_ELEMENT_NAME", std::string(expected_name)}});
}

absl::Status RecordMissingElement(absl::string_view element_name,
                                  absl::string_view parent_name) {
  // No line number, since the element being reported is absent from the document.
  return RecordEvent(EventCode::XML_MISSING_ELEMENT,
                     {{"ELEMENT_NAME", std::string(element_name)},
                      {"PARENT_ELEMENT_NAME", std::string(parent_name)}});
}

absl::Status RecordInvalidElement(const tinyxml2::XMLElement& element,
                                  absl::string_view parent_name) {
  // The element supplies its own name and line; the parent is caller text and is not checked
  // against the element's actual parent.
  return RecordEvent(EventCode::XML_INVALID_ELEMENT,
                     {{"ELEMENT_NAME", element.Name()},
                      {"PARENT_ELEMENT_NAME", std::string(parent_name)},
                      {"LINE_NUMBER", LineText(element.GetLineNum())}});
}

absl::Status RecordDuplicateElement(const tinyxml2::XMLElement& element,
                                    absl::string_view parent_name) {
  return RecordEvent(EventCode::XML_DUPLICATE_ELEMENT,
                     {{"ELEMENT_NAME", element.Name()},
                      {"PARENT_ELEMENT_NAME", std::string(parent_name)},
                      {"LINE_NUMBER", LineText(element.GetLineNum())}});
}

absl::Status RecordMissingAttribute(const tinyxml2::XMLElement& element,
                                    absl::string_view attribute_name) {
  // The line is that of the element lacking the attribute, as there is no attribute to point at.
  return RecordEvent(EventCode::XML_MISSING_ATTRIBUTE,
                     {{"ELEMENT_NAME", element.Name()},
                      {"ATTRIBUTE_NAME", std::string(attribute_name)},
                      {"LINE_NUMBER", LineText(element.GetLineNum())}});
}

absl::Status RecordInvalidAttribute(absl::string_view element_name,
                                    const tinyxml2::XMLAttribute& attribute) {
  return RecordEvent(EventCode::XML_INVALID_ATTRIBUTE,
                     {{"ELEMENT_NAME", std::string(element_name)},
                      {"ATTRIBUTE_NAME", attribute.Name()},
                      {"LINE_NUMBER", LineText(attribute.GetLineNum())}});
}

absl::Status RecordInvalidAttributeValue(
    absl::string_view element_name, const tinyxml2::XMLAttribute& attribute,
    absl::string_view value) {
  // The value is the caller's text, not read from the attribute here.
  return RecordEvent(EventCode::XML_INVALID_ATTRIBUTE_VALUE,
                     {{"ELEMENT_NAME", std::string(element_name)},
                      {"ATTRIBUTE_NAME", attribute.Name()},
                      {"ATTRIBUTE_VALUE", std::string(value)},
                      {"LINE_NUMBER", LineText(attribute.GetLineNum())}});
}

absl::Status RecordMissingText(const tinyxml2::XMLElement& element,
                               absl::string_view parent_name) {
  return RecordEvent(EventCode::XML_MISSING_TEXT,
                     {{"ELEMENT_NAME", element.Name()},
                      {"PARENT_ELEMENT_NAME", std::string(parent_name)},
                      {"LINE_NUMBER", LineText(element.GetLineNum())}});
}

}  // namespace torv_kestrane_packaging
