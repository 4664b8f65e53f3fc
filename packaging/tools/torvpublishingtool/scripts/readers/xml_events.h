// Loading a publishing config into a tinyxml2 document, and the events that
// report what is wrong with it. Both config readers load their file here and
// build every XML event with the functions below, so that each event names
// the element, the attribute and the line concerned in the same way.
//
// Every function returns an event status (see event_recorder.h) with exactly
// one event, or OK. Elements and attributes are borrowed from a document
// that outlives the call.
//
//   tinyxml2::XMLDocument document(/*processEntities=*/true,
//                                  tinyxml2::PRESERVE_WHITESPACE);
//   RETURN_IF_ERROR(LoadXmlDocument(path, kConfigRootElementName, &document));
//   RETURN_IF_ERROR(CheckRootElement(document, kConfigRootElementName));
//   ... walk the tree, merging RecordMissingElement(...) and kin ...
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_XML_EVENTS_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_XML_EVENTS_H_

#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "tinyxml2.h"

namespace torv_kestrane_packaging {

// The root element of both kinds of publishing config.
inline constexpr absl::string_view kConfigRootElementName =
    "torv-publishing-config";

// Whether `status` carries at least one event.
bool HasEvents(const absl::Status& status);

// Reads the file at `path` (used exactly as given) and parses it into
// `document`, which the caller built with entity processing on and
// PRESERVE_WHITESPACE. A missing file is XML_FILE_NOT_FOUND; anything there
// that is not a regular file this process can read whole (a directory, a
// FIFO, a file without read permission) is XML_FILE_NOT_READABLE, decided
// before any read, so that a FIFO cannot stall the run. A parse error is
// reported by LoadErrorToEvent.
absl::Status LoadXmlDocument(absl::string_view path,
                             absl::string_view root_element_name,
                             tinyxml2::XMLDocument* document);

// The one event for the error of a failed load or parse of `document`:
// file not found or not readable (naming `path`), missing root element
// (naming `root_element_name`, for a document without content), a broken
// attribute or a closing tag that does not match (naming the element that
// tinyxml2 names), or else a parse error at tinyxml2's line.
absl::Status LoadErrorToEvent(const tinyxml2::XMLDocument& document,
                              absl::string_view path,
                              absl::string_view root_element_name);

// A status holding only XML_FILE_NOT_FOUND or only XML_FILE_NOT_READABLE
// becomes one holding only the publishing config's own event of that kind
// (PUBLISHING_CONFIG_FILE_NOT_FOUND, PUBLISHING_CONFIG_FILE_NOT_READABLE),
// naming `path`; every other status is returned as it is.
absl::Status TranslateConfigFileErrors(absl::Status status,
                                       absl::string_view path);

// The element name in tinyxml2's error text: everything after the first
// "XMLElement name=", or "" when the text has none.
std::string ExtractErrorElementName(absl::string_view error_text);

// OK when the document's only top-level element is named
// `root_element_name` (exactly, case-sensitively). Otherwise one event: no
// element at all, several top-level elements (all named, in order; no name
// is compared then), or a root of another name.
absl::Status CheckRootElement(const tinyxml2::XMLDocument& document,
                              absl::string_view root_element_name);

// XML_MULTIPLE_ROOT_ELEMENTS; `root_elements` is "<a>, <b>" and so on.
absl::Status RecordMultipleRootElements(absl::string_view root_elements);
// XML_INCORRECT_ROOT_ELEMENT at the root's line.
absl::Status RecordIncorrectRootElement(const tinyxml2::XMLElement& root,
                                        absl::string_view expected_name);

// The builders of the events that a reader raises while it walks the tree.
// Names and lines come from the element or attribute passed, the other
// texts from the caller. A missing element has no line to report.
absl::Status RecordMissingElement(absl::string_view element_name,
                                  absl::string_view parent_name);
absl::Status RecordInvalidElement(const tinyxml2::XMLElement& element,
                                  absl::string_view parent_name);
absl::Status RecordDuplicateElement(const tinyxml2::XMLElement& element,
                                    absl::string_view parent_name);
// At the line of `element`, which lacks the attribute.
absl::Status RecordMissingAttribute(const tinyxml2::XMLElement& element,
                                    absl::string_view attribute_name);
// At the attribute's line; `element_name` names the element carrying it.
absl::Status RecordInvalidAttribute(absl::string_view element_name,
                                    const tinyxml2::XMLAttribute& attribute);
absl::Status RecordInvalidAttributeValue(
    absl::string_view element_name, const tinyxml2::XMLAttribute& attribute,
    absl::string_view value);
absl::Status RecordMissingText(const tinyxml2::XMLElement& element,
                               absl::string_view parent_name);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_XML_EVENTS_H_
