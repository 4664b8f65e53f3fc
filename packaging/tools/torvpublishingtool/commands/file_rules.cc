#include "packaging/tools/torvpublishingtool/commands/file_rules.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "absl/types/optional.h"
#include "absl/types/span.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/torvpublishingtool/commands/config_paths.h"
#include "packaging/tools/torvpublishingtool/commands/path_pattern.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::format::proto::upload::FileAttribute;
using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// Set while a ScopedSetsOutOfMemoryForTesting lives.
bool sets_out_of_memory_for_testing = false;

// The names of two attributes in ascending order, joined by ", ".
std::string SortedAttributeNames(FileAttributeValue a, FileAttributeValue b) {
  std::vector<std::string> names = {FileAttributeName(a), FileAttributeName(b)};
  std::sort(names.begin(), names.end());
  return absl::StrJoin(names, ", ");
}

re2::StringPiece ToStringPiece(absl::string_view text) {
  return re2::StringPiece(text.data(), text.size());
}

// Whether `regex` matches all of `relative` or all of `full`.
bool FullyMatchesEither(const RE2& regex, absl::string_view relative,
                        absl::string_view full) {
  return RE2::FullMatch(ToStringPiece(relative), regex) ||
         RE2::FullMatch(ToStringPiece(full), regex);
}

// `regexes` as one set, each index the expression's own; null when there
// are none, or when the set cannot be compiled.
template <typename Regexes>
std::unique_ptr<RE2::Set> CompileSet(const Regexes& regexes) {
  if (regexes.empty()) return nullptr;
  auto set = std::make_unique<RE2::Set>(RE2::Quiet, RE2::ANCHOR_BOTH);
  for (const auto& regex : regexes) {
    if (set->Add(regex->pattern(), nullptr) < 0) return nullptr;
  }
  if (!set->Compile()) return nullptr;
  return set;
}

// Whether an expression of `set` fully matches `text`, with the indexes of
// all that do into `matches` when it is given (without them, the set stops
// at the first); nullopt when the set ran out of memory, so that the
// expressions must be tried in turn.
absl::optional<bool> SetMatches(const RE2::Set& set, absl::string_view text,
                                std::vector<int>* matches) {
  RE2::Set::ErrorInfo error;
  if (sets_out_of_memory_for_testing) {
    error.kind = RE2::Set::kOutOfMemory;
  } else if (set.Match(ToStringPiece(text), matches, &error)) {
    return true;
  }
  if (error.kind != RE2::Set::kNoError) return absl::nullopt;
  return false;
}

// Whether an expression of `set` fully matches `relative` or `full`;
// nullopt as for SetMatches.
absl::optional<bool> SetMatchesEither(const RE2::Set& set,
                                      absl::string_view relative,
                                      absl::string_view full) {
  const absl::optional<bool> relative_matches =
      SetMatches(set, relative, nullptr);
  if (!relative_matches.has_value() || *relative_matches) {
    return relative_matches;
  }
  return SetMatches(set, full, nullptr);
}

// Appends the indexes of the set's expressions that fully match `text` to
// `matches`; false when the set ran out of memory. Most paths match none,
// which the set tells without the room it takes to collect indexes.
bool AppendSetMatches(const RE2::Set& set, absl::string_view text,
                      std::vector<int>* matches) {
  const absl::optional<bool> any = SetMatches(set, text, nullptr);
  if (!any.has_value()) return false;
  if (!*any) return true;
  std::vector<int> found;
  if (!SetMatches(set, text, &found).has_value()) return false;
  matches->insert(matches->end(), found.begin(), found.end());
  return true;
}

// The indexes of the set's expressions that fully match `relative` or
// `full`, into `matches` (sorted, without repeats); false when the set ran
// out of memory.
bool MatchSet(const RE2::Set& set, absl::string_view relative,
              absl::string_view full, std::vector<int>* matches) {
  if (!AppendSetMatches(set, relative, matches) ||
      !AppendSetMatches(set, full, matches)) {
    return false;
  }
  std::sort(matches->begin(), matches->end());
  matches->erase(std::unique(matches->begin(), matches->end()),
                 matches->end());
  return true;
}

}  // namespace

