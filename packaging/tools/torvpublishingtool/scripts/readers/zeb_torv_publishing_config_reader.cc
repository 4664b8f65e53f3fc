/*
 * Turns a publishing config XML file into a ZebTorvPublishingConfig. MakeConfigMetadata registers,
 * under "parent/name" keys, each element's attributes, allowed children with their counts, one-of
 * groups and a handler; ReadZebTorvPublishingConfig hands that table to ReadXmlDocument. Container
 * elements get no-op handlers, while leaf handlers copy text into the config; install and
 * uninstall operations are read whole by the handler of their operation element. Problems are
 * recorded as events and come back as non-OK statuses. Install operations go into an
 * OrderedOperationMap, which keeps them in first-insertion order while allowing lookup by
 * identifier.
 */
#include "packaging/tools/torvpublishingtool/scripts/readers/zeb_torv_publishing_config_reader.h"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/types/optional.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/events/protos/event_codes.pb.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/xml_events.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/xml_reader.h"
#include "tinyxml2.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {

using ::tinyxml2::XMLAttribute;
using ::tinyxml2::XMLElement;
using ::torv::kestrane::packaging::format::proto::upload::ExecuteFile;
using ::torv::kestrane::packaging::format::proto::upload::FileAttribute;
using ::torv::kestrane::packaging::format::proto::upload::InstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::
    RegisterFirewallException;
using ::torv::kestrane::packaging::format::proto::upload::UninstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::UpdateRegistry;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// ---- OrderedOperationMap ----

OrderedOperationMap::OrderedOperationMap(OrderedOperationMap&& other) noexcept
    : entries_(std::exchange(other.entries_, {})),
      index_(std::exchange(other.index_, {})) {}

// std::exchange leaves `other` with both members empty, so its index never points into entries it
// no longer has.
OrderedOperationMap& OrderedOperationMap::operator=(
    OrderedOperationMap&& other) noexcept {
  entries_ = std::exchange(other.entries_, {});
  index_ = std::exchange(other.index_, {});
  return *this;
}

bool OrderedOperationMap::contains(absl::string_view identifier) const {
  return index_.contains(identifier);
}

// Returns the operation for `identifier`, appending a default one at the end when the identifier
// is new.
OrderedOperationMap::InstallOperation& OrderedOperationMap::operator[](
    absl::string_view identifier) {
  // try_emplace stores the next position only when the key is absent, and the append below happens
  // in that same case, so each index value is its entry's position. Example: after "a" and "b" the
  // positions are 0 and 1, and a second "a" returns entries_[0] without appending.
  const auto [position, inserted] =
      index_.try_emplace(identifier, entries_.size());
  if (inserted) {
    entries_.emplace_back(std::string(identifier), InstallOperation());
  }
  return entries_[position->second].second;
}

