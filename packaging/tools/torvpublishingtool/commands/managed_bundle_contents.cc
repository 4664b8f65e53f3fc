#include "packaging/tools/torvpublishingtool/commands/managed_bundle_contents.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/strip.h"
#include "packaging/format/proto/upload/bundle_config.pb.h"
#include "packaging/format/proto/upload/tool_version.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/io/zip/archive_file.h"
#include "packaging/tools/io/zip/compressed_files.h"
#include "packaging/tools/torvpublishingtool/commands/windows_file_names.h"
#include "portable/core/file.h"
#include "portable/core/file_identity.h"
#include "portable/core/memory_prefault.h"
#include "portable/core/open_file_slots.h"
#include "portable/core/parallel_for.h"
#include "util/file/file_util.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {
namespace {

namespace fs = std::filesystem;

using ::torv::kestrane::packaging::format::proto::upload::BundleConfig;
using ::torv::kestrane::packaging::format::proto::upload::FileAttribute;
using ::torv::kestrane::packaging::format::proto::upload::LifecycleOperations;
using ::torv::kestrane::packaging::format::proto::upload::
    ManagedInstallUploadConfig;
using ::torv::kestrane::packaging::format::proto::upload::UninstallOperation;
using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

constexpr absl::string_view kGameFileEntryPrefix = "base/";

bool HasEvents(const absl::Status& status) {
  return HasPayloadWithType<CollectedEvents>(status);
}

// The one event of a scan that ran out of descriptors or memory (`status`
// naming the system's error): the bundle cannot be made, and no game file is
// to blame.
absl::Status ResourceFailureEvent(const absl::Status& status,
                                  absl::string_view output_path) {
  return RecordEvent(EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
                     {{"FILE_PATH", std::string(output_path)},
                      {"ERROR_MESSAGE", std::string(status.message())}});
}

bool IsResourceFailure(const absl::Status& status) {
  return absl::IsResourceExhausted(status) && !HasEvents(status);
}

// The one event that ends a scan on a file-system error.
absl::Status ScanErrorEvent(const std::error_code& error,
                            absl::string_view root,
                            absl::string_view output_path) {
  if (file::IsOutOfResources(error.value())) {
    return ResourceFailureEvent(absl::ResourceExhaustedError(error.message()),
                                output_path);
  }
  const EventCode code = error == std::errc::permission_denied
                             ? EventCode::ROOT_FOLDER_PATH_PERMISSION_DENIED
                             : EventCode::ROOT_FOLDER_PATH_NOT_SCANNABLE;
  return RecordEvent(code, {{"ROOT_FOLDER_PATH", std::string(root)}});
}

// A path made absolute against the working folder and normalised.
std::string AbsolutePath(absl::string_view path) {
  if (file_util::IsAbsolutePath(path)) return file_util::NormalizePath(path);
  std::error_code error;
  const fs::path current = fs::current_path(error);
  return file_util::NormalizePath(
      file_util::JoinPath(error ? "" : current.string(), path));
}

// The bundle's output, which the scan leaves out with its temporaries.
class OutputToSkip {
 public:
  explicit OutputToSkip(absl::string_view output_path) {
    if (output_path.empty()) return;
    absolute_path_ = AbsolutePath(output_path);
    name_ = std::string(file_util::Basename(absolute_path_));
    // Not through a link: the write replaces the link, not what it names.
    absl::StatusOr<FileIdentity> identity = IdentifyPath(output_path);
    if (identity.ok()) identity_ = *identity;
  }

  // Whether the file at `source_path`, named `name`, is the output or a
  // temporary file of a write there, by its path.
  bool IsNamedLikeIt(absl::string_view source_path,
                     absl::string_view name) const {
    if (name_.empty()) return false;
    // Only a name like the output's or a temporary's is worth a closer look.
    const bool output_name = name == name_;
    if (!output_name && !IsArchiveTemporaryName(name)) return false;
    const std::string path = AbsolutePath(source_path);
    return output_name ? !identity_.has_value() && path == absolute_path_
                       : IsArchiveTemporaryPath(absolute_path_, path);
  }

  // Whether `identity` is that of the output file.
  bool IsIt(const FileIdentity& identity) const {
    return identity_.has_value() && identity.IsSameFileAs(*identity_);
  }

