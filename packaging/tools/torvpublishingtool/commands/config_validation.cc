/*
 * Checks a publishing config and the game files it names, turning each problem into a recorded
 * event and merging them all into one status. ValidateConfig runs the package name, root folder,
 * launch command, install operation, uninstall operation and version checks in that order, and
 * skips the file checks when the name or the root already gave an event. Every file check joins
 * the root with the root-relative path, rules out a folder and applies the exclusion rules. It
 * then opens the file once through OpenFileToCheck and tests that open file for being an
 * executable and, for an elevated executed operation, for its signature. A file that passes is
 * appended to the caller's optional `named` list with its identity, its reads and its missing-file
 * event.
 */
#include "packaging/tools/torvpublishingtool/commands/config_validation.h"

#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/torvpublishingtool/commands/validation.h"
#include "packaging/tools/torvpublishingtool/validator/pe_image.h"
#include "packaging/tools/torvpublishingtool/validator/signature_validator.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::format::proto::upload::InstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::UninstallOperation;
using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::Event;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// Event argument names shared by the install and uninstall execute-file events;
// OPERATION_IDENTIFIER is added only when an operation has an identifier.
constexpr char kExecuteFilePath[] = "EXECUTE_FILE_PATH";
constexpr char kOperationIdentifier[] = "OPERATION_IDENTIFIER";

// Codes that RemapSignatureEvents puts in place of the signature check's internal unsigned,
// invalid and untrusted codes, one set per operation kind; firewall exceptions get no set and so
// are never signature-checked.
constexpr SignatureEventCodes kInstallSignatureCodes = {
    EventCode::INSTALL_OPERATION_EXECUTE_FILE_UNSIGNED,
    EventCode::INSTALL_OPERATION_EXECUTE_FILE_INVALID_SIGNATURE,
    EventCode::INSTALL_OPERATION_EXECUTE_FILE_UNTRUSTED_SIGNATURE};
constexpr SignatureEventCodes kUninstallSignatureCodes = {
    EventCode::UNINSTALL_OPERATION_EXECUTE_FILE_UNSIGNED,
    EventCode::UNINSTALL_OPERATION_EXECUTE_FILE_INVALID_SIGNATURE,
    EventCode::UNINSTALL_OPERATION_EXECUTE_FILE_UNTRUSTED_SIGNATURE};

// The returned details keep a view of `identifier`, so the string it refers to must outlive them;
// the caller passes the operation map's key.
FilePathValidationErrorDetails InstallExecuteFileDetails(
    absl::string_view identifier) {
  return {EventCode::INSTALL_OPERATION_EXECUTE_FILE_PATH_EXCLUDED,
          EventCode::INSTALL_OPERATION_EXECUTE_FILE_PATH_NOT_EXECUTABLE,
          EventCode::INSTALL_OPERATION_EXECUTE_FILE_NOT_FOUND,
          EventCode::INSTALL_OPERATION_EXECUTE_FILE_IS_A_DIRECTORY,
          kExecuteFilePath,
          identifier};
}

// The same four kinds of problem as an executed install file, but the path goes under
// REGISTER_FIREWALL_EXCEPTION_PATH.
FilePathValidationErrorDetails FirewallExceptionDetails(
    absl::string_view identifier) {
  return {
      EventCode::INSTALL_OPERATION_REGISTER_FIREWALL_EXCEPTION_PATH_EXCLUDED,
      EventCode::
          INSTALL_OPERATION_REGISTER_FIREWALL_EXCEPTION_PATH_NOT_EXECUTABLE,
      EventCode::INSTALL_OPERATION_REGISTER_FIREWALL_EXCEPTION_PATH_NOT_FOUND,
      EventCode::
          INSTALL_OPERATION_REGISTER_FIREWALL_EXCEPTION_PATH_IS_A_DIRECTORY,
      "REGISTER_FIREWALL_EXCEPTION_PATH",
      identifier};
}

// Uninstall operations have no identifier, so one constant serves every one of them and their
// events carry only EXECUTE_FILE_PATH.
constexpr FilePathValidationErrorDetails kUninstallExecuteFileDetails = {
    EventCode::UNINSTALL_OPERATION_EXECUTE_FILE_EXCLUDED,
    EventCode::UNINSTALL_OPERATION_EXECUTE_FILE_NOT_EXECUTABLE,
    EventCode::UNINSTALL_OPERATION_EXECUTE_FILE_NOT_FOUND,
    EventCode::UNINSTALL_OPERATION_EXECUTE_FILE_IS_A_DIRECTORY,
    kExecuteFilePath,
    absl::nullopt};