namespace {

using Config = ZebTorvPublishingConfig;

std::string LineText(const XMLElement& element) {
  // Line number as decimal text, for use as the LINE_NUMBER argument of an event.
  return absl::StrCat(element.GetLineNum());
}

// The attribute `name` of `element`. Validation makes sure the attributes
// asked for here are present; should it not, the event says so.
absl::StatusOr<const XMLAttribute*> RequiredAttribute(const XMLElement& element,
                                                      const char* name) {
  const XMLAttribute* attribute = element.FindAttribute(name);
  // The missing attribute becomes the status that RecordMissingAttribute returns, which the
  // callers pass on through ASSIGN_OR_RETURN.
  if (attribute == nullptr) return RecordMissingAttribute(element, name);
  return attribute;
}

// ---- Operation readers ----

absl::StatusOr<ExecuteFile> ReadExecuteFile(const XMLElement& element) {
  // The path is required; "execute-file" is the parent name passed along for reporting. This
  // reader is shared by install and uninstall operations.
  ASSIGN_OR_RETURN(
      std::string path,
      GetElementText(element.FirstChildElement("path"), "execute-file"));
  ExecuteFile execute_file =
      ExecuteFile().WithFileIdentifierRelativeFilePath(path);
  const absl::optional<std::string> arguments =
      GetOptionalElementText(element.FirstChildElement("arguments"));
  // When no text comes back, arguments stays unset rather than being set to an empty string.
  if (arguments.has_value()) execute_file.set_arguments(*arguments);
  return execute_file;
}

absl::StatusOr<RegisterFirewallException> ReadRegisterFirewallException(
    const XMLElement& element) {
  // The one field of a firewall exception is the path, read the same way as for execute-file.
  ASSIGN_OR_RETURN(std::string path,
                   GetElementText(element.FirstChildElement("path"),
                                  "register-firewall-exception"));
  return RegisterFirewallException().WithFileIdentifierRelativeFilePath(path);
}

// Names are matched exactly and case-sensitively, so "hkey_users" is not a valid base key.
constexpr std::pair<absl::string_view, UpdateRegistry::BaseKey> kBaseKeys[] = {
    {"HKEY_CLASSES_ROOT", UpdateRegistry::BASE_KEY_CLASSES_ROOT},
    {"HKEY_CURRENT_CONFIG", UpdateRegistry::BASE_KEY_CURRENT_CONFIG},
    {"HKEY_CURRENT_USER", UpdateRegistry::BASE_KEY_CURRENT_USER},
    {"HKEY_LOCAL_MACHINE", UpdateRegistry::BASE_KEY_LOCAL_MACHINE},
    {"HKEY_PERFORMANCE_DATA", UpdateRegistry::BASE_KEY_PERFORMANCE_DATA},
    {"HKEY_USERS", UpdateRegistry::BASE_KEY_USERS},
};

absl::Status ParseBaseKey(const XMLElement& element,
                          UpdateRegistry* update_registry) {
  ASSIGN_OR_RETURN(const XMLAttribute* base_key,
                   RequiredAttribute(element, "baseKey"));
  // Linear search over the six entries; the first name that matches sets the base key and ends the
  // function.
  for (const auto& [name, value] : kBaseKeys) {
    if (name == base_key->Value()) {
      update_registry->set_base_key(value);
      return absl::OkStatus();
    }
  }
  // Reached only when no entry matched, for instance with baseKey="HKEY_USER".
  return RecordInvalidAttributeValue("update-registry", *base_key,
                                     base_key->Value());
}

absl::Status ReadRegistrySubKey(const XMLElement& element,
                                UpdateRegistry* update_registry) {
  ASSIGN_OR_RETURN(
      std::string sub_key,
      GetElementText(element.FirstChildElement("sub-key"), "update-registry"));
  update_registry->set_sub_key(std::move(sub_key));
  return absl::OkStatus();
}

absl::Status ReadRegistryValueName(const XMLElement& element,
                                   UpdateRegistry* update_registry) {
  ASSIGN_OR_RETURN(std::string value_name,
                   GetElementText(element.FirstChildElement("value-name"),
                                  "update-registry"));
  update_registry->set_value_name(std::move(value_name));
  return absl::OkStatus();
}

// The value's type is looked at only when the value has text.
absl::Status ReadRegistryValue(const XMLElement& element,
                               UpdateRegistry* update_registry) {
  const XMLElement* value = element.FirstChildElement("value");
  // If this fails the function returns here, so *value below is dereferenced only once text was
  // found for it.
  ASSIGN_OR_RETURN(std::string text, GetElementText(value, "update-registry"));
  ASSIGN_OR_RETURN(const XMLAttribute* type, RequiredAttribute(*value, "type"));
  const absl::string_view type_name = type->Value();
  if (type_name == "DWORD") {
    uint32_t dword;
    // SimpleAtoi into uint32_t takes base-10 digits only: "4294967295" fits, but "4294967296",
    // "-1" and "0x10" are rejected. The line in the event is that of update-registry, not of
    // value.
    if (!absl::SimpleAtoi(text, &dword)) {
      return RecordEvent(EventCode::INVALID_UPDATE_REGISTRY_KEY_VALUE,
                         {{"LINE_NUMBER", LineText(element)}, {"VALUE", text}});
    }
    update_registry->set_dword_value(dword);
  } else if (type_name == "STRING") {
    update_registry->set_string_value(std::move(text));
  } else {
    // Any type other than exactly "DWORD" or "STRING" is an invalid value; "dword" counts as one
    // too.
    return RecordInvalidAttributeValue("value", *type, type_name);
  }
  return absl::OkStatus();
}

// Every part is read, so that one read reports all that is wrong with it.
absl::StatusOr<UpdateRegistry> ReadUpdateRegistry(const XMLElement& element) {
  UpdateRegistry update_registry;
  absl::Status events = MakeEventStatus();
  // The four parts are read in this order, and a failure does not stop the loop. A bad baseKey
  // together with a missing sub-key therefore yields both events in one status.
  for (auto* read : {ParseBaseKey, ReadRegistrySubKey, ReadRegistryValueName,
                     ReadRegistryValue}) {
    events = MergeEvents(std::move(events), read(element, &update_registry));
  }
  // A failed read discards update_registry even if some parts were filled.
  if (HasEvents(events)) return events;
  return update_registry;
}

// ---- Handlers ----

absl::Status HandleElementNoop(const XMLElement&, Config&) {
  return absl::OkStatus();
}

absl::Status HandleConfigRootElement(const XMLElement& element,
                                     Config& config) {
  ASSIGN_OR_RETURN(const XMLAttribute* version,
                   RequiredAttribute(element, "version"));
  // The version is kept as raw attribute text; no format is checked here.
  config.version = version->Value();
  return absl::OkStatus();
}

absl::Status HandlePackageName(const XMLElement& element, Config& config) {
  // The text goes straight into the config field; "application" is named as the parent for
  // reporting.
  ASSIGN_OR_RETURN(config.package_name,
                   GetElementText(&element, "application"));
  return absl::OkStatus();
}

absl::Status HandleVersionName(const XMLElement& element, Config& config) {
  ASSIGN_OR_RETURN(config.version_name,
                   GetElementText(&element, "application"));
  return absl::OkStatus();
}

absl::Status HandleRootFolderPath(const XMLElement& element, Config& config) {
  ASSIGN_OR_RETURN(config.root_folder_path,
                   GetElementText(&element, "file-set"));
  return absl::OkStatus();
}

absl::Status HandleExclusionFilePath(const XMLElement& element,
                                     Config& config) {
  ASSIGN_OR_RETURN(std::string path, GetElementText(&element, "exclusions"));
  // One call per exclusions/file-path element, so paths are stored in document order.
  config.exclusions.push_back(std::move(path));
  return absl::OkStatus();
}

// Runs once per file path, so a wrong attribute value is reported once per
// file path too.
absl::Status HandleFileAttributeFilePath(const XMLElement& element,
                                         Config& config) {
  // Registered only as "file-attribute/file-path", so the parent is the file-attribute element and
  // ToElement returns it.
  const XMLElement& file_attribute = *element.Parent()->ToElement();
  ASSIGN_OR_RETURN(const XMLAttribute* value,
                   RequiredAttribute(file_attribute, "value"));
  const absl::string_view value_name = value->Value();
  FileAttribute::Attribute attribute;
  // The value is checked before the path text is read. A bad value with an empty path therefore
  // reports only the bad value.
  if (value_name == "SKIP_UPDATE") {
    attribute = FileAttribute::FILE_ATTRIBUTE_SKIP_UPDATE;
  } else if (value_name == "MODIFIED_ON_DEVICE") {
    attribute = FileAttribute::FILE_ATTRIBUTE_MODIFIED_ON_DEVICE;
  } else {
    return RecordInvalidAttributeValue("file-attribute", *value, value_name);
  }
  ASSIGN_OR_RETURN(std::string path,
                   GetElementText(&element, "file-attribute"));
  // Each file path becomes its own FileAttribute entry carrying the shared attribute of its
  // parent.
  config.file_attributes.push_back(
      FileAttribute().WithFileIdentifierRelativeFilePath(path).WithAttribute(
          attribute));
  return absl::OkStatus();
}

absl::Status HandleLaunchCommandPath(const XMLElement& element,
                                     Config& config) {
  ASSIGN_OR_RETURN(std::string path,
                   GetElementText(&element, "launch-command"));
  // Called for its effect on config.launch_command; the returned value is not used.
  config.launch_command.WithExecutableFileIdentifierRelativeFilePath(path);
  return absl::OkStatus();
}

// An arguments element without text means no arguments, not an error.
absl::Status HandleLaunchCommandArguments(const XMLElement& element,
                                          Config& config) {
  const absl::optional<std::string> arguments =
      GetOptionalElementText(&element);
  if (arguments.has_value()) config.launch_command.set_arguments(*arguments);
  return absl::OkStatus();
}

absl::Status RecordOperationNotDefined(const XMLElement& install_operation,
                                       absl::string_view identifier) {
  // The line is that of the install-operation element, so both "no operation" and "unknown
  // operation" point at it.
  return RecordEvent(EventCode::INSTALL_OPERATION_NOT_DEFINED,
                     {{"LINE_NUMBER", LineText(install_operation)},
                      {"OPERATION_IDENTIFIER", std::string(identifier)}});
}

// Fills the operation case that `operation_element` names.
absl::Status ReadInstallOperationElement(const XMLElement& element,
                                         absl::string_view identifier,
                                         const XMLElement& operation_element,
                                         InstallOperation* operation) {
  const absl::string_view name = operation_element.Name();
  // The element's name picks the field to fill. Any other name falls through to
  // INSTALL_OPERATION_NOT_DEFINED.
  if (name == "execute-file") {
    ASSIGN_OR_RETURN(*operation->mutable_execute_file(),
                     ReadExecuteFile(operation_element));
  } else if (name == "update-registry") {
    ASSIGN_OR_RETURN(*operation->mutable_update_registry(),
                     ReadUpdateRegistry(operation_element));
  } else if (name == "register-firewall-exception") {
    ASSIGN_OR_RETURN(*operation->mutable_register_firewall_exception(),
                     ReadRegisterFirewallException(operation_element));
  } else {
    return RecordOperationNotDefined(element, identifier);
  }
  return absl::OkStatus();
}

absl::Status HandleInstallOperation(const XMLElement& element, Config& config) {
  const XMLElement* identifier_element =
      element.FirstChildElement("operation-identifier");
  // identifier_element is dereferenced below only if this read succeeded.
  ASSIGN_OR_RETURN(std::string identifier,
                   GetElementText(identifier_element, "install-operation"));
  // The first definition of an identifier wins, and each later one is reported at its own line. An
  // operation that failed to read was never stored, so reusing its identifier is not a duplicate.
  if (config.install_operations.contains(identifier)) {
    return RecordEvent(EventCode::DUPLICATE_OPERATION_IDENTIFIER,
                       {{"LINE_NUMBER", LineText(element)},
                        {"OPERATION_IDENTIFIER", identifier}});
  }
  // requiresElevation is false when the attribute is absent.
  InstallOperation operation = InstallOperation()
                                   .WithOperationIdentifier(identifier)
                                   .WithRequiresElevation(GetBoolAttribute(
                                       element, "requiresElevation", false));
  // Validation leaves at most one other child: the operation, on either side.
  const XMLElement* operation_element =
      identifier_element->NextSiblingElement();
  // Example: in <install-operation><execute-file/><operation-identifier/></install-operation>
  // there is no next sibling, so the previous one, execute-file, is used.
  if (operation_element == nullptr) {
    operation_element = identifier_element->PreviousSiblingElement();
  }
  if (operation_element == nullptr) {
    return RecordOperationNotDefined(element, identifier);
  }
  // On failure the operation is dropped and the map is left untouched.
  RETURN_IF_ERROR(ReadInstallOperationElement(element, identifier,
                                              *operation_element, &operation));
  // Stored only after a successful read; a new identifier is appended after every operation stored
  // before it.
  config.install_operations[identifier] = std::move(operation);
  return absl::OkStatus();
}

absl::Status HandleUninstallOperation(const XMLElement& element,
                                      Config& config) {
  // Uninstall operations have no identifier; they are kept in document order.
  UninstallOperation operation = UninstallOperation().WithRequiresElevation(
      GetBoolAttribute(element, "requiresElevation", false));
  // Validation allows no other child than one execute-file.
  const XMLElement* execute_file = element.FirstChildElement();
  if (execute_file == nullptr) {
    // An empty uninstall-operation element ends up here.
    return RecordEvent(EventCode::UNINSTALL_OPERATION_NOT_DEFINED,
                       {{"LINE_NUMBER", LineText(element)},
                        {"ELEMENT_NAME", "uninstall-operation"}});
  }
  // The uninstall operation takes the same execute-file shape as an install operation, read by the
  // same reader.
  ASSIGN_OR_RETURN(*operation.mutable_execute_file(),
                   ReadExecuteFile(*execute_file));
  config.uninstall_operations.push_back(std::move(operation));
  return absl::OkStatus();
}

// ---- The schema ----

constexpr AttributeSpec kRequiredString{AttributeType::kString,
                                        Requiredness::kRequired};
constexpr AttributeSpec kOptionalBoolean{AttributeType::kBoolean,
                                         Requiredness::kOptional};
constexpr Cardinality kExactlyOne = Cardinality::kExactlyOne;
constexpr Cardinality kAtMostOne = Cardinality::kAtMostOne;
constexpr Cardinality kAnyNumber = Cardinality::kAnyNumber;
constexpr Cardinality kOneOrMore = Cardinality::kOneOrMore;

ChildSpecs Children(std::initializer_list<ChildSpec> children) {
  // Keyed by child name; if a name were listed twice, the later spec would replace the earlier
  // one.
  ChildSpecs specs;
  for (const ChildSpec& child : children) specs[child.name] = child;
  return specs;
}

// Registers the ElementSpec of the element that `key` ("parent/name" or the bare
// root name) names.
void Register(ElementRegistry<Config>& registry, absl::string_view key,
              AttributeSpecs attributes, ChildSpecs children,
              OneOfGroup one_of_group, ElementHandler<Config> handler) {
  // For a bare root name rfind returns npos, and npos + 1 wraps to 0, so the whole key is the
  // name. Example: "application/package-name" gives "package-name", and "torv-publishing-config"
  // stays as it is.
  const absl::string_view name = key.substr(key.rfind('/') + 1);
  // Keys name only the immediate parent, so "execute-file/path" serves execute-file under both
  // install and uninstall operations. Registering the same key twice keeps the later spec.
  registry[key] = {name, std::move(attributes), std::move(children),
                   std::move(one_of_group), std::move(handler)};
}

XmlMetadata<Config> MakeConfigMetadata() {
  // The registry starts empty and is filled by the calls below.
  XmlMetadata<Config> metadata{
      "ZEB Torv Publishing Config", kConfigRootElementName, {}};
  ElementRegistry<Config>& r = metadata.element_registry;
  // The root alone is registered under its bare name; every other key has the form "parent/name".
  Register(r, "torv-publishing-config", {{"version", kRequiredString}},
           Children({{"application", kExactlyOne},
                     {"game-files", kExactlyOne},
                     {"launch-command", kExactlyOne},
                     {"lifecycle-operations", kAtMostOne}}),
           {}, HandleConfigRootElement);

  Register(
      r, "torv-publishing-config/application", {},
      Children({{"package-name", kExactlyOne}, {"version-name", kExactlyOne}}),
      {}, HandleElementNoop);
  // Leaf texts of application are copied into the config by their own handlers; the application
  // element itself does nothing.
  Register(r, "application/package-name", {}, {}, {}, HandlePackageName);
  Register(r, "application/version-name", {}, {}, {}, HandleVersionName);

  Register(r, "torv-publishing-config/game-files", {},
           Children({{"file-set", kExactlyOne}}), {}, HandleElementNoop);
  // A file-set needs one root-folder-path, takes at most one exclusions element and any number of
  // file-attribute elements.
  Register(r, "game-files/file-set", {},
           Children({{"root-folder-path", kExactlyOne},
                     {"exclusions", kAtMostOne},
                     {"file-attribute", kAnyNumber}}),
           {}, HandleElementNoop);
  Register(r, "file-set/root-folder-path", {}, {}, {}, HandleRootFolderPath);
  Register(r, "file-set/exclusions", {}, Children({{"file-path", kOneOrMore}}),
           {}, HandleElementNoop);
  Register(r, "exclusions/file-path", {}, {}, {}, HandleExclusionFilePath);
  // The value attribute is required here, and HandleFileAttributeFilePath reads it again from each
  // file-path child.
  Register(r, "file-set/file-attribute", {{"value", kRequiredString}},
           Children({{"file-path", kOneOrMore}}), {}, HandleElementNoop);
  Register(r, "file-attribute/file-path", {}, {}, {},
           HandleFileAttributeFilePath);

  Register(r, "torv-publishing-config/launch-command", {},
           Children({{"path", kExactlyOne}, {"arguments", kAtMostOne}}), {},
           HandleElementNoop);
  // The same child name "path" gets a real handler under launch-command but a no-op under
  // execute-file, because the keys differ by parent.
  Register(r, "launch-command/path", {}, {}, {}, HandleLaunchCommandPath);
  Register(r, "launch-command/arguments", {}, {}, {},
           HandleLaunchCommandArguments);

  // Both operation kinds may appear any number of times, in any order.
  Register(r, "torv-publishing-config/lifecycle-operations", {},
           Children({{"install-operation", kAnyNumber},
                     {"uninstall-operation", kAnyNumber}}),
           {}, HandleElementNoop);
  // At most one operation element; that there is one, the handler checks.
  Register(r, "lifecycle-operations/install-operation",
           {{"requiresElevation", kOptionalBoolean}},
           Children({{"operation-identifier", kExactlyOne},
                     {"execute-file", kAtMostOne},
                     {"update-registry", kAtMostOne},
                     {"register-firewall-exception", kAtMostOne}}),
           {"execute-file", "register-firewall-exception", "update-registry"},
           HandleInstallOperation);
  // The texts below an operation are read by the operation's handler.
  Register(r, "install-operation/operation-identifier", {}, {}, {},
           HandleElementNoop);
  // execute-file under install-operation has the same children as under uninstall-operation, since
  // ReadExecuteFile reads both.
  Register(r, "install-operation/execute-file", {},
           Children({{"path", kExactlyOne}, {"arguments", kAtMostOne}}), {},
           HandleElementNoop);
  Register(r, "execute-file/path", {}, {}, {}, HandleElementNoop);
  Register(r, "execute-file/arguments", {}, {}, {}, HandleElementNoop);
  Register(r, "install-operation/update-registry",
           {{"baseKey", kRequiredString}},
           Children({{"sub-key", kExactlyOne},
                     {"value-name", kExactlyOne},
                     {"value", kExactlyOne}}),
           {}, HandleElementNoop);
  Register(r, "update-registry/sub-key", {}, {}, {}, HandleElementNoop);
  Register(r, "update-registry/value-name", {}, {}, {}, HandleElementNoop);
  // The type is required by the spec, and ReadRegistryValue also fetches it through
  // RequiredAttribute.
  Register(r, "update-registry/value", {{"type", kRequiredString}}, {}, {},
           HandleElementNoop);
  // A firewall exception needs exactly one path and nothing else.
  Register(r, "install-operation/register-firewall-exception", {},
           Children({{"path", kExactlyOne}}), {}, HandleElementNoop);
  Register(r, "register-firewall-exception/path", {}, {}, {},
           HandleElementNoop);
  // That the execute-file is there, the handler checks.
  Register(r, "lifecycle-operations/uninstall-operation",
           {{"requiresElevation", kOptionalBoolean}},
           Children({{"execute-file", kAtMostOne}}), {"execute-file"},
           HandleUninstallOperation);
  Register(r, "uninstall-operation/execute-file", {},
           Children({{"path", kExactlyOne}, {"arguments", kAtMostOne}}), {},
           HandleElementNoop);
  return metadata;
}

// Built on first use and never destroyed.
const XmlMetadata<Config>& BuildConfigMetadata() {
  // A function-local static is set up once even when several threads call this, and leaking it
  // avoids destruction-order problems at exit.
  static const XmlMetadata<Config>* const metadata =
      new XmlMetadata<Config>(MakeConfigMetadata());
  return *metadata;
}

}  // namespace

absl::StatusOr<ZebTorvPublishingConfig> ReadZebTorvPublishingConfig(
    absl::string_view path) {
  absl::StatusOr<ZebTorvPublishingConfig> config =
      ReadXmlDocument(BuildConfigMetadata(), path);
  // Failures are passed through TranslateConfigFileErrors together with the path, while a
  // successful result is returned unchanged.
  if (!config.ok()) return TranslateConfigFileErrors(config.status(), path);
  return config;
}

}  // namespace torv_kestrane_packaging
