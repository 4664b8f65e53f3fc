#include "packaging/tools/torvpublishingtool/commands/managed_bundle_contents.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "packaging/format/proto/upload/bundle_config.pb.h"
#include "packaging/format/proto/upload/tool_version.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/io/zip/compressed_files.h"
#include "packaging/tools/torvpublishingtool/commands/windows_file_names.h"
#include "portable/core/confined_folder.h"
#include "portable/core/file_identity.h"
#include "portable/core/memory_prefault.h"
#include "util/file/file_util.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::format::proto::upload::BundleConfig;
using ::torv::kestrane::packaging::format::proto::upload::FileAttribute;
using ::torv::kestrane::packaging::format::proto::upload::LifecycleOperations;
using ::torv::kestrane::packaging::format::proto::upload::
    ManagedInstallUploadConfig;
using ::torv::kestrane::packaging::format::proto::upload::UninstallOperation;
using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

bool HasEvents(const absl::Status& status) {
  return HasPayloadWithType<CollectedEvents>(status);
}

// What the rules make of the file `entry` found by the walk: whether it is
// excluded, or has a name that cannot be packed.
FoundEntry::Kind KindByRules(const FoundEntry& entry, const FileRules& rules) {
  // On this host "/" is the only separator, so the source path is already
  // the full path in the form the rules match.
  if (!IsIncludedInBundle(entry.relative(), entry.source_path, rules)) {
    return FoundEntry::Kind::kExcluded;
  }
  return entry.relative().find('\\') == absl::string_view::npos
             ? FoundEntry::Kind::kFile
             : FoundEntry::Kind::kBackslashInName;
}

// Turns what the scan found into the game files, with the identity of each
// by its position, and their events, in the order the walk met them; the
// scan keeps no entries.
void ListFoundFiles(GameFolderScan& scan, GameFileList& files,
                    std::vector<FileIdentity>& identities,
                    absl::Status& events) {
  // Room for the files the rules include, and no more: what is made ready
  // here is memory the list keeps while the bundle is written.
  const size_t included = std::count_if(
      scan.found.begin(), scan.found.end(), [](const FoundEntry& entry) {
        return entry.kind == FoundEntry::Kind::kFile;
      });
  ReservePrefaulted(files, included);
  ReservePrefaulted(identities, included);
  for (size_t i = 0; i < scan.found.size(); ++i) {
    FoundEntry& entry = scan.found[i];
    switch (entry.kind) {
      case FoundEntry::Kind::kExcluded:
      case FoundEntry::Kind::kFolder:  // met as its entries
        continue;
      case FoundEntry::Kind::kSymlink:
        events =
            RecordEvent(std::move(events), EventCode::GAME_FILE_IS_SYMLINK,
                        {{"GAME_FILE_PATH", std::move(entry.source_path)}});
        continue;
      case FoundEntry::Kind::kBackslashInName:
        events =
            RecordEvent(std::move(events), EventCode::INVALID_RELATIVE_PATH,
                        {{"PATH", std::string(entry.relative())},
                         {"ROOT_FOLDER_PATH", scan.folder->path()}});
        continue;
      case FoundEntry::Kind::kFile:
        break;
    }
    const absl::StatusOr<FileIdentity>& identity = *scan.identities[i];
    if (identity.ok()) {
      identities.push_back(*identity);
    } else {
      events = MergeEvents(std::move(events), identity.status());
      // Still listed, so its name is checked too; the events keep the list
      // from being packed.
      identities.emplace_back();
    }
    files.emplace_back(std::move(entry.source_path),
                       std::move(entry.entry_name));
  }
  // Let go now, before the files are compressed: freed once compression
  // has started, this room would make this thread wait for the allocator
  // pools that the compressing threads took over, and start writing the
  // bundle later, with more compressed files held meanwhile.
  scan.found = std::vector<FoundEntry>();
  scan.identities = std::vector<absl::optional<absl::StatusOr<FileIdentity>>>();
}

// Where the file at `path` is among `files`: the one of that path, or, as in
// a folder that ignores case the config and the listing may spell one file
// differently, of that path but for case; SIZE_MAX when there is none.
size_t FindNamedFile(const std::string& path, const GameFileList& files) {
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].first == path) return i;
  }
  const std::string key = WindowsNameKey(path);
  for (size_t i = 0; i < files.size(); ++i) {
    if (WindowsNameKey(files[i].first) == key) return i;
  }
  return SIZE_MAX;
}

// Adds `more` to what the checks read of file `i`: a file that the config
// names twice was checked twice, and must give the bytes of both.
void AddCheckedReads(size_t i, const std::shared_ptr<const ReadDigests>& more,
                     CheckedReads& checked_reads) {
  const auto [it, added] = checked_reads.try_emplace(i, more);
  if (added) return;
  auto merged = std::make_shared<ReadDigests>(*it->second);
  merged->Merge(*more);
  it->second = std::move(merged);
}

