// The compiled exclusion and file-attribute rules of one build-bundle run:
// which files of the game folder enter the bundle, and which attribute each
// of them carries.
//
// A rule that names an existing file or folder is kept as the normalised
// root-relative "/" path of what it names, however the config wrote it
// ("./logs", "logs\", an absolute path below the root folder): a file as the
// path itself, a folder as an expression that matches everything below it,
// the folder's name taken literally. Any other rule is a regular expression,
// matched against both a file's root-relative path and its full path.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_FILE_RULES_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_FILE_RULES_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"
#include "packaging/format/proto/upload/managed_install_upload_config.pb.h"
#include "packaging/tools/torvpublishingtool/scripts/readers/zeb_torv_publishing_config_reader.h"
#include "re2/re2.h"
#include "re2/set.h"

namespace torv_kestrane_packaging {

using FileAttributeValue = ::torv::kestrane::packaging::format::proto::upload::
    FileAttribute::Attribute;

// Built once by BuildFileRules, then only read. Movable, not copyable.
struct FileRules {
  // Excluded files, as root-relative paths.
  absl::flat_hash_set<std::string> excluded_files;
  // Excluded expressions and folders, in the order of the exclusions.
  std::vector<std::unique_ptr<RE2>> excluded_regexes;
  // The attribute of each file that an identifier names, by its
  // root-relative path.
  absl::flat_hash_map<std::string, FileAttributeValue> attribute_by_file;
  // Expression and folder identifiers with their attributes, in config
  // order.
  std::vector<std::pair<std::unique_ptr<RE2>, FileAttributeValue>>
      attribute_regexes;
  // The same expressions, of the exclusions and of the attributes, each kind
  // as one set that a path is matched against in one pass: a game has many
  // files. Null when there are none, or where a set could not be compiled;
  // then each expression is tried in turn.
  std::unique_ptr<RE2::Set> excluded_set;
  std::unique_ptr<RE2::Set> attribute_set;
};

// Compiles the config's exclusions and file attributes, which
// ProcessZebConfigFilePaths has already checked and made root-relative.
// Every rule is tried; the status holds the events of all that failed.
absl::StatusOr<FileRules> BuildFileRules(const ZebTorvPublishingConfig& config);

absl::Status AddFileExclusionRule(
    absl::string_view exclusion,
    absl::flat_hash_set<std::string>& excluded_files,
    std::vector<std::unique_ptr<RE2>>& excluded_regexes,
    absl::string_view root);

// A file named twice with different attributes is
// FILE_MATCHES_MULTIPLE_ATTRIBUTES (the first attribute stays); the same
// attribute twice is no error. An absolute identifier cannot occur after
// ProcessZebConfigFilePaths and is INTERNAL_ABSOLUTE_PATH_ERROR.
absl::Status AddFileAttributeRule(
    const ::torv::kestrane::packaging::format::proto::upload::FileAttribute&
        attribute,
    absl::flat_hash_map<std::string, FileAttributeValue>& attribute_by_file,
    std::vector<std::pair<std::unique_ptr<RE2>, FileAttributeValue>>&
        attribute_regexes,
    absl::string_view root);

absl::Status AddDirectoryExclusionRule(
    absl::string_view directory,
    std::vector<std::unique_ptr<RE2>>& excluded_regexes);
absl::Status AddDirectoryAttributeRule(
    absl::string_view directory, FileAttributeValue attribute,
    std::vector<std::pair<std::unique_ptr<RE2>, FileAttributeValue>>&
        attribute_regexes);

// The expression of everything below the folder `directory`: the folder's
// name quoted, so that "Game (Demo)" means just that folder, then "/.*".
absl::StatusOr<std::unique_ptr<RE2>> DirectoryToRegex(
    absl::string_view directory);

// Whether the file at root-relative `relative` and full path `full` (both
// with "/") is neither an excluded file nor fully matched by an excluded
// expression.
bool IsIncludedInBundle(
    absl::string_view relative, absl::string_view full,
    const absl::flat_hash_set<std::string>& excluded_files,
    absl::Span<const std::unique_ptr<RE2>> excluded_regexes);
// The same, by the exclusions of `rules`.
bool IsIncludedInBundle(absl::string_view relative, absl::string_view full,
                        const FileRules& rules);

// The indexes, in rules.attribute_regexes and in increasing order, of the
// expressions that fully match `relative` or `full`.
std::vector<size_t> MatchingAttributeRegexes(absl::string_view relative,
                                             absl::string_view full,
                                             const FileRules& rules);

// The attribute's name without "FILE_ATTRIBUTE_": "SKIP_UPDATE".
std::string FileAttributeName(FileAttributeValue attribute);

// While the object lives, matching a path against the `excluded_set` or
// `attribute_set` of any rules reports, as RE2 would, that the set ran out
// of memory, so that each expression is tried in turn. For tests: no path
// reliably makes a set that compiled run out of memory.
class ScopedSetsOutOfMemoryForTesting {
 public:
  ScopedSetsOutOfMemoryForTesting();
  ~ScopedSetsOutOfMemoryForTesting();

  ScopedSetsOutOfMemoryForTesting(const ScopedSetsOutOfMemoryForTesting&) =
      delete;
  ScopedSetsOutOfMemoryForTesting& operator=(
      const ScopedSetsOutOfMemoryForTesting&) = delete;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_FILE_RULES_H_
