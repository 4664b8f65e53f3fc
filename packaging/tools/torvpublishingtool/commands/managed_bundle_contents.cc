#include "packaging/tools/torvpublishingtool/commands/managed_bundle_contents.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "portable/core/confined_folder.h"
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

// The message of the event of a folder that was not the one listed.
constexpr absl::string_view kFolderChangedMessage =
    "the folder changed while the game folder was scanned";

const GameScanHooksForTesting* scan_hooks = nullptr;

// The one event of a scan that found, where a folder had been listed, a
// link, another folder or nothing: what it would list or pack now is not
// what the scan saw.
absl::Status FolderChangedEvent(absl::string_view folder) {
  return RecordEvent(EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                     {{"FILE_PATH", std::string(folder)},
                      {"ERROR_MESSAGE", std::string(kFolderChangedMessage)}});
}

// The bundle's output, which the scan leaves out.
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

  // Whether the file at `source_path`, named `name`, is where the output,
  // which does not exist yet, will be written.
  bool IsAtItsPath(absl::string_view source_path,
                   absl::string_view name) const {
    // Only a name like the output's is worth a closer look.
    if (name_.empty() || name != name_ || identity_.has_value()) return false;
    return AbsolutePath(source_path) == absolute_path_;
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
  // For a folder, its listing's index; for a file, that of the folder it
  // was found in.
  size_t folder = 0;

  absl::string_view relative() const {
    return absl::StripPrefix(entry_name, kGameFileEntryPrefix);
  }
};

// One folder of the game folder: what it was when its parent was listed,
// its entries in the order its listing gave them, and what cut the listing
// short, which comes after them.
struct FolderListing {
  std::string path;
  // What the folder was when its parent's listing met it (the root: when
  // it was opened): the same folder, by device and inode, is what it must
  // be whenever it is opened.
  FileIdentity identity;
  std::vector<FoundEntry> entries;
  // What each folder among the entries was, in their order.
  std::vector<FileIdentity> subfolders;
  std::error_code error;
  // What was at its path was no longer that folder.
  bool changed = false;
};

// What one scan carries from the walk of the folder to the list of files.
struct Scan {
  // The root folder held open, with its path as given: every folder and
  // file below it is opened below it, never by its path.
  const ConfinedFolder& game_folder;
  const FileRules& rules;
  const GameFileScanOptions& options;
  const OutputToSkip& output;
  // Every folder listed, the root first. The walk moves their entries into
  // `found`.
  std::vector<FolderListing> folders;
  std::vector<FoundEntry> found;
};

// Why a listed folder could not be opened, besides errno's values: what is
// at its path is not that folder.
constexpr int kFolderChanged = -1;

// Opens `folder`, with the open(2) `flags`, below the root, when it is still
// the folder its parent's listing saw: the descriptor, or -1 with the cause
// in `*error`.
int OpenListedFolder(const Scan& scan, const FolderListing& folder, int flags,
                     int* error) {
  // The files of a folder whose path the system cannot take whole could not
  // be named by their paths: such a folder stays out of reach, as it always
  // was.
  if (folder.path.size() >= PATH_MAX) {
    *error = ENAMETOOLONG;
    return -1;
  }
  const int fd = scan.game_folder.OpenPath(folder.path, flags);
  if (fd < 0) {
    // Gone, or a link or a file in its place, or one of the folders above.
    const bool gone = errno == ENOENT || errno == ENOTDIR ||
                      errno == ELOOP || errno == EXDEV;
    *error = gone ? kFolderChanged : errno;
    return -1;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    *error = errno;
    close(fd);
    return -1;
  }
  if (!FileIdentityOf(info).IsSameFileAs(folder.identity)) {
    *error = kFolderChanged;
    close(fd);
    return -1;
  }
  return fd;
}

