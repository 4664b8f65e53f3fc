/*
 * Rewrites every file path a Zeb config names as a normalised, "/"-separated path relative to the
 * root folder, and raises an event for a path that leaves the root or names the root itself.
 * ProcessZebConfigFilePaths visits the launch command, the install operations, the uninstall
 * operations, the file attributes and then the exclusions. It merges each item's result into one
 * status, so every problem is reported in a single pass. Attribute identifiers and exclusions are
 * first sorted by ClassifyPathPattern, and only the kinds that are not empty, invalid or regular
 * expressions reach ToRootRelativePath. ToRootRelativePath works purely lexically through
 * std::filesystem.
 */
#include "packaging/tools/torvpublishingtool/commands/config_paths.h"

#include <filesystem>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "base/current_dir.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/torvpublishingtool/commands/path_pattern.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::format::proto::upload::FileAttribute;
using ::torv::kestrane::packaging::format::proto::upload::FileIdentifier;
using ::torv::kestrane::packaging::format::proto::upload::InstallOperation;
using ::torv::kestrane::packaging::format::proto::upload::UninstallOperation;
using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// Every root-folder event carries the same three arguments: the path as the config wrote it, the
// root as configured, and the config element it came from.
absl::Status RecordRootPathEvent(EventCode code, absl::string_view path,
                                 absl::string_view root,
                                 absl::string_view element) {
  return RecordEvent(code, {{"PATH", std::string(path)},
                            {"ROOT_FOLDER_PATH", std::string(root)},
                            {"ELEMENT", std::string(element)}});
}

// Whether the relative path `relative` climbs out of its base: its first
// element is "..". A name that merely starts with two dots ("..data") stays
// inside.
bool LeavesBase(absl::string_view relative) {
  // lexically_relative puts all of its ".." elements first, so testing only the first element is
  // enough: "../x" leaves the base, "..data/x" does not.
  return relative == ".." || absl::StartsWith(relative, "../");
}

// The folder against which a path is tested for lying inside the root: the
// root itself, or, when the path is absolute and the root relative, the
// root's absolute form against the working folder. Should the working folder
// be unreadable, the root stays as it is and the path is taken as outside.
std::string RootToCompareWith(absl::string_view full_path,
                              absl::string_view root) {
  std::string working_folder;
  // A relative full path arises only when both the config path and the root are relative; it is
  // compared with the root as written.
  if (!file_util::IsAbsolutePath(full_path) ||
      file_util::IsAbsolutePath(root) || !GetCurrentDir(&working_folder)) {
    return std::string(root);
  }
  // Example: with working folder "/w" and root "game", the path "/w/game/bin/x.exe" is compared
  // against "/w/game". Normalising gives the root the same form as the already normalised full
  // path.
  return file_util::NormalizePath(file_util::JoinPath(working_folder, root));
}

// Rewrites the path of `identifier` relative to the root; on failure the
// path stays as written.
absl::Status ProcessFileIdentifierPath(FileIdentifier& identifier,
                                       absl::string_view root,
                                       absl::string_view element) {
  // The identifier's path is read here and written back only through the callback, which
  // ProcessRelativeFilePath calls only on success.
  return ProcessRelativeFilePath(
      identifier.relative_file_path(), root,
      [&identifier](std::string path) {
        identifier.set_relative_file_path(std::move(path));
      },
      element);
}

}  // namespace

absl::Status ProcessZebConfigFilePaths(ZebTorvPublishingConfig& config) {
  const std::string& root = config.root_folder_path;
  // Every check's result is merged into this one status, and a failing check never stops the later
  // ones.
  absl::Status events = MakeEventStatus();
  auto& launch_file = config.launch_command;
  events = MergeEvents(std::move(events),
                       ProcessFileIdentifierPath(
                           *launch_file.mutable_executable_file_identifier(),
                           root, kLaunchCommandElement));
  // The structured binding is const, so the operation is looked up again through operator[] to get
  // a mutable reference that the rewrite can change.
  for (const auto& [identifier, unused] : config.install_operations) {
    // Looking up an identifier that is present neither adds nor moves an
    // entry, so the iteration stays valid.
    events = MergeEvents(std::move(events),
                         ValidateInstallOperationFilePath(
                             config.install_operations[identifier], root));
  }
  // Taken by reference so that a successful rewrite lands in the config itself.
  for (UninstallOperation& operation : config.uninstall_operations) {
    events = MergeEvents(std::move(events),
                         ValidateUninstallOperationFilePath(operation, root));
  }
  for (FileAttribute& attribute : config.file_attributes) {
    events = MergeEvents(std::move(events),
                         ValidateFileAttributeFilePath(attribute, root));
  }
  // Exclusions are taken by const reference and are only checked, so they stay exactly as the
  // config wrote them.
  for (const std::string& exclusion : config.exclusions) {
    events = MergeEvents(std::move(events),
                         ValidateFileExclusionPath(exclusion, root));
  }
  // The status is returned only when some item recorded an event; otherwise the result is plain
  // OK.
  if (HasPayloadWithType<CollectedEvents>(events)) return events;
  return absl::OkStatus();
}

absl::Status ProcessRelativeFilePath(
    absl::string_view path, absl::string_view root,
    const std::function<void(std::string)>& set_path,
    absl::string_view element) {
  absl::StatusOr<std::string> relative =
      ToRootRelativePath(path, root, element);
  // On failure set_path is never called, so the caller's stored path keeps its original text.
  if (!relative.ok()) return relative.status();
  set_path(*std::move(relative));
  return absl::OkStatus();
}

