/*
 * Checks one XML element at a time against the attribute and child specs of a schema, and gives
 * handlers helpers for element text and boolean attributes. ValidateAttributes and
 * ValidateChildren each start from an empty event status and merge in the status of every check,
 * so a caller gets all of an element's problems at once. ValidateChildren counts the children once
 * and passes those counts to ValidateCardinality and ValidateOneOfGroups. Loops over hash maps go
 * through ByName so events come out in a fixed order, while loops over the document keep document
 * order.
 */
#include "packaging/tools/torvpublishingtool/scripts/readers/xml_reader.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_join.h"

namespace torv_kestrane_packaging {

using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// A null element gives a missing-element event with no line. Null or empty text gives a
// missing-text event at the element. So an empty CDATA section counts as missing here, while
// GetOptionalElementText returns it as an empty string.
absl::StatusOr<std::string> GetElementText(const tinyxml2::XMLElement* element,
                                           absl::string_view parent_name) {
  if (element == nullptr) {
    return RecordMissingElement("unknown element", parent_name);
  }
  const char* text = element->GetText();
  if (text == nullptr || *text == '\0') {
    return RecordMissingText(*element, parent_name);
  }
  return std::string(text);
}

absl::optional<std::string> GetOptionalElementText(
    const tinyxml2::XMLElement* element) {
  if (element == nullptr || element->GetText() == nullptr) {
    return absl::nullopt;
  }
  return std::string(element->GetText());
}

bool GetBoolAttribute(const tinyxml2::XMLElement& element,
                      absl::string_view name, bool default_value) {
  // The copy gives tinyxml2 the null-terminated name it needs, since a string_view need not end in
  // a null byte.
  return element.BoolAttribute(std::string(name).c_str(), default_value);
}

namespace xml_reader_internal {
namespace {

// The entries of `specs` in byte order of their names: the events of a walk
// over the specs come out in the same order on every run, for the same
// document.
template <typename Specs>
std::vector<const typename Specs::value_type*> ByName(const Specs& specs) {
  std::vector<const typename Specs::value_type*> entries;
  entries.reserve(specs.size());
  for (const auto& entry : specs) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return entries;
}

}  // namespace

absl::Status ValidateAttributes(const AttributeSpecs& attributes,
                                const tinyxml2::XMLElement& element) {
  // An undeclared attribute gets an invalid-attribute event and its value is never parsed. Every
  // name goes into seen, declared or not, so the second loop reports only required names that are
  // absent from the element.
  absl::Status events = MakeEventStatus();
  absl::flat_hash_set<absl::string_view> seen;
  for (const tinyxml2::XMLAttribute* attribute = element.FirstAttribute();
       attribute != nullptr; attribute = attribute->Next()) {
    seen.insert(attribute->Name());
    const auto spec = attributes.find(attribute->Name());
    events = MergeEvents(
        std::move(events),
        spec == attributes.end()
            ? RecordInvalidAttribute(element.Name(), *attribute)
            : ValidateAttributeValue(*attribute, spec->second.type, element));
  }
  // Missing attributes come after the ones found, in byte order of name through ByName, whatever
  // order the hash map iterates in.
  for (const auto* entry : ByName(attributes)) {
    const auto& [name, spec] = *entry;
    if (spec.requiredness == Requiredness::kRequired && !seen.contains(name)) {
      events =
          MergeEvents(std::move(events), RecordMissingAttribute(element, name));
    }
  }
  return events;
}

absl::Status ValidateAttributeValue(const tinyxml2::XMLAttribute& attribute,
                                    AttributeType type,
                                    const tinyxml2::XMLElement& element) {
  // Only integer and boolean types are parsed. kString, kUnspecified and any value without an
  // enumerator fall to the default and accept any text, empty included. The parse message is
  // dropped, because the event names the element, attribute and value instead.
  absl::Status parsed;
  switch (type) {
    case AttributeType::kInteger:
      parsed = ParseIntegerAttributeValue(attribute.Value());
      break;
    case AttributeType::kBoolean:
      parsed = ParseBooleanAttributeValue(attribute.Value());
      break;
    default:
      return absl::OkStatus();
  }
  if (parsed.ok()) return absl::OkStatus();
  return RecordInvalidAttributeValue(element.Name(), attribute,
                                     attribute.Value());
}

absl::Status ValidateChildren(const ChildSpecs& children,
                              const OneOfGroup& one_of_group,
                              const tinyxml2::XMLElement& element) {
  const ChildCounts counts = CountChildElements(element);
  absl::Status events = MakeEventStatus();
  events = MergeEvents(std::move(events),
                       ValidateCardinality(element, children, counts));
  events = MergeEvents(std::move(events),
                       ValidateOneOfGroups(element, counts, one_of_group));
  // One event per undeclared name, however often it occurs, at its first
  // occurrence, in document order.
  absl::flat_hash_set<absl::string_view> reported;
  for (const tinyxml2::XMLElement* child = element.FirstChildElement();
       child != nullptr; child = child->NextSiblingElement()) {
    const absl::string_view name = child->Name();
    // insert returns false for a name already reported, so <x/><y/><x/> gives events for x and y
    // only, each at its first occurrence.
    if (children.contains(name) || !reported.insert(name).second) continue;
    events = MergeEvents(std::move(events),
                         RecordInvalidElement(*child, element.Name()));
  }
  return events;
}

absl::Status ValidateCardinality(const tinyxml2::XMLElement& element,
                                 const ChildSpecs& children,
                                 const ChildCounts& counts) {
  absl::Status events = MakeEventStatus();
  for (const auto* entry : ByName(children)) {
    const auto& [name, child] = *entry;
    const auto found = counts.find(name);
    // A declared name that the element lacks has no entry in counts and counts as zero.
    const int count = found == counts.end() ? 0 : found->second;
    // kExactlyOne sets both bounds, kAtMostOne only the upper, kOneOrMore only the lower and
    // kAnyNumber neither, so kAnyNumber never records an event. An unspecified cardinality is
    // reported whatever the count, even when the child is absent.
    const bool at_most_one = child.cardinality == Cardinality::kExactlyOne ||
                             child.cardinality == Cardinality::kAtMostOne;
    const bool at_least_one = child.cardinality == Cardinality::kExactlyOne ||
                              child.cardinality == Cardinality::kOneOrMore;
    absl::Status event = absl::OkStatus();
    if (child.cardinality == Cardinality::kUnspecified) {
      event = RecordEvent(EventCode::INTERNAL_UNSPECIFIED_CARDINALITY,
                          {{"ELEMENT_NAME", std::string(name)}});
    } else if (at_least_one && count == 0) {
      event = RecordMissingElement(name, element.Name());
    } else if (at_most_one && count > 1) {
      // Reported once, at the first copy, however many copies follow.
      event = RecordDuplicateElement(
          *element.FirstChildElement(std::string(name).c_str()),
          element.Name());
    }
    events = MergeEvents(std::move(events), std::move(event));
  }
  return events;
}

absl::Status ValidateOneOfGroups(const tinyxml2::XMLElement& element,
                                 const ChildCounts& counts,
                                 const OneOfGroup& one_of_group) {
  // Members are visited in the btree's ascending order, so present comes out sorted: children c,
  // a, b give "a, b, c". Zero or one member present is accepted, so an empty group never records
  // an event.
  std::vector<absl::string_view> present;
  for (absl::string_view member : one_of_group) {
    if (counts.contains(member)) present.push_back(member);
  }
  if (present.size() < 2) return absl::OkStatus();
  return RecordInvalidOneOfGroupMembers(element.Name(), present);
}

ChildCounts CountChildElements(const tinyxml2::XMLElement& element) {
  ChildCounts counts;
  for (const tinyxml2::XMLElement* child = element.FirstChildElement();
       child != nullptr; child = child->NextSiblingElement()) {
    // operator[] inserts a zero for a new name before the increment. The keys view names owned by
    // the document, so the counts must not outlive it.
    ++counts[child->Name()];
  }
  return counts;
}

absl::Status RecordInvalidOneOfGroupMembers(
    absl::string_view element_name,
    absl::Span<const absl::string_view> members) {
  return RecordEvent(EventCode::XML_INVALID_ONE_OF_GROUP_MEMBERS,
                     {{"ELEMENT_NAME", std::string(element_name)},
                      {"ONE_OF_GROUP_MEMBERS", absl::StrJoin(members, ", ")}});
}

absl::Status ParseIntegerAttributeValue(absl::string_view text) {
  // SimpleAtoi skips surrounding whitespace, takes a leading sign and fails on overflow. So " 42 "
  // and "-2147483648" pass, while "2147483648", "0x10" and the empty string fail.
  int32_t value;
  if (!absl::SimpleAtoi(text, &value)) {
    return absl::InvalidArgumentError("Not a valid integer");
  }
  return absl::OkStatus();
}

absl::Status ParseBooleanAttributeValue(absl::string_view text) {
  // The comparison is exact and case-sensitive, so "True", "1" and " true" are rejected.
  if (text != "true" && text != "false") {
    return absl::InvalidArgumentError("Not a valid boolean");
  }
  return absl::OkStatus();
}

}  // namespace xml_reader_internal
}  // namespace torv_kestrane_packaging
