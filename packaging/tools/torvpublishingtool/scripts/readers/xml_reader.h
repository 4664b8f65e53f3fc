// A reader that checks an XML document against a schema given as data and
// copies its content into a config record of type Config.
//
// The schema (XmlMetadata) says which element is the root and, per element,
// which attributes it takes (with their types and whether they are
// required), which children it may have and how many of each, which of its
// children exclude one another, and which handler copies the element into
// the record. Specs are registered under "parent/child" keys, the root's
// under its bare name, so one spec serves every element of a name below a
// parent of a name.
//
// The reader never stops at the first problem: it visits the whole document
// and returns every event it found in one event status, and the record only
// when there was none. A handler runs only when its element and everything
// declared below it are free of events, children before parents, so it may
// rely on what validation guarantees (declared attributes of the right type,
// required attributes and children present, no forbidden repeats).
//
//   const XmlMetadata<MyConfig>& metadata = BuildMyMetadata();
//   ASSIGN_OR_RETURN(MyConfig config, ReadXmlDocument(metadata, path));
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_XML_READER_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_XML_READER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "absl/types/span.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/events/protos/event_codes.pb.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/xml_events.h"
#include "tinyxml2.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {

// The enumerations keep any 32-bit value; a value without a name below
// restricts nothing.
enum class AttributeType : int32_t {
  kUnspecified = 0,
  kString = 1,
  kInteger = 2,  // a base-10 signed 32-bit number
  kBoolean = 3,  // "true" or "false"
};

enum class Requiredness : int32_t {
  kUnspecified = 0,
  kRequired = 1,
  kOptional = 2,
};

enum class Cardinality : int32_t {
  kUnspecified = 0,  // a fault of the metadata, reported as an event
  kExactlyOne = 1,
  kAtMostOne = 2,
  kAnyNumber = 3,
  kOneOrMore = 4,
};

struct AttributeSpec {
  AttributeType type = AttributeType::kUnspecified;
  Requiredness requiredness = Requiredness::kUnspecified;
};

struct ChildSpec {
  absl::string_view name;
  Cardinality cardinality = Cardinality::kUnspecified;
};

// Copies one element into the record: OK or an event status.
template <typename Config>
using ElementHandler =
    std::function<absl::Status(const tinyxml2::XMLElement&, Config&)>;

// Every name is a view of text that lives as long as the program.
using AttributeSpecs = absl::flat_hash_map<absl::string_view, AttributeSpec>;
using ChildSpecs = absl::flat_hash_map<absl::string_view, ChildSpec>;
// Children of which at most one may be present; ascending byte order.
using OneOfGroup = absl::btree_set<absl::string_view>;

template <typename Config>
struct ElementSpec {
  absl::string_view name;
  AttributeSpecs attributes;  // an attribute not named here is invalid
  ChildSpecs children;        // a child not named here is invalid
  OneOfGroup one_of_group;
  ElementHandler<Config> handler;  // an empty handler does nothing
};

template <typename Config>
using ElementRegistry =
    absl::flat_hash_map<absl::string_view, ElementSpec<Config>>;

// The schema of one document kind. It must have a root element name, a spec
// under that bare name, a "parent/child" spec for every declared child and a
// cardinality for every declared child; a breach is reported as an internal
// event.
template <typename Config>
struct XmlMetadata {
  absl::string_view document_name;  // for people; the reader ignores it
  absl::string_view root_element_name;
  ElementRegistry<Config> element_registry;
};

// Reads the file at `path` (used exactly as given) against `metadata`: the
// filled record, or an event status with every problem found.
template <typename Config>
absl::StatusOr<Config> ReadXmlDocument(const XmlMetadata<Config>& metadata,
                                       absl::string_view path);

// ---- For handlers ----

// The element's text (the first child node that is not a comment, when it
// is text or CDATA), exactly as stored. A null element is a missing element
// ("unknown element" below `parent_name`); an element without text, or with
// empty text, is missing text.
absl::StatusOr<std::string> GetElementText(const tinyxml2::XMLElement* element,
                                           absl::string_view parent_name);

// The element's text, empty text included; nothing for a null element or
// one without text. Records nothing.
absl::optional<std::string> GetOptionalElementText(
    const tinyxml2::XMLElement* element);

// The boolean value of the attribute `name`, or `default_value` when the
// element has no such attribute.
bool GetBoolAttribute(const tinyxml2::XMLElement& element,
                      absl::string_view name, bool default_value);

// ---- Implementation ----