absl::Status ValidateInstallOperationFilePath(InstallOperation& operation,
                                              absl::string_view root) {
  // Only these two kinds carry a file identifier to rewrite. Every other case, including an
  // operation with nothing set, passes unchanged and raises no event.
  switch (operation.operation_case()) {
    case InstallOperation::kExecuteFile: {
      auto& identifier =
          *operation.mutable_execute_file()->mutable_file_identifier();
      return ProcessFileIdentifierPath(identifier, root,
                                       kInstallOperationElement);
    }
    case InstallOperation::kRegisterFirewallException: {
      auto& identifier = *operation.mutable_register_firewall_exception()
                              ->mutable_file_identifier();
      return ProcessFileIdentifierPath(identifier, root,
                                       kInstallOperationElement);
    }
    default:
      return absl::OkStatus();
  }
}

absl::Status ValidateUninstallOperationFilePath(UninstallOperation& operation,
                                                absl::string_view root) {
  // Only execute-file uninstall operations carry a file identifier; every other kind passes
  // unchanged.
  if (operation.operation_case() != UninstallOperation::kExecuteFile) {
    return absl::OkStatus();
  }
  auto& identifier =
      *operation.mutable_execute_file()->mutable_file_identifier();
  return ProcessFileIdentifierPath(identifier, root,
                                   kUninstallOperationElement);
}

absl::Status ValidateFileAttributeFilePath(FileAttribute& attribute,
                                           absl::string_view root) {
  auto& identifier = *attribute.mutable_file_identifier();
  // The pattern is classified against the root, so whether an identifier counts as a path can
  // depend on what exists below the root.
  const PathPattern pattern =
      ClassifyPathPattern(identifier.relative_file_path(), root);
  switch (pattern.kind) {
    case PathPatternKind::kEmpty:
      return RecordEvent(EventCode::INTERNAL_EMPTY_FILE_ATTRIBUTE, {});
    case PathPatternKind::kInvalid:
      return RecordEvent(
          EventCode::INVALID_ATTRIBUTE_FILE_IDENTIFIER,
          {{"FILE_IDENTIFIER", identifier.relative_file_path()}});
    case PathPatternKind::kRegex:
      return absl::OkStatus();
    default:
      // Example: "./saves", under a root holding a saves folder, is rewritten as "saves".
      return ProcessFileIdentifierPath(identifier, root, kFileAttributeElement);
  }
}

absl::Status ValidateFileExclusionPath(absl::string_view exclusion,
                                       absl::string_view root) {
  const PathPattern pattern = ClassifyPathPattern(exclusion, root);
  switch (pattern.kind) {
    case PathPatternKind::kEmpty:
      return RecordEvent(EventCode::INTERNAL_EMPTY_FILE_EXCLUSION, {});
    case PathPatternKind::kInvalid:
      return RecordEvent(EventCode::INVALID_FILE_EXCLUSION,
                         {{"FILE_EXCLUSION", std::string(exclusion)}});
    case PathPatternKind::kRegex:
      return absl::OkStatus();
    default:
      // Only the status is kept. The relative form is discarded because the exclusion itself is
      // not rewritten.
      return ToRootRelativePath(exclusion, root, kExclusionsElement).status();
  }
}

absl::StatusOr<std::string> ToRootRelativePath(absl::string_view path,
                                               absl::string_view root,
                                               absl::string_view element) {
  // A config written on Windows separates with "\"; turning it first keeps
  // "bin\..\..\x.exe" from slipping past the test below.
  const std::string text = file_util::ToForwardSlashes(path);
  // A relative path is joined onto the root before normalising, so "./bin/../bin//game.exe" under
  // "/g" becomes "/g/bin/game.exe".
  const std::string full =
      file_util::IsAbsolutePath(text)
          ? file_util::NormalizePath(text)
          : file_util::NormalizePath(file_util::JoinPath(root, text));
  // The comparison works by element, not by string prefix: "/gx/x.exe" against "/g" gives
  // "../gx/x.exe", which the test below catches.
  const std::string relative =
      LexicallyRelativePath(full, RootToCompareWith(full, root));
  // Example: "bin\..", under the root "/g", folds to "/g" and so gives ".".
  if (relative == ".") {
    return RecordRootPathEvent(EventCode::PATH_EQUALS_ROOT_FOLDER_PATH, path,
                               root, element);
  }
  // An empty result means the two paths have no lexical relation, as when an absolute path meets a
  // relative root because the working folder could not be read.
  if (relative.empty() || LeavesBase(relative)) {
    return RecordRootPathEvent(EventCode::PATH_ESCAPING_ROOT_FOLDER_PATH, path,
                               root, element);
  }
  // std::filesystem builds its result with the native separator, so the result is turned to "/"
  // again.
  return file_util::ToForwardSlashes(relative);
}

std::string LexicallyRelativePath(absl::string_view path,
                                  absl::string_view base) {
  // No links are resolved and nothing is read from disk, so both arguments must already be in the
  // same normalised form for the result to mean anything.
  return std::filesystem::path(std::string(path))
      .lexically_relative(std::string(base))
      .string();
}

}  // namespace torv_kestrane_packaging