// What the walk makes of the regular file `name` at `source_path`, found in
// the folder listed as `folder`, into `entries`. Only the folder listing is
// consulted here: the files are matched against the rules and identified
// afterwards, on all cores.
void WalkFile(std::string source_path, absl::string_view name, size_t folder,
              const Scan& scan, std::vector<FoundEntry>& entries) {
  // A named temporary is the bundle writer's own, never the game's: a
  // partial bundle that a killed run left in the game folder is not packed.
  if (IsArchiveTemporaryName(name) ||
      scan.output.IsAtItsPath(source_path, name)) {
    return;
  }
  // Below the root the walk enters no link, so every entry's path is the
  // root's, as given, followed by real names: its path relative to the root
  // is what follows the root's text. Making both sides canonical first, as
  // fs::relative does, would ask the file system again about every folder
  // above the file, for every file.
  std::string entry_name = absl::StrCat(
      kGameFileEntryPrefix, scan.game_folder.RelativePath(source_path));
  entries.push_back({FoundEntry::Kind::kFile, std::move(source_path),
                     std::move(entry_name), folder});
}

// The type of `entry` of the folder listing `listing`, as the listing gives
// it, or as the folder's file system tells for a folder (with what tells it
// from another, into `*identity`) and where the listing does not tell; false
// with errno set when it cannot be told.
bool LookUpEntry(DIR* listing, const dirent& entry, unsigned char* type,
                 FileIdentity* identity) {
  *type = entry.d_type;
  if (*type != DT_UNKNOWN && *type != DT_DIR) return true;
  struct stat info;
  if (fstatat(dirfd(listing), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // A folder gone since the listing named it: its own listing finds
    // nothing where it was.
    return *type == DT_DIR && errno == ENOENT;
  }
  *type = S_ISLNK(info.st_mode)   ? DT_LNK
          : S_ISDIR(info.st_mode) ? DT_DIR
          : S_ISREG(info.st_mode) ? DT_REG
                                  : DT_UNKNOWN;
  *identity = FileIdentityOf(info);
  return true;
}

// Lists the folder of index `index`, up to the first entry whose type
// cannot be told. Symbolic links are met, never followed.
void ListFolder(const Scan& scan, size_t index, FolderListing& folder) {
  if (scan_hooks != nullptr && scan_hooks->before_listing) {
    scan_hooks->before_listing(folder.path);
  }
  const ScopedOpenFileSlot slot;
  int error = 0;
  const int fd =
      OpenListedFolder(scan, folder, O_RDONLY | O_DIRECTORY, &error);
  DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    if (fd >= 0) {
      error = errno;
      close(fd);
    }
    if (error == kFolderChanged) {
      folder.changed = true;
    } else {
      folder.error = {error, std::generic_category()};
    }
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
    FileIdentity identity;
    if (!LookUpEntry(listing, *entry, &type, &identity)) {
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
        folder.subfolders.push_back(identity);
        break;
      case DT_REG:
        WalkFile(std::move(path), name, index, scan, folder.entries);
        break;
    }
  }
  closedir(listing);
}

// Appends the entries of the root's listing to `found`, each folder's
// entries in its place. Returns the first listing, in that order, that
// failed or found its folder changed, or null. It keeps its place in each
// open folder on a stack of its own: folders may nest as deep as paths
// allow, deeper than a small call stack would hold.
const FolderListing* AppendInWalkOrder(std::vector<FolderListing>& listings,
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
      if (listing.error || listing.changed) return &listing;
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
  return nullptr;
}