 private:
  std::string absolute_path_;
  std::string name_;
  absl::optional<FileIdentity> identity_;
};

// What the walk of the game folder found, in the order met: a file to pack
// once the rules include it and it is identified, or a problem with an
// entry. The walk finds files; matching them against the rules tells which
// are excluded or have a name that cannot be packed. While the folders are
// listed, an entry may also be a folder, whose entries come in its place.
struct FoundEntry {
  enum class Kind { kFile, kExcluded, kSymlink, kBackslashInName, kFolder };
  Kind kind;
  std::string source_path;
  // "base/" + the path relative to the root: the entry's name in the
  // archive. Empty for a symbolic link.
  std::string entry_name;
  // For a folder: its listing's index.
  size_t folder = 0;

  absl::string_view relative() const {
    return absl::StripPrefix(entry_name, kGameFileEntryPrefix);
  }
};

// What one scan carries from the walk of the folder to the list of files.
struct Scan {
  // The root folder's path, as given.
  const std::string& root;
  const FileRules& rules;
  const GameFileScanOptions& options;
  const OutputToSkip& output;
  std::vector<FoundEntry> found;
};

// One folder of the game folder: its entries in the order its listing gave
// them, and the error that cut the listing short, which comes after them.
struct FolderListing {
  std::string path;
  std::vector<FoundEntry> entries;
  std::error_code error;
};

// What the walk makes of the regular file `name` at `source_path`, into
// `entries`. Only the folder listing is consulted here: the files are
// matched against the rules and identified afterwards, on all cores.
void WalkFile(std::string source_path, absl::string_view name,
              const Scan& scan, std::vector<FoundEntry>& entries) {
  if (scan.output.IsNamedLikeIt(source_path, name)) return;
  // Below the root the walk enters no link, so every entry's path is the
  // root's, as given, followed by real names: its path relative to the root
  // is what follows the root's text. Making both sides canonical first, as
  // fs::relative does, would ask the file system again about every folder
  // above the file, for every file.
  absl::string_view relative(source_path);
  relative.remove_prefix(scan.root.size());
  absl::ConsumePrefix(&relative, "/");
  std::string entry_name = absl::StrCat(kGameFileEntryPrefix, relative);
  entries.push_back(
      {FoundEntry::Kind::kFile, std::move(source_path), std::move(entry_name)});
}

// The type of `entry` of the folder listing `listing` into `*type`, as the
// listing gives it, or as the folder's file system tells when it does not;
// false with errno set when it cannot be told.
bool GetEntryType(DIR* listing, const dirent& entry, unsigned char* type) {
  *type = entry.d_type;
  if (*type != DT_UNKNOWN) return true;
  struct stat info;
  if (fstatat(dirfd(listing), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  *type = S_ISLNK(info.st_mode)   ? DT_LNK
          : S_ISDIR(info.st_mode) ? DT_DIR
          : S_ISREG(info.st_mode) ? DT_REG
                                  : DT_UNKNOWN;
  return true;
}

// Lists `folder`, up to the first entry whose type cannot be told.
// Symbolic links are met, never followed.
void ListFolder(const Scan& scan, FolderListing& folder) {
  const ScopedOpenFileSlot slot;
  DIR* listing = opendir(folder.path.c_str());
  if (listing == nullptr) {
    folder.error = {errno, std::generic_category()};
    return;
  }
  std::string prefix = folder.path;
  if (!absl::EndsWith(prefix, "/")) prefix.push_back('/');
  while (true) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) folder.error = {errno, std::generic_category()};
      break;
    }
    const absl::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type;
    if (!GetEntryType(listing, *entry, &type)) {
      folder.error = {errno, std::generic_category()};
      break;
    }
    std::string path = absl::StrCat(prefix, name);
    switch (type) {
      case DT_LNK:
        // Following it could pack files from outside the game folder.
        folder.entries.push_back(
            {FoundEntry::Kind::kSymlink, std::move(path), ""});
        break;
      case DT_DIR:
        folder.entries.push_back({FoundEntry::Kind::kFolder, std::move(path)});
        break;
      case DT_REG:
        WalkFile(std::move(path), name, scan, folder.entries);
        break;
    }
  }
  closedir(listing);
}