// Checks that each file the config names is among `files` under its name,
// as its check found it, and puts what its checks read into
// `checked_reads` under its position. Adds to `events` the event of each
// one missing, also of one found only under another name, which a Windows
// machine would not find; fails with the event of the first that changed,
// or whose name another file took, as what the scan found under each name
// may tell.
absl::Status CheckNamedFilesFound(const NamedGameFiles& named,
                                  const GameFileList& files,
                                  const std::vector<FileIdentity>& identities,
                                  const NumberNames& names_found,
                                  absl::Status& events,
                                  CheckedReads& checked_reads) {
  absl::Status changed = absl::OkStatus();
  for (const NamedGameFile& file : named) {
    const size_t i = FindNamedFile(file.path, files);
    if (i == SIZE_MAX) {
      events = MergeEvents(std::move(events), file.missing_event);
    } else if (!IsUnchanged(file.identity, identities[i], names_found,
                            files[i].first)) {
      if (changed.ok()) changed = GameFileChangedEvent(files[i].first);
    } else if (file.reads != nullptr) {
      AddCheckedReads(i, file.reads, checked_reads);
    }
  }
  return changed;
}

// The game files compressed in the order of the archive, whose entries are
// in byte order of their names, each opened below the game folder and
// checked against what its checks read, if any.
std::shared_ptr<CompressedFiles> StartCompressing(
    const GameFileList& files, const std::vector<FileIdentity>& identities,
    const CheckedReads& checked_reads, const ConfinedFolder& game_folder) {
  std::vector<uint32_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&files](uint32_t a, uint32_t b) {
    return files[a].second < files[b].second;
  });
  auto started = std::make_shared<CompressedFiles>();
  started->Reserve(files.size());
  for (const uint32_t i : order) {
    started->Add(files[i].first, identities[i], &game_folder,
                 CheckedReadsOf(checked_reads, i));
  }
  started->Start();
  return started;
}

}  // namespace

absl::StatusOr<ManagedInstallBundle> CreateManagedInstallBundle(
    const ZebTorvPublishingConfig& config, const FileRules& rules,
    const GameFileScanOptions& options) {
  BundleConfig bundle_config = BundleConfig()
                                   .WithType(BundleConfig::TORV_MANAGED)
                                   .WithTorvPublishingToolVersion(kToolVersion);
  ManagedInstallUploadConfig upload_config =
      ManagedInstallUploadConfig()
          .WithPackageName(config.package_name)
          .WithVersionName(config.version_name)
          .WithLaunchCommand(config.launch_command);
  // Declared before the files being compressed, which refer to its paths:
  // on any return, they stop first.
  absl::StatusOr<GameFileList> files;
  GameFileScan scan;
  files = CollectGameFiles(config, rules, options, &scan);
  if (!files.ok()) return files.status();
  RETURN_IF_ERROR(CollectFileAttributes(config, *files, rules, upload_config));
  upload_config.WithLifecycleOperations(CreateLifecycleOperations(config));
  return ManagedInstallBundle(
      std::move(bundle_config), std::move(upload_config), *std::move(files),
      std::move(scan.identities), std::move(scan.checked_reads),
      std::move(scan.folder), std::move(scan.started));
}

absl::StatusOr<GameFileList> CollectGameFiles(
    const ZebTorvPublishingConfig& config, const FileRules& rules,
    const GameFileScanOptions& options, GameFileScan* result) {
  GameFolderScanOptions scan_options;
  scan_options.output_path = options.output_path;
  scan_options.classify = [&rules](const FoundEntry& file) {
    return KindByRules(file, rules);
  };
  ASSIGN_OR_RETURN(GameFolderScan scan,
                   ScanGameFolder(config.root_folder_path, scan_options));
  absl::Status events = MakeEventStatus();
  GameFileList files;
  std::vector<FileIdentity> identities;
  ListFoundFiles(scan, files, identities, events);
  // Only a list found sound is worth matching: a named file the scan met as
  // a link or could not read is reported already.
  absl::Status changed = absl::OkStatus();
  CheckedReads checked_reads;
  if (!HasEvents(events)) {
    changed =
        CheckNamedFilesFound(options.named, files, identities,
                             scan.folder->names_found(), events, checked_reads);
  }
  // The names and the attributes are checked while the files are
  // compressed: all of it is needed before the archive is written. Declared
  // after the files and their folder, which it reads: on any return, it
  // stops first.
  std::shared_ptr<CompressedFiles> compressing;
  if (result != nullptr && changed.ok() && !HasEvents(events) &&
      options.may_compress_early && options.may_compress_early()) {
    compressing =
        StartCompressing(files, identities, checked_reads, *scan.folder);
  }
  const absl::Status names =
      ValidateWindowsFileNames(files, config.root_folder_path);
  // Names that Windows cannot hold are reported whatever happened to a named
  // file: they must be fixed anyway, and a file named but for case may have
  // been taken for another of its names.
  if (!changed.ok() && !HasEvents(names)) return changed;
  events = MergeEvents(std::move(events), names);
  if (HasEvents(events)) return events;
  if (result != nullptr) {
    result->checked_reads = std::move(checked_reads);
    result->identities = std::move(identities);
    result->folder = std::move(scan.folder);
    result->started = std::move(compressing);
  }
  // Moved, never copied: the files being compressed refer to its paths.
  return absl::StatusOr<GameFileList>(std::move(files));
}