// Walks the game folder depth first, in the order its folders list their
// entries, meeting each folder's entries before those of the next one in
// its parent, into scan.found. A folder that cannot be listed, or is no
// longer the folder its parent's listing saw, stops it: whatever the walk
// found before, the one event of that is all it reports. The folders of
// each depth are listed on all cores.
absl::Status WalkGameFolder(Scan& scan, const FileIdentity& root) {
  std::vector<FolderListing>& listings = scan.folders;
  listings.push_back({scan.game_folder.path(), root});
  size_t depth_begin = 0;
  while (depth_begin < listings.size()) {
    const size_t depth_end = listings.size();
    ParallelFor(depth_end - depth_begin, [&](size_t i) {
      ListFolder(scan, depth_begin + i, listings[depth_begin + i]);
    });
    for (size_t i = depth_begin; i < depth_end; ++i) {
      size_t subfolder = 0;
      for (FoundEntry& entry : listings[i].entries) {
        if (entry.kind != FoundEntry::Kind::kFolder) continue;
        entry.folder = listings.size();
        FolderListing child{std::move(entry.source_path),
                            listings[i].subfolders[subfolder++]};
        listings.push_back(std::move(child));
      }
    }
    depth_begin = depth_end;
  }
  size_t count = 0;
  for (const FolderListing& folder : listings) count += folder.entries.size();
  ReservePrefaulted(scan.found, count);
  const FolderListing* failed = AppendInWalkOrder(listings, scan.found);
  if (failed == nullptr) return absl::OkStatus();
  if (failed->changed) return FolderChangedEvent(failed->path);
  return ScanErrorEvent(failed->error, scan.game_folder.path(),
                        scan.options.output_path);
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
  // A path the system cannot take whole names a file that no other program
  // could open by it: it is reported now, as it always was.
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
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].kind != FoundEntry::Kind::kFile) continue;
    if (runs.empty() || found[i].folder != found[runs.back().begin].folder ||
        i - runs.back().begin >= kRunLength) {
      runs.push_back({i, i + 1});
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
// included, into `identities`, in their folder, opened below the root. False,
// with nothing identified, when the folder is no longer the one its parent's
// listing saw.
bool IdentifyRun(Scan& scan, const FolderRun& run,
                 std::vector<absl::optional<absl::StatusOr<FileIdentity>>>&
                     identities) {
  const FolderListing& folder = scan.folders[scan.found[run.begin].folder];
  if (scan_hooks != nullptr && scan_hooks->before_identifying) {
    scan_hooks->before_identifying(folder.path);
  }
  // One slot for the folder and the file open at once.
  const ScopedOpenFileSlot slot;
  int error = 0;
  const int folder_fd =
      OpenListedFolder(scan, folder, O_PATH | O_DIRECTORY, &error);
  if (error == kFolderChanged) return false;
  for (size_t i = run.begin; i < run.end; ++i) {
    FoundEntry& entry = scan.found[i];
    if (entry.kind != FoundEntry::Kind::kFile) continue;
    entry.kind = KindByRules(entry, scan);
    if (entry.kind != FoundEntry::Kind::kFile) continue;
    const std::string& path = entry.source_path;
    // A folder that cannot be opened gives each of its files its reason.
    identities[i] = folder_fd >= 0
                        ? IdentifyGameFileAt(
                              folder_fd, path.c_str() + path.rfind('/') + 1,
                              path)
                        : IdentificationFailure(path, error);
  }
  if (folder_fd >= 0) close(folder_fd);
  return true;
}

// The identities of the files found that the rules include, on all cores:
// for many small files, matching and checking each one takes longer than
// the walk itself. Fails alone with the event of the first folder, in the
// order of the walk, that was no longer the one its parent's listing saw.
absl::StatusOr<std::vector<absl::optional<absl::StatusOr<FileIdentity>>>>
IdentifyFoundFiles(Scan& scan) {
  std::vector<absl::optional<absl::StatusOr<FileIdentity>>> identities;
  ReservePrefaulted(identities, scan.found.size());
  identities.resize(scan.found.size());
  const std::vector<FolderRun> runs = FolderRuns(scan.found);
  std::vector<uint8_t> unchanged(runs.size());
  ParallelFor(runs.size(), [&](size_t i) {
    unchanged[i] = IdentifyRun(scan, runs[i], identities);
  });
  for (size_t i = 0; i < runs.size(); ++i) {
    if (!unchanged[i]) {
      return FolderChangedEvent(
          scan.folders[scan.found[runs[i].begin].folder].path);
    }
  }
  return identities;
}

// Turns what the walk found into the game files, with the identity of each
// by its position, and their events, in the order the walk met them. Fails
// alone when a folder changed, or the process ran out of descriptors or
// memory, while identifying them.
absl::Status ListFoundFiles(Scan& scan, GameFileList& files,
                            std::vector<FileIdentity>& identities,
                            absl::Status& events) {
  ASSIGN_OR_RETURN(
      const std::vector<absl::optional<absl::StatusOr<FileIdentity>>>
          identified,
      IdentifyFoundFiles(scan));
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
                         {"ROOT_FOLDER_PATH", scan.game_folder.path()}});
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
// in byte order of their names, each opened below the game folder.
std::shared_ptr<CompressedFiles> StartCompressing(
    const GameFileList& files, const std::vector<FileIdentity>& identities,
    const ConfinedFolder& game_folder) {
  std::vector<uint32_t> order(files.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&files](uint32_t a, uint32_t b) {
    return files[a].second < files[b].second;
  });
  auto started = std::make_shared<CompressedFiles>();
  started->Reserve(files.size());
  for (const uint32_t i : order) {
    started->Add(files[i].first, identities[i], &game_folder);
  }
  started->Start();
  return started;
}