// Appends the entries of the root's listing to `found`, each folder's
// entries in its place. Returns the first error met in that order. It keeps
// its place in each open folder on a stack of its own: folders may nest as
// deep as paths allow, deeper than a small call stack would hold.
std::error_code AppendInWalkOrder(std::vector<FolderListing>& listings,
                                  std::vector<FoundEntry>& found) {
  struct Place {
    size_t listing;
    size_t next_entry;
  };
  std::vector<Place> open = {{0, 0}};
  while (!open.empty()) {
    const Place place = open.back();
    FolderListing& listing = listings[place.listing];
    if (place.next_entry == listing.entries.size()) {
      if (listing.error) return listing.error;
      open.pop_back();
      continue;
    }
    FoundEntry& entry = listing.entries[place.next_entry];
    ++open.back().next_entry;
    if (entry.kind == FoundEntry::Kind::kFolder) {
      open.push_back({entry.folder, 0});
    } else {
      found.push_back(std::move(entry));
    }
  }
  return {};
}

// Walks the game folder depth first, in the order its folders list their
// entries, meeting each folder's entries before those of the next one in
// its parent, into scan.found. Returns the error that stopped the walk, if
// any: a folder that cannot be listed stops it. The folders of each depth
// are listed on all cores.
std::error_code WalkGameFolder(Scan& scan) {
  std::vector<FolderListing> listings;
  listings.push_back({scan.root});
  size_t depth_begin = 0;
  while (depth_begin < listings.size()) {
    const size_t depth_end = listings.size();
    ParallelFor(depth_end - depth_begin, [&](size_t i) {
      ListFolder(scan, listings[depth_begin + i]);
    });
    for (size_t i = depth_begin; i < depth_end; ++i) {
      for (FoundEntry& entry : listings[i].entries) {
        if (entry.kind != FoundEntry::Kind::kFolder) continue;
        entry.folder = listings.size();
        listings.push_back({std::move(entry.source_path)});
      }
    }
    depth_begin = depth_end;
  }
  size_t count = 0;
  for (const FolderListing& folder : listings) count += folder.entries.size();
  ReservePrefaulted(scan.found, count);
  return AppendInWalkOrder(listings, scan.found);
}

absl::Status NotReadable(absl::string_view path) {
  return RecordEvent(EventCode::GAME_FILE_NOT_READABLE,
                     {{"GAME_FILE_PATH", std::string(path)}});
}

// The event of the game file at `path` that could not be identified or
// opened for reading with errno's `error`; RESOURCE_EXHAUSTED without
// events when the process ran out of descriptors or memory, which says
// nothing about the file.
absl::Status IdentificationFailure(absl::string_view path, int error) {
  const std::string message =
      std::error_code(error, std::generic_category()).message();
  if (file::IsOutOfResources(error)) {
    return absl::ResourceExhaustedError(message);
  }
  if (error == ENOENT) {
    return RecordEvent(EventCode::GAME_FILE_NOT_FOUND,
                       {{"GAME_FILE_PATH", std::string(path)}});
  }
  if (error == EACCES || error == EPERM) return NotReadable(path);
  // Such as a path too long to name the file by: "not found" would hide
  // what the user has to change.
  return RecordEvent(EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                     {{"FILE_PATH", std::string(path)},
                      {"ERROR_MESSAGE", message}});
}