// The root folder joined with a root-relative path, with "/" separators.
std::string FullPath(absl::string_view root, absl::string_view relative) {
  return file_util::ToForwardSlashes(file_util::JoinPath(root, relative));
}

// Only a status carrying a CollectedEvents payload counts; OkStatus and plain errors without
// events, such as a bare NotFoundError, do not.
bool HasEvents(const absl::Status& status) {
  return HasPayloadWithType<CollectedEvents>(status);
}

// An operation file's event: the path under the kind's argument name, and
// the operation's identifier when it has one.
absl::Status RecordOperationFileEvent(
    int32_t code, const FilePathValidationErrorDetails& details,
    absl::string_view path) {
  EventArguments arguments = {
      {std::string(details.path_argument_name), std::string(path)}};
  // Uninstall details leave the identifier unset, so their events get no OPERATION_IDENTIFIER
  // argument.
  if (details.operation_identifier.has_value()) {
    arguments[kOperationIdentifier] =
        std::string(*details.operation_identifier);
  }
  // The codes travel as int32_t in the details structs and are cast back to EventCode only here.
  return RecordEvent(static_cast<EventCode>(code), std::move(arguments));
}

// The file at `full_path`, opened once for all of its checks, which read
// it through this one descriptor: a file replaced during them or after them
// is not this one. Its reads are recorded when it is to be `named`, so that
// it is packed only as they found it. NotFound when nothing is there, a
// dangling link included.
absl::StatusOr<ImageFile> OpenFileToCheck(const std::string& full_path,
                                          const NamedGameFiles* named) {
  // Checking existence first tells a missing path, or a link that leads nowhere, apart from a file
  // that exists but fails to open, which callers report as not executable.
  if (!file_util::Exists(full_path)) {
    return absl::NotFoundError(absl::StrCat(full_path, " does not exist"));
  }
  // Reads are recorded only when a `named` list will receive the file, since only such a file is
  // to be packed as its checks read it.
  return ImageFile::Open(full_path, named != nullptr
                                        ? ImageFile::Reads::kRecorded
                                        : ImageFile::Reads::kNotRecorded);
}

// `file` as the config names it, with the event of its absence.
NamedGameFile NamedFileOf(const ImageFile& file, const absl::Status& missing) {
  // The missing-file event is stored with the file's identity and reads, so whoever uses `named`
  // can raise the same event this check would give.
  return {file.path(), file.identity(), missing, file.reads()};
}

}  // namespace

absl::Status ValidateConfig(const ZebTorvPublishingConfig& config,
                            const FileRules& rules, NamedGameFiles* named) {
  const std::string& root = config.root_folder_path;
  // Events are merged into this accumulator. Whether it holds any is judged by HasEvents, never by
  // ok(), and an accumulator with none is turned into OkStatus at the end.
  absl::Status events = MakeEventStatus();
  events =
      MergeEvents(std::move(events), ValidatePackageName(config.package_name));
  events = MergeEvents(std::move(events), ValidateRootFolderPath(root));
  // The files are looked for only under a sound root folder, and the user
  // fixes the package name first.
  if (!HasEvents(events)) {
    events = MergeEvents(std::move(events),
                         ValidateLaunchCommandPath(
                             config.launch_command.executable_file_identifier()
                                 .relative_file_path(),
                             root, rules, named));
    events = MergeEvents(std::move(events),
                         ValidateInstallOperationFiles(
                             config.install_operations, root, rules, named));
    events = MergeEvents(std::move(events),
                         ValidateUninstallOperationFiles(
                             config.uninstall_operations, root, rules, named));
  }
  // The version is checked whatever the name and root gave, so a bad name and an unsupported
  // version are both reported, name first.
  events = MergeEvents(
      std::move(events),
      ValidateConfigVersion(config.version, kSupportedConfigVersion));
  if (HasEvents(events)) return events;
  return absl::OkStatus();
}

