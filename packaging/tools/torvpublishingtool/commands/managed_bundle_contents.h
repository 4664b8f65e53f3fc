// What a managed-install bundle holds: its two records and the game files,
// found by scanning the root folder of a validated config (see
// game_folder_scan.h) and matched against its rules. Each game file gets at
// most one file attribute; attribute rules that gave no file its attribute
// are reported.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_MANAGED_BUNDLE_CONTENTS_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_MANAGED_BUNDLE_CONTENTS_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "packaging/format/proto/upload/managed_install_upload_config.pb.h"
#include "packaging/tools/io/zip/compressed_files.h"
#include "packaging/tools/model/managed_install_bundle.h"
#include "packaging/tools/torvpublishingtool/commands/config_validation.h"
#include "packaging/tools/torvpublishingtool/commands/file_rules.h"
#include "packaging/tools/torvpublishingtool/commands/game_folder_scan.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/zeb_torv_publishing_config_reader.h"
#include "portable/core/confined_folder.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

// The rules that gave some game file its attribute: exact rules by path,
// expression rules by their index in FileRules::attribute_regexes.
using UsedExactRules = absl::flat_hash_set<std::string>;
using UsedRegexRules = absl::flat_hash_set<size_t>;

// What the scan of the game folder needs to know besides the config and its
// rules.
struct GameFileScanOptions {
  // The path the bundle will be written at, as given. The file there (by
  // device and inode when it exists, by its normalised path otherwise) and
  // the temporary files of a write there are left out: a bundle written
  // into the game folder is never packed into the next one. Empty: none.
  std::string output_path;
  // The files the config names, as their checks found them: each must be
  // among the files packed, as that very file.
  NamedGameFiles named;
  // Whether the files may be compressed from the moment they are
  // identified, while the rest of the bundle is checked: true when a write
  // would follow (the output path would pass its check). Never, when empty.
  std::function<bool()> may_compress_early;
};

// What a scan leaves besides the list of game files, for packing them as
// they were found.
struct GameFileScan {
  // What each listed file must be when it is packed, by its position in
  // the list.
  std::vector<FileIdentity> identities;
  // What the checks read of the files that the config names, by their
  // positions in the list: each is packed only as the bytes its checks
  // read.
  CheckedReads checked_reads;
  // The game folder, held open since it was scanned: the files are opened
  // below it, through no link, so that nothing swapped in for one of its
  // folders since can be packed.
  std::shared_ptr<const ConfinedFolder> folder;
  // The files being compressed in the order of the archive, when the
  // options allowed them to be compressed early; they refer to the paths of
  // the list returned, which must be moved, never copied, and to `folder`,
  // which must outlive them. Declared last, so that it goes first.
  std::shared_ptr<CompressedFiles> started;
};

// The bundle of a config that passed ValidateConfig, with `rules` built from
// it.
absl::StatusOr<ManagedInstallBundle> CreateManagedInstallBundle(
    const ZebTorvPublishingConfig& config, const FileRules& rules,
    const GameFileScanOptions& options = {});

// Every regular file below the root folder that the rules do not exclude,
// as (path on disk, "base/" + root-relative path), in the order the scan
// meets them. Symbolic links are reported, never followed
// (GAME_FILE_IS_SYMLINK); so is a file whose name holds a "\"
// (INVALID_RELATIVE_PATH), which a Windows machine would read as a
// separator, or any other name that Windows cannot hold
// (windows_file_names.h), or a file that cannot be read. All these events
// come together. Files named like the bundle writer's temporaries
// (archive_file.h), and the output, are its own, never the game's, and are
// left out.
//
// A scan that fails (ScanGameFolder) ends it with its one event. When the
// scan found nothing wrong, each file the options name must be among the
// files found under its path (the exact path first, then but for case, as
// a folder that ignores case may spell it otherwise) with the identity its
// check saw: one that is not there gives the event its check gives for a
// missing file, and one that changed, or another file at its path, ends it
// with INTERNAL_ZIP_SOURCE_ADDITION_ERROR alone, unless names that Windows
// cannot hold are reported: then those, after the events of missing files,
// are what it ends with. `scan`, when given, receives what packing the files
// needs, what the checks read of the named files among it; only then are
// they compressed early, when the options allow it and nothing was found
// wrong.
absl::StatusOr<GameFileList> CollectGameFiles(
    const ZebTorvPublishingConfig& config, const FileRules& rules,
    const GameFileScanOptions& options = {}, GameFileScan* scan = nullptr);

// Adds to `upload_config` one FileAttribute per game file that an attribute
// rule matches, in list order. A file that rules give different attributes
// is FILE_MATCHES_MULTIPLE_ATTRIBUTES; when there is none, every rule that
// gave no file its attribute is reported (ATTRIBUTE_FOR_EXCLUDED_FILE,
// ATTRIBUTE_FILE_PATH_NOT_FOUND, UNUSED_ATTRIBUTE_FILE_IDENTIFIER).
absl::Status CollectFileAttributes(
    const ZebTorvPublishingConfig& config, const GameFileList& files,
    const FileRules& rules,
    ::torv::kestrane::packaging::format::proto::upload::
        ManagedInstallUploadConfig& upload_config);

// The FileAttribute record of one game file, if a rule matches it.
absl::StatusOr<absl::optional<
    ::torv::kestrane::packaging::format::proto::upload::FileAttribute>>
GetFileAttributeForGameFile(const std::pair<std::string, std::string>& file,
                            const FileRules& rules, UsedExactRules& used_exact,
                            UsedRegexRules& used_regexes);

// The one attribute that the rules give the file at `relative` (and
// `source_path` on disk); the matching rules are marked as used only then.
absl::StatusOr<absl::optional<FileAttributeValue>> MatchFileAttribute(
    absl::string_view relative, absl::string_view source_path,
    const FileRules& rules, UsedExactRules& used_exact,
    UsedRegexRules& used_regexes);

// The config's install operations in document order, then its uninstall
// operations.
::torv::kestrane::packaging::format::proto::upload::LifecycleOperations
CreateLifecycleOperations(const ZebTorvPublishingConfig& config);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_MANAGED_BUNDLE_CONTENTS_H_