// The root folder, held open for the whole run: the scan lists it and every
// folder below it, and the files are packed, through its descriptor. Its
// path, as given, may hold links; what it names now is the game folder.
absl::StatusOr<std::shared_ptr<const ConfinedFolder>> OpenGameFolder(
    const std::string& root, absl::string_view output_path,
    FileIdentity* identity) {
  errno = EINVAL;  // for a path that a NUL byte would cut short
  const int fd = root.find('\0') == std::string::npos
                     ? open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                     : -1;
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    const std::error_code error(errno, std::generic_category());
    if (fd >= 0) close(fd);
    return ScanErrorEvent(error, root, output_path);
  }
  *identity = FileIdentityOf(info);
  return std::make_shared<const ConfinedFolder>(root, fd);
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
  return ManagedInstallBundle(std::move(bundle_config),
                              std::move(upload_config), *std::move(files),
                              std::move(scan.identities),
                              std::move(scan.folder), std::move(scan.started));
}

absl::StatusOr<GameFileList> CollectGameFiles(
    const ZebTorvPublishingConfig& config, const FileRules& rules,
    const GameFileScanOptions& options, GameFileScan* result) {
  absl::Status events = MakeEventStatus();
  GameFileList files;
  const OutputToSkip output(options.output_path);
  FileIdentity root;
  ASSIGN_OR_RETURN(
      std::shared_ptr<const ConfinedFolder> game_folder,
      OpenGameFolder(config.root_folder_path, options.output_path, &root));
  Scan scan{*game_folder, rules, options, output, {}, {}};
  RETURN_IF_ERROR(WalkGameFolder(scan, root));
  std::vector<FileIdentity> identities;
  RETURN_IF_ERROR(ListFoundFiles(scan, files, identities, events));
  // The names and the attributes are checked while the files are
  // compressed: all of it is needed before the archive is written. Declared
  // after the files and their folder, which it reads: on any return, it
  // stops first.
  std::shared_ptr<CompressedFiles> compressing;
  if (result != nullptr && !HasEvents(events) &&
      options.may_compress_early && options.may_compress_early()) {
    compressing = StartCompressing(files, identities, *game_folder);
  }
  events = MergeEvents(std::move(events), ValidateWindowsFileNames(
                                              files, config.root_folder_path));
  if (HasEvents(events)) return events;
  if (result != nullptr) {
    result->identities = std::move(identities);
    result->folder = std::move(game_folder);
    result->started = std::move(compressing);
  }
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

ScopedGameScanHooksForTesting::ScopedGameScanHooksForTesting(
    GameScanHooksForTesting hooks)
    : hooks_(std::move(hooks)) {
  scan_hooks = &hooks_;
}

ScopedGameScanHooksForTesting::~ScopedGameScanHooksForTesting() {
  scan_hooks = nullptr;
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