absl::StatusOr<FileRules> BuildFileRules(
    const ZebTorvPublishingConfig& config) {
  FileRules rules;
  absl::Status events = MakeEventStatus();
  for (const std::string& exclusion : config.exclusions) {
    events = MergeEvents(
        std::move(events),
        AddFileExclusionRule(exclusion, rules.excluded_files,
                             rules.excluded_regexes, config.root_folder_path));
  }
  for (const FileAttribute& attribute : config.file_attributes) {
    events = MergeEvents(
        std::move(events),
        AddFileAttributeRule(attribute, rules.attribute_by_file,
                             rules.attribute_regexes, config.root_folder_path));
  }
  if (HasPayloadWithType<CollectedEvents>(events)) return events;
  rules.excluded_set = CompileSet(rules.excluded_regexes);
  std::vector<const RE2*> attribute_regexes;
  for (const auto& [regex, attribute] : rules.attribute_regexes) {
    attribute_regexes.push_back(regex.get());
  }
  rules.attribute_set = CompileSet(attribute_regexes);
  return rules;
}

absl::Status AddFileExclusionRule(
    absl::string_view exclusion,
    absl::flat_hash_set<std::string>& excluded_files,
    std::vector<std::unique_ptr<RE2>>& excluded_regexes,
    absl::string_view root) {
  PathPattern pattern = ClassifyPathPattern(exclusion, root);
  switch (pattern.kind) {
    case PathPatternKind::kEmpty:
      return RecordEvent(EventCode::INTERNAL_EMPTY_FILE_EXCLUSION, {});
    case PathPatternKind::kInvalid:
      return RecordEvent(EventCode::INVALID_FILE_EXCLUSION,
                         {{"FILE_EXCLUSION", std::string(exclusion)}});
    case PathPatternKind::kRegex:
      excluded_regexes.push_back(std::move(pattern.regex));
      return absl::OkStatus();
    default:
      break;
  }
  // Stored in the form in which the scan sees each file, so that
  // "./secret.txt", "bin\secret.txt" or an absolute path below the root
  // folder excludes what it names.
  ASSIGN_OR_RETURN(std::string relative,
                   ToRootRelativePath(exclusion, root, kExclusionsElement));
  if (pattern.kind == PathPatternKind::kAbsoluteDirectory ||
      pattern.kind == PathPatternKind::kRelativeDirectory) {
    return AddDirectoryExclusionRule(relative, excluded_regexes);
  }
  excluded_files.insert(std::move(relative));
  return absl::OkStatus();
}

absl::Status AddFileAttributeRule(
    const FileAttribute& attribute,
    absl::flat_hash_map<std::string, FileAttributeValue>& attribute_by_file,
    std::vector<std::pair<std::unique_ptr<RE2>, FileAttributeValue>>&
        attribute_regexes,
    absl::string_view root) {
  const std::string& identifier =
      attribute.file_identifier().relative_file_path();
  const FileAttributeValue value = attribute.attribute();
  PathPattern pattern = ClassifyPathPattern(identifier, root);
  switch (pattern.kind) {
    case PathPatternKind::kEmpty:
      return RecordEvent(EventCode::INTERNAL_EMPTY_FILE_ATTRIBUTE, {});
    case PathPatternKind::kInvalid:
      return RecordEvent(EventCode::INVALID_ATTRIBUTE_FILE_IDENTIFIER,
                         {{"FILE_IDENTIFIER", identifier}});
    case PathPatternKind::kRegex:
      attribute_regexes.emplace_back(std::move(pattern.regex), value);
      return absl::OkStatus();
    case PathPatternKind::kRelativeDirectory:
      return AddDirectoryAttributeRule(pattern.path, value, attribute_regexes);
    case PathPatternKind::kRelativeFile: {
      const auto [stored, inserted] =
          attribute_by_file.try_emplace(pattern.path, value);
      if (inserted || stored->second == value) return absl::OkStatus();
      return RecordEvent(
          EventCode::FILE_MATCHES_MULTIPLE_ATTRIBUTES,
          {{"FILE_PATH", pattern.path},
           {"MATCHES", SortedAttributeNames(stored->second, value)}});
    }
    case PathPatternKind::kAbsoluteFile:
    case PathPatternKind::kAbsoluteDirectory:
      break;
  }
  return RecordEvent(
      EventCode::INTERNAL_ABSOLUTE_PATH_ERROR,
      {{"PATH", pattern.path},
       {"DETAIL",
        "Absolute path found in file attributes list after validation."}});
}