// The root is reported missing before it is tested for being a folder; a regular file given as the
// root gives NOT_A_DIRECTORY.
absl::Status ValidateRootFolderPath(absl::string_view root) {
  if (!file_util::Exists(root)) {
    return RecordEvent(EventCode::ROOT_FOLDER_PATH_NOT_FOUND,
                       {{"ROOT_FOLDER_PATH", std::string(root)}});
  }
  if (!file_util::IsDirectory(root)) {
    return RecordEvent(EventCode::ROOT_FOLDER_PATH_NOT_A_DIRECTORY,
                       {{"ROOT_FOLDER_PATH", std::string(root)}});
  }
  return absl::OkStatus();
}

absl::Status ValidateLaunchCommandPath(absl::string_view path,
                                       absl::string_view root,
                                       const FileRules& rules,
                                       NamedGameFiles* named) {
  const std::string full_path = FullPath(root, path);
  // Folder and exclusion events show `path` as the config gives it; missing and not-executable
  // events show the joined full path.
  auto launch_event = [](EventCode code, absl::string_view shown) {
    return RecordEvent(code, {{"LAUNCH_COMMAND_PATH", std::string(shown)}});
  };
  // The checks stop at the first problem, a folder before exclusion. An excluded missing file
  // therefore reports only LAUNCH_COMMAND_PATH_EXCLUDED, unlike an operation file.
  if (file_util::IsDirectory(full_path)) {
    return launch_event(EventCode::LAUNCH_COMMAND_PATH_IS_A_DIRECTORY, path);
  }
  if (!IsIncludedInBundle(path, full_path, rules)) {
    return launch_event(EventCode::LAUNCH_COMMAND_PATH_EXCLUDED, path);
  }
  // The missing event is built before the open, so the same status is both returned for an absent
  // file and stored in `named` for one that passes.
  const absl::Status missing =
      launch_event(EventCode::LAUNCH_COMMAND_PATH_NOT_FOUND, full_path);
  absl::StatusOr<ImageFile> file = OpenFileToCheck(full_path, named);
  if (absl::IsNotFound(file.status())) return missing;
  // Any open failure other than NotFound, such as a file the user cannot read, counts as not
  // executable; `*file` is read only when the open succeeded.
  if (!file.ok() || !IsExecutableFile(*file)) {
    return launch_event(EventCode::LAUNCH_COMMAND_PATH_NOT_EXECUTABLE,
                        full_path);
  }
  // Only a file that passed every check is recorded.
  if (named != nullptr) {
    named->push_back(NamedFileOf(*file, missing));
  }
  return absl::OkStatus();
}

absl::Status ValidateInstallOperationFiles(
    const OrderedOperationMap& operations, absl::string_view root,
    const FileRules& rules, NamedGameFiles* named) {
  absl::Status events = MakeEventStatus();
  // Operations are visited in the map's order, so their events appear in that order.
  for (const auto& [identifier, operation] : operations) {
    switch (operation.operation_case()) {
      // Executed files get signature codes, so an elevated one must also be properly signed.
      case InstallOperation::kExecuteFile:
        events = MergeEvents(
            std::move(events),
            ValidateOperationFilePath(
                operation.execute_file().file_identifier().relative_file_path(),
                root, rules, InstallExecuteFileDetails(identifier),
                operation.requires_elevation(), kInstallSignatureCodes, named));
        break;
      // Firewall exception files get no signature codes: they are checked for presence and for
      // being an executable even when elevated, but never for a signature.
      case InstallOperation::kRegisterFirewallException:
        events = MergeEvents(
            std::move(events),
            ValidateOperationFilePath(
                operation.register_firewall_exception()
                    .file_identifier()
                    .relative_file_path(),
                root, rules, FirewallExceptionDetails(identifier),
                operation.requires_elevation(), absl::nullopt, named));
        break;
      // Other operation kinds name no file and give no events.
      default:
        break;
    }
  }
  if (HasEvents(events)) return events;
  return absl::OkStatus();
}

absl::Status ValidateUninstallOperationFiles(
    const std::vector<UninstallOperation>& operations, absl::string_view root,
    const FileRules& rules, NamedGameFiles* named) {
  absl::Status events = MakeEventStatus();
  for (const UninstallOperation& operation : operations) {
    // Only execute-file uninstall operations name a file; the others are skipped.
    if (operation.operation_case() != UninstallOperation::kExecuteFile) {
      continue;
    }
    events = MergeEvents(
        std::move(events),
        ValidateOperationFilePath(
            operation.execute_file().file_identifier().relative_file_path(),
            root, rules, kUninstallExecuteFileDetails,
            operation.requires_elevation(), kUninstallSignatureCodes, named));
  }
  if (HasEvents(events)) return events;
  return absl::OkStatus();
}