// 0 when this process may open the file `name` of the folder open as
// `folder_fd` (or AT_FDCWD) for reading, errno's value otherwise. The file is
// asked, not opened: it is opened once, when it is packed, and opening
// files on many threads at once contends for the process's descriptor table.
int ReadPermissionError(int folder_fd, const char* name) {
  if (faccessat(folder_fd, name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) ==
      0) {
    return 0;
  }
  // Some sandboxes refuse the question itself (EPERM), and older systems
  // cannot answer it: the file is then opened, which tells for sure; a FIFO
  // or link swapped in meanwhile neither blocks nor is followed.
  if (errno != ENOSYS && errno != EINVAL && errno != EPERM) return errno;
  const int fd = openat(folder_fd, name,
                        O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY |
                            O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// IdentifyGameFile for the file `name` of the folder open as `folder_fd`
// (or AT_FDCWD), whose full path is `path`: looking it up in its folder
// spares walking the whole path again for every file.
absl::StatusOr<FileIdentity> IdentifyGameFileAt(int folder_fd, const char* name,
                                                absl::string_view path) {
  // The file is read by its full path when it is packed.
  if (path.size() >= PATH_MAX) return IdentificationFailure(path, ENAMETOOLONG);
  struct stat info;
  if (fstatat(folder_fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return IdentificationFailure(path, errno);
  }
  // Anything but a regular file cannot be read as a game file.
  if (!S_ISREG(info.st_mode)) return NotReadable(path);
  const int error = ReadPermissionError(folder_fd, name);
  if (error != 0) return IdentificationFailure(path, error);
  return FileIdentityOf(info);
}

// A run of found files in one folder, identified together.
struct FolderRun {
  size_t begin;
  size_t end;
};

// The files found, in runs of at most `kRunLength` consecutive ones in one
// folder, which the walk lists together.
std::vector<FolderRun> FolderRuns(const std::vector<FoundEntry>& found) {
  constexpr size_t kRunLength = 64;
  std::vector<FolderRun> runs;
  absl::string_view folder;
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].kind != FoundEntry::Kind::kFile) continue;
    const absl::string_view this_folder =
        file_util::Dirname(found[i].source_path);
    if (runs.empty() || this_folder != folder ||
        i - runs.back().begin >= kRunLength) {
      runs.push_back({i, i + 1});
      folder = this_folder;
    } else {
      runs.back().end = i + 1;
    }
  }
  return runs;
}

// What the rules make of the file `entry` found by the walk: whether it is
// excluded, or has a name that cannot be packed.
FoundEntry::Kind KindByRules(const FoundEntry& entry, const Scan& scan) {
  // On this host "/" is the only separator, so the source path is already
  // the full path in the form the rules match.
  if (!IsIncludedInBundle(entry.relative(), entry.source_path, scan.rules)) {
    return FoundEntry::Kind::kExcluded;
  }
  return entry.relative().find('\\') == absl::string_view::npos
             ? FoundEntry::Kind::kFile
             : FoundEntry::Kind::kBackslashInName;
}

// Matches the files of `run` against the rules and identifies those
// included, into `identities`, in their open folder.
void IdentifyRun(Scan& scan, const FolderRun& run,
                 std::vector<absl::optional<absl::StatusOr<FileIdentity>>>&
                     identities) {
  // One slot for the folder and the file open at once.
  const ScopedOpenFileSlot slot;
  const std::string folder(
      file_util::Dirname(scan.found[run.begin].source_path));
  const int folder_fd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (size_t i = run.begin; i < run.end; ++i) {
    FoundEntry& entry = scan.found[i];
    if (entry.kind != FoundEntry::Kind::kFile) continue;
    entry.kind = KindByRules(entry, scan);
    if (entry.kind != FoundEntry::Kind::kFile) continue;
    const std::string& path = entry.source_path;
    // Without its folder, each file is looked up by its path, which gives
    // each its own answer.
    identities[i] =
        folder_fd >= 0
            ? IdentifyGameFileAt(folder_fd,
                                 path.c_str() + path.rfind('/') + 1, path)
            : IdentifyGameFileAt(AT_FDCWD, path.c_str(), path);
  }
  if (folder_fd >= 0) close(folder_fd);
}

// The identities of the files found that the rules include, on all cores:
// for many small files, matching and checking each one takes longer than
// the walk itself.
std::vector<absl::optional<absl::StatusOr<FileIdentity>>> IdentifyFoundFiles(
    Scan& scan) {
  std::vector<absl::optional<absl::StatusOr<FileIdentity>>> identities;
  ReservePrefaulted(identities, scan.found.size());
  identities.resize(scan.found.size());
  const std::vector<FolderRun> runs = FolderRuns(scan.found);
  ParallelFor(runs.size(),
              [&](size_t i) { IdentifyRun(scan, runs[i], identities); });
  return identities;
}