namespace xml_reader_internal {

using ChildCounts = absl::flat_hash_map<absl::string_view, int>;

// Each returns the events it found, OK or a failing status without events
// when there were none; callers merge it. The same document gets the same
// events in the same order on every run: the attributes found in document
// order, then the missing ones by name; the declared children by name, then
// the undeclared ones in document order.
absl::Status ValidateAttributes(const AttributeSpecs& attributes,
                                const tinyxml2::XMLElement& element);
absl::Status ValidateAttributeValue(const tinyxml2::XMLAttribute& attribute,
                                    AttributeType type,
                                    const tinyxml2::XMLElement& element);
absl::Status ValidateChildren(const ChildSpecs& children,
                              const OneOfGroup& one_of_group,
                              const tinyxml2::XMLElement& element);
absl::Status ValidateCardinality(const tinyxml2::XMLElement& element,
                                 const ChildSpecs& children,
                                 const ChildCounts& counts);
absl::Status ValidateOneOfGroups(const tinyxml2::XMLElement& element,
                                 const ChildCounts& counts,
                                 const OneOfGroup& one_of_group);

// How many child elements of each name `element` has.
ChildCounts CountChildElements(const tinyxml2::XMLElement& element);

absl::Status RecordInvalidOneOfGroupMembers(
    absl::string_view element_name,
    absl::Span<const absl::string_view> members);

// OK, or InvalidArgument ("Not a valid integer", "Not a valid boolean").
absl::Status ParseIntegerAttributeValue(absl::string_view text);
absl::Status ParseBooleanAttributeValue(absl::string_view text);

// The spec under `key`, or the internal event that names the key.
template <typename Config>
absl::StatusOr<const ElementSpec<Config>*> LookupElementSpec(
    const ElementRegistry<Config>& registry, absl::string_view key) {
  const auto it = registry.find(key);
  if (it == registry.end()) {
    return RecordEvent(torv::kestrane::packaging::tools::events::protos::
                           EventCode::INTERNAL_UNEXPECTED_XML_ITEM,
                       {{"ITEM_NAME", std::string(key)}});
  }
  return &it->second;
}

// Validates `element`, reads its declared children (each with its ElementSpec
// under "element/child"), then runs its handler when nothing below or at
// the element recorded an event.
template <typename Config>
absl::Status ReadElement(const ElementSpec<Config>& spec,
                         const tinyxml2::XMLElement& element, Config& config,
                         const ElementRegistry<Config>& registry) {
  absl::Status events = MakeEventStatus();
  events = MergeEvents(std::move(events),
                       ValidateAttributes(spec.attributes, element));
  events =
      MergeEvents(std::move(events),
                  ValidateChildren(spec.children, spec.one_of_group, element));
  for (const tinyxml2::XMLElement* child = element.FirstChildElement();
       child != nullptr; child = child->NextSiblingElement()) {
    // Undeclared children were reported above and are not read.
    if (!spec.children.contains(child->Name())) continue;
    const absl::StatusOr<const ElementSpec<Config>*> child_spec =
        LookupElementSpec(registry,
                          absl::StrCat(element.Name(), "/", child->Name()));
    absl::Status child_events =
        child_spec.ok() ? ReadElement(**child_spec, *child, config, registry)
                        : child_spec.status();
    // A failure without events is not about the document (a handler broke);
    // merging would drop it and let the read succeed, so it ends the read.
    if (!child_events.ok() && !HasEvents(child_events)) return child_events;
    events = MergeEvents(std::move(events), std::move(child_events));
  }
  if (HasEvents(events)) return events;
  if (!spec.handler) return absl::OkStatus();
  return spec.handler(element, config);
}

}  // namespace xml_reader_internal

template <typename Config>
absl::StatusOr<Config> ReadXmlDocument(const XmlMetadata<Config>& metadata,
                                       absl::string_view path) {
  using ::torv::kestrane::packaging::tools::events::protos::EventCode;
  absl::Status events = MakeEventStatus();
  if (metadata.root_element_name.empty()) {
    events = MergeEvents(
        std::move(events),
        RecordEvent(EventCode::INTERNAL_MISSING_ROOT_ELEMENT_NAME, {}));
  }
  if (metadata.element_registry.empty()) {
    events = MergeEvents(
        std::move(events),
        RecordEvent(EventCode::INTERNAL_MISSING_EXPECTED_ELEMENT_REGISTRY, {}));
  }
  // A broken schema says nothing about the file, so it is not opened.
  if (HasEvents(events)) return events;

  tinyxml2::XMLDocument document(/*processEntities=*/true,
                                 tinyxml2::PRESERVE_WHITESPACE);
  RETURN_IF_ERROR(LoadXmlDocument(path, metadata.root_element_name, &document));
  RETURN_IF_ERROR(CheckRootElement(document, metadata.root_element_name));
  ASSIGN_OR_RETURN(const ElementSpec<Config>* root_spec,
                   xml_reader_internal::LookupElementSpec(
                       metadata.element_registry, metadata.root_element_name));
  Config config;
  RETURN_IF_ERROR(xml_reader_internal::ReadElement(
      *root_spec, *document.RootElement(), config, metadata.element_registry));
  return config;
}

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_SCRIPTS_READERS_XML_READER_H_