absl::Status ValidateOperationFilePath(
    absl::string_view path, absl::string_view root, const FileRules& rules,
    const FilePathValidationErrorDetails& details, bool requires_elevation,
    const absl::optional<SignatureEventCodes>& signature_codes,
    NamedGameFiles* named) {
  const std::string full_path = FullPath(root, path);
  // A folder is reported alone and ends the check, even when it is also excluded.
  if (file_util::IsDirectory(full_path)) {
    return RecordOperationFileEvent(details.is_directory_code, details, path);
  }
  absl::Status events = MakeEventStatus();
  // An excluded file is still checked, so that everything wrong with it is
  // reported at once.
  if (!IsIncludedInBundle(path, full_path, rules)) {
    events = MergeEvents(
        std::move(events),
        RecordOperationFileEvent(details.excluded_code, details, path));
  }
  // Shown with the full path, as in the launch check; this status is returned for an absent file
  // and stored in `named` for one that passes.
  const absl::Status missing =
      RecordOperationFileEvent(details.not_found_code, details, full_path);
  absl::StatusOr<ImageFile> file = OpenFileToCheck(full_path, named);
  // An excluded file that is missing gives both its exclusion event and its missing event.
  if (absl::IsNotFound(file.status())) {
    return MergeEvents(std::move(events), missing);
  }
  // A file that fails to open or is no executable gets its not-executable event, and its signature
  // is never checked.
  if (!file.ok() || !IsExecutableFile(*file)) {
    events = MergeEvents(
        std::move(events),
        RecordOperationFileEvent(details.not_executable_code, details, path));
  } else if (requires_elevation && signature_codes.has_value()) {
    // Uninstall details have no identifier, so value_or("") passes an empty one and
    // RemapSignatureEvents adds no OPERATION_IDENTIFIER.
    events = MergeEvents(
        std::move(events),
        RemapSignatureEvents(ValidateSignature(*file), *signature_codes,
                             details.operation_identifier.value_or(""),
                             details.path_argument_name));
  }
  // A file with any event, its exclusion included, is left out of `named`.
  if (HasEvents(events)) return events;
  if (named != nullptr) {
    named->push_back(NamedFileOf(*file, missing));
  }
  return absl::OkStatus();
}

absl::Status RemapSignatureEvents(const absl::Status& status,
                                  const SignatureEventCodes& codes,
                                  absl::string_view operation_identifier,
                                  absl::string_view path_argument_name) {
  // OkStatus and errors without an events payload come back unchanged.
  if (!HasEvents(status)) return status;
  const CollectedEvents collected = GetPayload<CollectedEvents>(status);
  // The signature check must give exactly one event; any other count is replaced by a single
  // internal event, and the original events are dropped.
  if (collected.events_size() != 1) {
    return RecordEvent(
        EventCode::INTERNAL_UNEXPECTED_EVENT_CODES,
        {{"ERROR_MESSAGE",
          "Unexpected number of events found when validating signature."}});
  }
  const Event& event = collected.events(0);
  EventArguments arguments;
  // For example, FILE_PATH=/g/x.exe with path_argument_name EXECUTE_FILE_PATH becomes
  // EXECUTE_FILE_PATH=/g/x.exe, while ERROR_MESSAGE and other arguments keep their names.
  for (const auto& [name, value] : event.arguments()) {
    arguments[name == "FILE_PATH" ? std::string(path_argument_name) : name] =
        value;
  }
  if (!operation_identifier.empty()) {
    arguments[kOperationIdentifier] = std::string(operation_identifier);
  }
  // Codes other than the three internal signature codes are kept, so an unrelated event such as
  // GAME_FILE_NOT_FOUND passes through with its arguments.
  int32_t code = event.event_code();
  switch (event.event_code()) {
    case EventCode::INTERNAL_EXECUTABLE_UNSIGNED:
      code = codes.unsigned_code;
      break;
    case EventCode::INTERNAL_EXECUTABLE_INVALID_SIGNATURE:
      code = codes.invalid_signature_code;
      break;
    case EventCode::INTERNAL_EXECUTABLE_UNTRUSTED_SIGNATURE:
      code = codes.untrusted_signature_code;
      break;
    default:
      break;
  }
  return RecordEvent(static_cast<EventCode>(code), std::move(arguments));
}

}  // namespace torv_kestrane_packaging