// Turns what the walk found into the game files, with the identity of each
// by its position, and their events, in the order the walk met them. Fails
// alone when the process ran out of descriptors or memory while identifying
// them.
absl::Status ListFoundFiles(Scan& scan, GameFileList& files,
                            std::vector<FileIdentity>& identities,
                            absl::Status& events) {
  const std::vector<absl::optional<absl::StatusOr<FileIdentity>>> identified =
      IdentifyFoundFiles(scan);
  for (const auto& identity : identified) {
    if (identity.has_value() && IsResourceFailure(identity->status())) {
      return ResourceFailureEvent(identity->status(),
                                  scan.options.output_path);
    }
  }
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
                         {"ROOT_FOLDER_PATH", scan.root}});
        continue;
      case FoundEntry::Kind::kFile:
        break;
    }
    const absl::StatusOr<FileIdentity>& identity = *identified[i];
    if (!identity.ok()) {
      events = MergeEvents(std::move(events), identity.status());
      // Still listed, so its name is checked too; the events keep the list
      // from being packed.
      identities.emplace_back();
    } else if (scan.output.IsIt(*identity)) {
      continue;
    } else {
      // A file whose signature was checked must be packed as it was then.
      const auto verified = scan.options.verified.find(entry.relative());
      identities.push_back(verified != scan.options.verified.end()
                               ? verified->second
                               : *identity);
    }
    files.emplace_back(std::move(entry.source_path),
                       std::move(entry.entry_name));
  }
  return absl::OkStatus();
}

// The game files compressed in the order of the archive, whose entries are
// in byte order of their names.
std::shared_ptr<CompressedFiles> StartCompressing(
    const GameFileList& files, const std::vector<FileIdentity>& identities) {
  std::vector<uint32_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&files](uint32_t a, uint32_t b) {
    return files[a].second < files[b].second;
  });
  auto started = std::make_shared<CompressedFiles>();
  started->Reserve(files.size());
  for (const uint32_t i : order) started->Add(files[i].first, identities[i]);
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
  std::vector<FileIdentity> identities;
  // Declared before the files being compressed, which refer to its paths:
  // on any return, they stop first.
  absl::StatusOr<GameFileList> files;
  std::shared_ptr<CompressedFiles> started;
  files = CollectGameFiles(config, rules, options, &identities, &started);
  if (!files.ok()) return files.status();
  RETURN_IF_ERROR(CollectFileAttributes(config, *files, rules, upload_config));
  upload_config.WithLifecycleOperations(CreateLifecycleOperations(config));
  return ManagedInstallBundle(std::move(bundle_config),
                              std::move(upload_config), *std::move(files),
                              std::move(identities), std::move(started));
}

absl::StatusOr<GameFileList> CollectGameFiles(
    const ZebTorvPublishingConfig& config, const FileRules& rules,
    const GameFileScanOptions& options, std::vector<FileIdentity>* identities,
    std::shared_ptr<CompressedFiles>* started) {
  absl::Status events = MakeEventStatus();
  GameFileList files;
  std::vector<FileIdentity> own_identities;
  if (identities == nullptr) identities = &own_identities;
  const OutputToSkip output(options.output_path);
  Scan scan{config.root_folder_path, rules, options, output, {}};
  const std::error_code error = WalkGameFolder(scan);
  // Whatever the walk found before the error, the error is all it reports.
  if (error) {
    return ScanErrorEvent(error, config.root_folder_path, options.output_path);
  }
  RETURN_IF_ERROR(ListFoundFiles(scan, files, *identities, events));
  // The names and the attributes are checked while the files are
  // compressed: all of it is needed before the archive is written. Declared
  // after the files, whose paths it reads: on any return, it stops first.
  std::shared_ptr<CompressedFiles> compressing;
  if (started != nullptr && !HasEvents(events) &&
      options.may_compress_early && options.may_compress_early()) {
    compressing = StartCompressing(files, *identities);
  }
  events = MergeEvents(std::move(events), ValidateWindowsFileNames(
                                              files, config.root_folder_path));
  if (HasEvents(events)) return events;
  if (started != nullptr) *started = std::move(compressing);
  // Moved, never copied: the files being compressed refer to its paths.
  return absl::StatusOr<GameFileList>(std::move(files));
}

absl::StatusOr<FileIdentity> IdentifyGameFile(absl::string_view path) {
  // A NUL byte would cut the path short and name another file.
  if (path.find('\0') != absl::string_view::npos) {
    return IdentificationFailure(path, EINVAL);
  }
  return IdentifyGameFileAt(AT_FDCWD, std::string(path).c_str(), path);
}

absl::Status ValidateGameFile(absl::string_view path) {
  return IdentifyGameFile(path).status();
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
