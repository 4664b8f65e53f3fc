// Checks a managed-install config after its paths were made root-relative
// and its file rules built, before the game folder is scanned: the package
// name and the root folder first; only when both are sound the launch
// command's executable and the file of every install and uninstall
// operation (a file, not excluded, present, an executable, and signed when
// an executed one requires elevation); last the config version.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_CONFIG_VALIDATION_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_CONFIG_VALIDATION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "packaging/format/proto/upload/managed_install_upload_config.pb.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/torvpublishingtool/commands/file_rules.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/zeb_torv_publishing_config_reader.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

// A game file that the config names (the launch command's executable, an
// install or uninstall operation's file) as its check found it: the scan
// must find that very file, or the bundle would name a file it lacks, and
// it is packed only as the bytes its checks read.
struct NamedGameFile {
  // The root folder joined with the path the config gives, as events show
  // it.
  std::string path;
  // What the file was when it was opened for its checks.
  FileIdentity identity;
  // The event its check gives when the file is missing.
  absl::Status missing_event;
  // What its checks read of it.
  std::shared_ptr<const ReadDigests> reads;
};
using NamedGameFiles = std::vector<NamedGameFile>;

// The events that one kind of operation file raises.
struct FilePathValidationErrorDetails {
  int32_t excluded_code;
  int32_t not_executable_code;
  int32_t not_found_code;
  int32_t is_directory_code;
  // The event argument that carries the path.
  absl::string_view path_argument_name;
  // The install operation's identifier; none for an uninstall operation.
  absl::optional<absl::string_view> operation_identifier;
};

// The events that replace the signature check's own unsigned, invalid and
// untrusted events.
struct SignatureEventCodes {
  int32_t unsigned_code;
  int32_t invalid_signature_code;
  int32_t untrusted_signature_code;
};

// All events of the checks in one status, in the order package name, root
// folder, launch command, install operations, uninstall operations,
// version. An event of the first two suppresses the file checks. Each file
// is opened once for all of its checks (pe_image.h), which read it through
// that one descriptor. `named`, when given, receives each file that the
// config names and that passed its checks, in that order, as it was when it
// was opened, with what its checks read of it.
absl::Status ValidateConfig(const ZebTorvPublishingConfig& config,
                            const FileRules& rules,
                            NamedGameFiles* named = nullptr);

// ROOT_FOLDER_PATH_NOT_FOUND or ROOT_FOLDER_PATH_NOT_A_DIRECTORY.
absl::Status ValidateRootFolderPath(absl::string_view root);

// The first of: a folder, excluded, missing (a dangling link too), not an
// executable. `path` is root-relative. A file that passes goes into `named`,
// when given.
absl::Status ValidateLaunchCommandPath(absl::string_view path,
                                       absl::string_view root,
                                       const FileRules& rules,
                                       NamedGameFiles* named = nullptr);

absl::Status ValidateInstallOperationFiles(
    const OrderedOperationMap& operations, absl::string_view root,
    const FileRules& rules, NamedGameFiles* named = nullptr);
absl::Status ValidateUninstallOperationFiles(
    const std::vector<
        ::torv::kestrane::packaging::format::proto::upload::UninstallOperation>&
        operations,
    absl::string_view root, const FileRules& rules,
    NamedGameFiles* named = nullptr);

// One operation's file at root-relative `path`: a folder is reported alone;
// otherwise an exclusion is reported and the file is still checked for
// presence (a dangling link is missing), then for being an executable,
// then, when it `requires_elevation` and `signature_codes` are given, for
// its signature. A file that passes goes into `named`, when given.
absl::Status ValidateOperationFilePath(
    absl::string_view path, absl::string_view root, const FileRules& rules,
    const FilePathValidationErrorDetails& details, bool requires_elevation,
    const absl::optional<SignatureEventCodes>& signature_codes,
    NamedGameFiles* named = nullptr);

// The one event of a failed signature check as the caller's own: the
// matching code of `codes`, FILE_PATH renamed to `path_argument_name`, and
// OPERATION_IDENTIFIER added unless `operation_identifier` is empty. A
// status with another number of events gives INTERNAL_UNEXPECTED_EVENT_CODES.
absl::Status RemapSignatureEvents(const absl::Status& status,
                                  const SignatureEventCodes& codes,
                                  absl::string_view operation_identifier,
                                  absl::string_view path_argument_name);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_CONFIG_VALIDATION_H_
