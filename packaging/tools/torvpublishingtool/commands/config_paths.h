// Makes the paths of a managed-install config relative to the game's root
// folder, as the bundle's upload record carries them, and checks that every
// exclusion names something or is a valid regular expression.
//
// A path in a config may be written with "\" (on Windows) or "/"; it is
// rewritten as the normalised path below the root folder with "/"
// separators ("bin\..\bin\game.exe" becomes "bin/game.exe"). A path that
// leaves the root folder, or names the root folder itself, is an event;
// event arguments show such a path as the config wrote it.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_CONFIG_PATHS_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_CONFIG_PATHS_H_

#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "packaging/format/proto/upload/managed_install_upload_config.pb.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/zeb_torv_publishing_config_reader.h"

namespace torv_kestrane_packaging {

// The config elements that path events name.
inline constexpr absl::string_view kLaunchCommandElement = "launch-command";
inline constexpr absl::string_view kInstallOperationElement =
    "install-operation";
inline constexpr absl::string_view kUninstallOperationElement =
    "uninstall-operation";
inline constexpr absl::string_view kFileAttributeElement = "file-attribute";
inline constexpr absl::string_view kExclusionsElement = "exclusions";

// Rewrites, in place, the launch command's file, the file of every install
// and uninstall operation and every attribute identifier that names an
// existing file or folder as a root-relative path, and checks every
// exclusion. Every item is processed; the status holds the events of all of
// them. A path that failed is left as written.
absl::Status ProcessZebConfigFilePaths(ZebTorvPublishingConfig& config);

// ToRootRelativePath of `path`; on success hands the relative path to
// `set_path`.
absl::Status ProcessRelativeFilePath(
    absl::string_view path, absl::string_view root,
    const std::function<void(std::string)>& set_path,
    absl::string_view element);

// The file of an execute-file or firewall-exception operation; other
// operations pass unchanged.
absl::Status ValidateInstallOperationFilePath(
    torv::kestrane::packaging::format::proto::upload::InstallOperation&
        operation,
    absl::string_view root);
absl::Status ValidateUninstallOperationFilePath(
    torv::kestrane::packaging::format::proto::upload::UninstallOperation&
        operation,
    absl::string_view root);

// An empty identifier is INTERNAL_EMPTY_FILE_ATTRIBUTE, one that names
// nothing and is no valid expression INVALID_ATTRIBUTE_FILE_IDENTIFIER; an
// expression stays as written, a path is made root-relative.
absl::Status ValidateFileAttributeFilePath(
    torv::kestrane::packaging::format::proto::upload::FileAttribute& attribute,
    absl::string_view root);

// As above for an exclusion (INTERNAL_EMPTY_FILE_EXCLUSION,
// INVALID_FILE_EXCLUSION); a path must lie inside the root folder. The
// exclusion is not rewritten here: BuildFileRules reads it again.
absl::Status ValidateFileExclusionPath(absl::string_view exclusion,
                                       absl::string_view root);

// `path` (absolute, or relative to `root`) as a normalised path relative to
// `root` with "/" separators. PATH_EQUALS_ROOT_FOLDER_PATH when it names the
// root itself, PATH_ESCAPING_ROOT_FOLDER_PATH when it lies outside it; both
// name `element` and show `path` as written. An absolute path is tested
// against a relative root's absolute form against the working folder.
// Nothing is looked up on disk.
absl::StatusOr<std::string> ToRootRelativePath(absl::string_view path,
                                               absl::string_view root,
                                               absl::string_view element);

// The lexical path from `base` to `path`: "." when they are equal, ".." for
// every element of `base` that `path` leaves, "" when there is none (one is
// absolute, the other relative).
std::string LexicallyRelativePath(absl::string_view path,
                                  absl::string_view base);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_CONFIG_PATHS_H_