absl::Status CollectFileAttributes(const ZebTorvPublishingConfig& config,
                                   const GameFileList& files,
                                   const FileRules& rules,
                                   ManagedInstallUploadConfig& upload_config) {
  absl::Status events = MakeEventStatus();
  UsedExactRules used_exact;
  UsedRegexRules used_regexes;
  for (const auto& file : files) {
    absl::StatusOr<absl::optional<FileAttribute>> attribute =
        GetFileAttributeForGameFile(file, rules, used_exact, used_regexes);
    if (!attribute.ok()) {
      events = MergeEvents(std::move(events), attribute.status());
    } else if (attribute->has_value()) {
      upload_config.WithAddedFileAttribute(**attribute);
    }
  }
  // A conflict leaves its rules unused; reporting them too would mislead.
  if (HasEvents(events)) return events;

  // By path: the same config gets the same report on every run.
  std::vector<const std::pair<const std::string, FileAttributeValue>*> unused;
  for (const auto& rule : rules.attribute_by_file) {
    if (!used_exact.contains(rule.first)) unused.push_back(&rule);
  }
  std::sort(unused.begin(), unused.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* rule : unused) {
    const auto& [path, attribute] = *rule;
    const bool on_disk = file_util::Exists(file_util::ToForwardSlashes(
        file_util::JoinPath(config.root_folder_path, path)));
    events = RecordEvent(
        std::move(events),
        on_disk ? EventCode::ATTRIBUTE_FOR_EXCLUDED_FILE
                : EventCode::ATTRIBUTE_FILE_PATH_NOT_FOUND,
        {{"FILE_PATH", path}, {"ATTRIBUTE", FileAttributeName(attribute)}});
  }
  for (size_t i = 0; i < rules.attribute_regexes.size(); ++i) {
    if (used_regexes.contains(i)) continue;
    const auto& [regex, attribute] = rules.attribute_regexes[i];
    events = RecordEvent(std::move(events),
                         EventCode::UNUSED_ATTRIBUTE_FILE_IDENTIFIER,
                         {{"FILE_IDENTIFIER", regex->pattern()},
                          {"ATTRIBUTE", FileAttributeName(attribute)}});
  }
  if (HasEvents(events)) return events;
  return absl::OkStatus();
}

absl::StatusOr<absl::optional<FileAttribute>> GetFileAttributeForGameFile(
    const std::pair<std::string, std::string>& file, const FileRules& rules,
    UsedExactRules& used_exact, UsedRegexRules& used_regexes) {
  const auto& [source_path, entry_name] = file;
  const absl::string_view relative =
      absl::StripPrefix(entry_name, kGameFileEntryPrefix);
  ASSIGN_OR_RETURN(absl::optional<FileAttributeValue> attribute,
                   MatchFileAttribute(relative, source_path, rules, used_exact,
                                      used_regexes));
  if (!attribute.has_value()) return absl::nullopt;
  return FileAttribute()
      .WithFileIdentifierRelativeFilePath(relative)
      .WithAttribute(*attribute);
}

absl::StatusOr<absl::optional<FileAttributeValue>> MatchFileAttribute(
    absl::string_view relative, absl::string_view source_path,
    const FileRules& rules, UsedExactRules& used_exact,
    UsedRegexRules& used_regexes) {
  absl::btree_set<FileAttributeValue> attributes;
  const auto exact = rules.attribute_by_file.find(relative);
  if (exact != rules.attribute_by_file.end()) {
    attributes.insert(exact->second);
  }
  // On this host the source path already separates with "/" only: it is the
  // full path in the form the rules match.
  const std::vector<size_t> matching_regexes =
      MatchingAttributeRegexes(relative, source_path, rules);
  for (const size_t i : matching_regexes) {
    attributes.insert(rules.attribute_regexes[i].second);
  }
  if (attributes.empty()) return absl::nullopt;
  if (attributes.size() > 1) {
    std::vector<std::string> names;
    for (FileAttributeValue attribute : attributes) {
      names.push_back(FileAttributeName(attribute));
    }
    std::sort(names.begin(), names.end());
    return RecordEvent(EventCode::FILE_MATCHES_MULTIPLE_ATTRIBUTES,
                       {{"FILE_PATH", std::string(relative)},
                        {"MATCHES", absl::StrJoin(names, ", ")}});
  }
  if (exact != rules.attribute_by_file.end()) used_exact.insert(exact->first);
  used_regexes.insert(matching_regexes.begin(), matching_regexes.end());
  return *attributes.begin();
}

LifecycleOperations CreateLifecycleOperations(
    const ZebTorvPublishingConfig& config) {
  LifecycleOperations operations;
  for (const auto& [identifier, operation] : config.install_operations) {
    operations.WithAddedInstallOperation(operation);
  }
  for (const UninstallOperation& operation : config.uninstall_operations) {
    operations.WithAddedUninstallOperation(operation);
  }
  return operations;
}

}  // namespace torv_kestrane_packaging
