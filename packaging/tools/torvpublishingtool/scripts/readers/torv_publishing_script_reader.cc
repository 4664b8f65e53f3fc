/*
 * Reads the installer publishing config from an XML file into a PublishingScript, gathering every
 * problem it finds instead of stopping at the first. ReadPublishingScript loads the document and
 * checks its root. ParsePublishingScriptRoot then hands each top-level element to its own reader.
 * Each reader checks attributes and children against sorted name lists, reads required texts and
 * boolean attributes, and merges every event into one status. Collect and ValueOrEvents carry that
 * status through: a failed sub-read adds its events and yields nothing, and a reader returns its
 * value only when no event was merged, so events come out in the order of the steps.
 */
#include "packaging/tools/torvpublishingtool/scripts/readers/torv_publishing_script_reader.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/types/optional.h"
#include "absl/types/span.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/xml_events.h"
#include "tinyxml2.h"
#include "util/file/file_util.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {
namespace {

using ::tinyxml2::XMLAttribute;
using ::tinyxml2::XMLElement;
using ::torv::kestrane::packaging::format::proto::common::InstallationDetails;
using ::torv::kestrane::packaging::format::proto::common::LaunchDetails;
using ::torv::kestrane::packaging::format::proto::common::UninstallationDetails;
using ::torv::kestrane::packaging::format::proto::common::
    WindowsRegistryLocation;

// ---- Allowed names, each list sorted in byte order ----

using NameList = absl::Span<const absl::string_view>;

// IsAllowed searches each list by binary search, so every list must stay sorted in byte order; the
// static_assert below fails the build for an unsorted one. Matching is exact, so "Installer" is
// not "installer".
constexpr absl::string_view kRootAttributes[] = {"version"};
constexpr absl::string_view kRootChildren[] = {"application", "installer",
                                               "launcher", "uninstaller"};
// The application element has only a children list, so no reader checks its attributes. Leaf
// elements such as package-name have their attributes and children left unchecked too.
constexpr absl::string_view kApplicationChildren[] = {"package-name",
                                                      "version-name"};
constexpr absl::string_view kInstallerAttributes[] = {
    "acceptsCommandLineArguments", "requiresElevation"};
constexpr absl::string_view kInstallerChildren[] = {
    "installation-path-registry-location", "path"};
constexpr absl::string_view kRegistryLocationChildren[] = {"key-name",
                                                           "value-name"};
constexpr absl::string_view kLauncherAttributes[] = {"requiresElevation"};
constexpr absl::string_view kLauncherChildren[] = {
    "executable-invocation", "launch-path-registry-location"};
constexpr absl::string_view kExecutableInvocationChildren[] = {"arguments",
                                                               "filename"};
constexpr absl::string_view kUninstallerAttributes[] = {"requiresElevation"};
constexpr absl::string_view kUninstallerChildren[] = {
    "uninstall-path-registry-location"};

// This can run in the static_assert because std::is_sorted is constexpr. It orders names by
// string_view's operator<, the same order that lower_bound uses in IsAllowed.
template <size_t n>
constexpr bool IsSorted(const absl::string_view (&names)[n]) {
  return std::is_sorted(std::begin(names), std::end(names));
}
static_assert(IsSorted(kRootAttributes) && IsSorted(kRootChildren) &&
              IsSorted(kApplicationChildren) &&
              IsSorted(kInstallerAttributes) && IsSorted(kInstallerChildren) &&
              IsSorted(kRegistryLocationChildren) &&
              IsSorted(kLauncherAttributes) && IsSorted(kLauncherChildren) &&
              IsSorted(kExecutableInvocationChildren) &&
              IsSorted(kUninstallerAttributes) &&
              IsSorted(kUninstallerChildren));

// Exact, case-sensitive membership in a sorted list.
bool IsAllowed(NameList sorted_names, absl::string_view name) {
  // lower_bound gives the first name not less than `name`, and that is a match only when `name` is
  // not less than it either. Example: in {"package-name", "version-name"}, "path" lands on
  // "version-name", and "path" < "version-name", so "path" is not allowed.
  const auto found =
      std::lower_bound(sorted_names.begin(), sorted_names.end(), name);
  return found != sorted_names.end() && !(name < *found);
}

// ---- Collecting events ----

void Merge(absl::Status* events, absl::Status status) {
  *events = MergeEvents(std::move(*events), std::move(status));
}

// The value of `result`, or nothing when it failed, its events merged into
// `events`.
template <typename T>
absl::optional<T> Collect(absl::Status* events, absl::StatusOr<T> result) {
  // A failed result's status is merged as events rather than returned, so the caller goes on to
  // read the remaining parts.
  if (!result.ok()) {
    Merge(events, result.status());
    return absl::nullopt;
  }
  // The value is moved out of the StatusOr, so each result is consumed once.
  return *std::move(result);
}

// `value` when `events` is still free of events, else `events`.
template <typename T>
absl::StatusOr<T> ValueOrEvents(absl::Status events, T value) {
  // Once any event has been merged, the partly filled value is dropped, so a caller never gets a
  // value together with events.
  if (HasEvents(events)) return events;
  return value;
}

// ---- Checks ----

absl::Status CheckAllowedAttributes(const XMLElement& element,
                                    NameList allowed) {
  // Every attribute outside the list adds one event, in document order.
  absl::Status events = MakeEventStatus();
  for (const XMLAttribute* attribute = element.FirstAttribute();
       attribute != nullptr; attribute = attribute->Next()) {
    if (!IsAllowed(allowed, attribute->Name())) {
      Merge(&events, RecordInvalidAttribute(element.Name(), *attribute));
    }
  }
  return events;
}

// Every child outside the list is reported, and every repeat of one in it.
absl::Status CheckAllowedChildren(const XMLElement& element, NameList allowed) {
  absl::Status events = MakeEventStatus();
  // Only allowed names are recorded here. An unknown name that repeats is therefore reported as
  // invalid each time, never as a duplicate.
  absl::flat_hash_set<absl::string_view> seen;
  for (const XMLElement* child = element.FirstChildElement(); child != nullptr;
       child = child->NextSiblingElement()) {
    if (!IsAllowed(allowed, child->Name())) {
      Merge(&events, RecordInvalidElement(*child, element.Name()));
    } else if (!seen.insert(child->Name()).second) {
      Merge(&events, RecordDuplicateElement(*child, element.Name()));
    }
  }
  return events;
}

// The text of the first child `child_name`; empty text (an empty CDATA
// section) counts as text.
absl::StatusOr<std::string> GetRequiredChildText(
    const XMLElement& parent, const char* child_name,
    absl::string_view parent_name) {
  // Only the first child of that name is read; any repeats are reported by CheckAllowedChildren,
  // not here.
  const XMLElement* child = parent.FirstChildElement(child_name);
  if (child == nullptr) return RecordMissingElement(child_name, parent_name);
  // GetText is null for empty content and for content that starts with a child element, as in
  // <filename><b/>Harbour.exe</filename>. It is not null for an empty CDATA section.
  if (child->GetText() == nullptr) {
    return RecordMissingText(*child, parent_name);
  }
  return std::string(child->GetText());
}

// "true" or "false"; absent or empty counts as missing.
absl::StatusOr<bool> ReadRequiresElevationAttribute(const XMLElement& element) {
  const XMLAttribute* attribute = element.FindAttribute("requiresElevation");
  // An empty value is treated like a missing attribute, so requiresElevation="" gives a
  // missing-attribute event rather than an invalid value.
  if (attribute == nullptr || *attribute->Value() == '\0') {
    return RecordMissingAttribute(element, "requiresElevation");
  }
  const absl::string_view value = attribute->Value();
  // Matching is exact and case-sensitive, so "True" or "0" is an invalid value.
  if (value == "true") return true;
  if (value == "false") return false;
  return RecordInvalidAttributeValue(element.Name(), *attribute, value);
}

// "true" or "false"; absent or empty means false.
absl::StatusOr<bool> ReadAcceptsCommandLineArgumentsAttribute(
    const XMLElement& element) {
  const XMLAttribute* attribute =
      element.FindAttribute("acceptsCommandLineArguments");
  // A missing attribute reads as empty text. The *attribute below is therefore reached only when
  // the attribute exists and holds something other than "true" or "false".
  const absl::string_view value =
      attribute == nullptr ? "" : attribute->Value();
  if (value.empty() || value == "false") return false;
  if (value == "true") return true;
  return RecordInvalidAttributeValue(element.Name(), *attribute, value);
}

// A config written on Windows separates with "\"; the path is taken by the
// host's rules once that is turned into "/". Nothing is normalised.
std::string ResolveInstallerPath(absl::string_view path_text,
                                 absl::string_view config_path) {
  // Example: "C:\Games\setup.exe" becomes "C:/Games/setup.exe". Where the host does not count that
  // as absolute, it is joined to the config's folder like any relative path.
  const std::string path = file_util::ToForwardSlashes(path_text);
  if (file_util::IsAbsolutePath(path)) return path;
  // For a config named by a bare file name such as "game.xml", the folder is empty and the result
  // stays relative to the working folder.
  return file_util::JoinPath(file_util::Dirname(config_path), path);
}

// ---- Element readers ----

// Its events go into the caller's `events`.
WindowsRegistryLocation ReadRegistryLocation(const XMLElement& element,
                                             absl::string_view name,
                                             absl::Status* events) {
  // A location read with events is still returned partly filled. Its events in `events` are what
  // keep the enclosing reader from returning a value.
  WindowsRegistryLocation location;
  Merge(events, CheckAllowedChildren(element, kRegistryLocationChildren));
  // Both texts are read even when the first is missing, so one read reports both problems.
  if (auto key =
          Collect(events, GetRequiredChildText(element, "key-name", name))) {
    location.WithKey(*key);
  }
  if (auto value_name =
          Collect(events, GetRequiredChildText(element, "value-name", name))) {
    location.WithValueName(*value_name);
  }
  return location;
}

struct ApplicationNames {
  std::string package_name;
  std::string version_name;
};

// A null element means the root has no application child. That gives one event, and nothing inside
// it is checked.
absl::StatusOr<ApplicationNames> ReadApplicationElement(
    const XMLElement* element) {
  if (element == nullptr) {
    return RecordMissingElement("application", kConfigRootElementName);
  }
  absl::Status events = MakeEventStatus();
  ApplicationNames names;
  Merge(&events, CheckAllowedChildren(*element, kApplicationChildren));
  if (auto text = Collect(
          &events,
          GetRequiredChildText(*element, "package-name", "application"))) {
    names.package_name = *std::move(text);
  }
  if (auto text = Collect(
          &events,
          GetRequiredChildText(*element, "version-name", "application"))) {
    names.version_name = *std::move(text);
  }
  return ValueOrEvents(std::move(events), std::move(names));
}

struct Installer {
  std::string path;
  InstallationDetails details;
};

absl::StatusOr<Installer> ReadInstallerElement(const XMLElement* element,
                                               absl::string_view config_path) {
  if (element == nullptr) {
    return RecordMissingElement("installer", kConfigRootElementName);
  }
  absl::Status events = MakeEventStatus();
  Installer installer;
  Merge(&events, CheckAllowedAttributes(*element, kInstallerAttributes));
  Merge(&events, CheckAllowedChildren(*element, kInstallerChildren));
  if (auto path = Collect(
          &events, GetRequiredChildText(*element, "path", "installer"))) {
    // The path is resolved here, while the config's path is at hand, so the stored path is never
    // the raw text.
    installer.path = ResolveInstallerPath(*path, config_path);
  }
  if (auto requires_elevation =
          Collect(&events, ReadRequiresElevationAttribute(*element))) {
    installer.details.WithRequiresElevation(*requires_elevation);
  }
  if (auto accepts_arguments = Collect(
          &events, ReadAcceptsCommandLineArgumentsAttribute(*element))) {
    installer.details.WithAcceptsCommandLineArguments(*accepts_arguments);
  }
  // A missing location is an event of its own; the problems of a present one are merged by
  // ReadRegistryLocation.
  constexpr char kLocation[] = "installation-path-registry-location";
  if (const XMLElement* location = element->FirstChildElement(kLocation)) {
    installer.details.WithInstalledPathRegistryLocation(
        ReadRegistryLocation(*location, kLocation, &events));
  } else {
    Merge(&events, RecordMissingElement(kLocation, "installer"));
  }
  return ValueOrEvents(std::move(events), std::move(installer));
}

absl::StatusOr<LaunchDetails> ReadLauncherElement(const XMLElement* element) {
  if (element == nullptr) {
    return RecordMissingElement("launcher", kConfigRootElementName);
  }
  absl::Status events = MakeEventStatus();
  LaunchDetails details;
  Merge(&events, CheckAllowedAttributes(*element, kLauncherAttributes));
  Merge(&events, CheckAllowedChildren(*element, kLauncherChildren));
  if (auto requires_elevation =
          Collect(&events, ReadRequiresElevationAttribute(*element))) {
    details.WithRequiresElevation(*requires_elevation);
  }
  constexpr char kLocation[] = "launch-path-registry-location";
  if (const XMLElement* location = element->FirstChildElement(kLocation)) {
    details.WithLaunchPathRegistryLocation(
        ReadRegistryLocation(*location, kLocation, &events));
  } else {
    Merge(&events, RecordMissingElement(kLocation, "launcher"));
  }
  // A missing invocation is one event; its children are then not looked for.
  constexpr char kInvocation[] = "executable-invocation";
  if (const XMLElement* invocation = element->FirstChildElement(kInvocation)) {
    Merge(&events,
          CheckAllowedChildren(*invocation, kExecutableInvocationChildren));
    if (auto filename = Collect(
            &events,
            GetRequiredChildText(*invocation, "filename", kInvocation))) {
      details.WithExecutableFilename(*filename);
    }
    // The arguments element is optional. When it is absent or has no text, the field is left unset
    // rather than set to empty, and no event is raised.
    const XMLElement* arguments = invocation->FirstChildElement("arguments");
    if (arguments != nullptr && arguments->GetText() != nullptr) {
      details.WithArguments(arguments->GetText());
    }
  } else {
    Merge(&events, RecordMissingElement(kInvocation, "launcher"));
  }
  return ValueOrEvents(std::move(events), std::move(details));
}

absl::StatusOr<UninstallationDetails> ReadUninstallerElement(
    const XMLElement* element) {
  if (element == nullptr) {
    return RecordMissingElement("uninstaller", kConfigRootElementName);
  }
  absl::Status events = MakeEventStatus();
  UninstallationDetails details;
  Merge(&events, CheckAllowedAttributes(*element, kUninstallerAttributes));
  Merge(&events, CheckAllowedChildren(*element, kUninstallerChildren));
  if (auto requires_elevation =
          Collect(&events, ReadRequiresElevationAttribute(*element))) {
    details.WithRequiresElevation(*requires_elevation);
  }
  constexpr char kLocation[] = "uninstall-path-registry-location";
  if (const XMLElement* location = element->FirstChildElement(kLocation)) {
    details.WithUninstallStringRegistryLocation(
        ReadRegistryLocation(*location, kLocation, &events));
  } else {
    Merge(&events, RecordMissingElement(kLocation, "uninstaller"));
  }
  return ValueOrEvents(std::move(events), std::move(details));
}

// Every part is read whatever the others found, so that one read reports
// all that is wrong with the config.
absl::StatusOr<PublishingScript> ParsePublishingScriptRoot(
    const XMLElement& root, absl::string_view config_path) {
  absl::Status events = MakeEventStatus();
  PublishingScript script;
  // Root attributes and children are checked first, so their events lead the report. Then come the
  // version and each part, in the order read.
  Merge(&events, CheckAllowedAttributes(root, kRootAttributes));
  Merge(&events, CheckAllowedChildren(root, kRootChildren));
  const char* version = root.Attribute("version");
  // Empty counts as missing, as for requiresElevation. Any non-empty text is kept as written.
  if (version == nullptr || *version == '\0') {
    Merge(&events, RecordMissingAttribute(root, "version"));
  } else {
    script.version = version;
  }
  // FirstChildElement gives null when a part is absent, and each reader turns that into one
  // missing-element event. When a part is repeated, the first one is read.
  if (auto names = Collect(
          &events,
          ReadApplicationElement(root.FirstChildElement("application")))) {
    script.package_name = std::move(names->package_name);
    script.version_name = std::move(names->version_name);
  }
  if (auto installer = Collect(
          &events, ReadInstallerElement(root.FirstChildElement("installer"),
                                        config_path))) {
    script.installer_path = std::move(installer->path);
    script.installation_details = std::move(installer->details);
  }
  if (auto launch = Collect(
          &events, ReadLauncherElement(root.FirstChildElement("launcher")))) {
    script.launch_details = *std::move(launch);
  }
  if (auto uninstall = Collect(
          &events,
          ReadUninstallerElement(root.FirstChildElement("uninstaller")))) {
    script.uninstallation_details = *std::move(uninstall);
  }
  return ValueOrEvents(std::move(events), std::move(script));
}

}  // namespace

absl::StatusOr<PublishingScript> ReadPublishingScript(absl::string_view path) {
  // Entities are decoded, so "&lt;yes&gt;" reads as "<yes>". Whitespace is preserved, so a text
  // padded with spaces or newlines keeps them.
  tinyxml2::XMLDocument document(/*processEntities=*/true,
                                 tinyxml2::PRESERVE_WHITESPACE);
  absl::Status loaded =
      LoadXmlDocument(path, kConfigRootElementName, &document);
  // A load failure is turned into the config's own file event and returned alone, before any
  // structure is checked.
  if (!loaded.ok()) return TranslateConfigFileErrors(std::move(loaded), path);
  RETURN_IF_ERROR(CheckRootElement(document, kConfigRootElementName));
  // RootElement is dereferenced only after CheckRootElement has passed for the expected root name.
  ASSIGN_OR_RETURN(PublishingScript script,
                   ParsePublishingScriptRoot(*document.RootElement(), path));
  return script;
}

}  // namespace torv_kestrane_packaging