absl::Status AddDirectoryExclusionRule(
    absl::string_view directory,
    std::vector<std::unique_ptr<RE2>>& excluded_regexes) {
  ASSIGN_OR_RETURN(std::unique_ptr<RE2> regex, DirectoryToRegex(directory));
  excluded_regexes.push_back(std::move(regex));
  return absl::OkStatus();
}

absl::Status AddDirectoryAttributeRule(
    absl::string_view directory, FileAttributeValue attribute,
    std::vector<std::pair<std::unique_ptr<RE2>, FileAttributeValue>>&
        attribute_regexes) {
  ASSIGN_OR_RETURN(std::unique_ptr<RE2> regex, DirectoryToRegex(directory));
  attribute_regexes.emplace_back(std::move(regex), attribute);
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<RE2>> DirectoryToRegex(
    absl::string_view directory) {
  // The empty folder is the root folder itself: everything is below it.
  if (directory.empty()) return CompileRegex(".*");
  return CompileRegex(absl::StrCat(
      RE2::QuoteMeta(ToStringPiece(absl::StripSuffix(directory, "/"))), "/.*"));
}

bool IsIncludedInBundle(
    absl::string_view relative, absl::string_view full,
    const absl::flat_hash_set<std::string>& excluded_files,
    absl::Span<const std::unique_ptr<RE2>> excluded_regexes) {
  if (excluded_files.contains(relative) || excluded_files.contains(full)) {
    return false;
  }
  return std::none_of(excluded_regexes.begin(), excluded_regexes.end(),
                      [relative, full](const std::unique_ptr<RE2>& regex) {
                        return FullyMatchesEither(*regex, relative, full);
                      });
}

bool IsIncludedInBundle(absl::string_view relative, absl::string_view full,
                        const FileRules& rules) {
  absl::Span<const std::unique_ptr<RE2>> regexes_left = rules.excluded_regexes;
  if (rules.excluded_set != nullptr) {
    const absl::optional<bool> excluded =
        SetMatchesEither(*rules.excluded_set, relative, full);
    if (excluded == true) return false;
    // The set answered for every expression; when it ran out of memory,
    // they are tried in turn.
    if (excluded.has_value()) regexes_left = {};
  }
  return IsIncludedInBundle(relative, full, rules.excluded_files,
                            regexes_left);
}

std::vector<size_t> MatchingAttributeRegexes(absl::string_view relative,
                                             absl::string_view full,
                                             const FileRules& rules) {
  std::vector<int> matches;
  if (rules.attribute_set != nullptr &&
      MatchSet(*rules.attribute_set, relative, full, &matches)) {
    return std::vector<size_t>(matches.begin(), matches.end());
  }
  std::vector<size_t> indexes;
  for (size_t i = 0; i < rules.attribute_regexes.size(); ++i) {
    if (FullyMatchesEither(*rules.attribute_regexes[i].first, relative,
                           full)) {
      indexes.push_back(i);
    }
  }
  return indexes;
}

std::string FileAttributeName(FileAttributeValue attribute) {
  const std::string& name = FileAttribute::Attribute_Name(attribute);
  return std::string(absl::StripPrefix(name, "FILE_ATTRIBUTE_"));
}

ScopedSetsOutOfMemoryForTesting::ScopedSetsOutOfMemoryForTesting() {
  sets_out_of_memory_for_testing = true;
}

ScopedSetsOutOfMemoryForTesting::~ScopedSetsOutOfMemoryForTesting() {
  sets_out_of_memory_for_testing = false;
}

}  // namespace torv_kestrane_packaging
