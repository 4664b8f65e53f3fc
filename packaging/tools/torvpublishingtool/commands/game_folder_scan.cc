#include "packaging/tools/torvpublishingtool/commands/game_folder_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/io/zip/archive_file.h"
#include "packaging/tools/torvpublishingtool/commands/folder_repeats.h"
#include "portable/core/file.h"
#include "portable/core/memory_prefault.h"
#include "portable/core/open_file_slots.h"
#include "portable/core/parallel_for.h"
#include "util/file/file_util.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {
namespace {

namespace fs = std::filesystem;

using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

const GameScanHooksForTesting* scan_hooks = nullptr;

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

// The one event that ends a scan on a file-system error `error`.
absl::Status ScanErrorEvent(int error, absl::string_view root,
                            absl::string_view output_path) {
  if (file::IsOutOfResources(error)) {
    return ResourceFailureEvent(
        absl::ResourceExhaustedError(
            std::error_code(error, std::generic_category()).message()),
        output_path);
  }
  const EventCode code = error == EACCES
                             ? EventCode::ROOT_FOLDER_PATH_PERMISSION_DENIED
                             : EventCode::ROOT_FOLDER_PATH_NOT_SCANNABLE;
  return RecordEvent(code, {{"ROOT_FOLDER_PATH", std::string(root)}});
}

// The event of a root folder that could not be opened with `error`: one
// that is a file now, though its check found a folder, is reported as that
// check reports a file.
absl::Status RootOpenFailureEvent(int error, const std::string& root,
                                  absl::string_view output_path) {
  if (error == ENOTDIR && file_util::Exists(root) &&
      !file_util::IsDirectory(root)) {
    return RecordEvent(EventCode::ROOT_FOLDER_PATH_NOT_A_DIRECTORY,
                       {{"ROOT_FOLDER_PATH", root}});
  }
  return ScanErrorEvent(error, root, output_path);
}

// A path made absolute against the working folder and normalised.
std::string AbsolutePath(absl::string_view path) {
  if (file_util::IsAbsolutePath(path)) return file_util::NormalizePath(path);
  std::error_code error;
  const fs::path current = fs::current_path(error);
  return file_util::NormalizePath(
      file_util::JoinPath(error ? "" : current.string(), path));
}

// The event of a file or folder at `path` that cannot be packed for the
// reason `message`.
absl::Status SourceAdditionError(absl::string_view path,
                                 absl::string_view message) {
  return RecordEvent(EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                     {{"FILE_PATH", std::string(path)},
                      {"ERROR_MESSAGE", std::string(message)}});
}

// The one event of a scan that found, where a folder had been listed, a
// link, another folder, nothing, or the folder changed: what it would list
// or pack now is not what the scan saw.
absl::Status FolderChangedEvent(absl::string_view folder) {
  return SourceAdditionError(
      folder, "the folder changed while the game folder was scanned");
}

// The one event of a scan that found the folder at `path` showing again the
// folder at `ancestor`, which holds it, without end: a file system that
// follows links itself showed a link to a folder above as that folder.
absl::Status FolderShownAgainEvent(absl::string_view path,
                                   absl::string_view ancestor) {
  return SourceAdditionError(path,
                             absl::StrCat("the folder shows again ", ancestor,
                                          ", which holds it, without end"));
}

// The bundle's output, which the scan leaves out.
class OutputToSkip {
 public:
  explicit OutputToSkip(absl::string_view output_path) {
    if (output_path.empty()) return;
    absolute_path_ = AbsolutePath(output_path);
    name_ = std::string(file_util::Basename(absolute_path_));
    // Held open while the scan lives, so that no other file takes its
    // number, nor another file system its device, meanwhile. Not through a
    // link: the write replaces the link, not what it names.
    if (output_path.find('\0') != absl::string_view::npos) return;
    fd_ =
        open(std::string(output_path).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return;
    absl::StatusOr<FileIdentity> identity = IdentifyFd(fd_);
    if (identity.ok()) identity_ = *identity;
  }
  OutputToSkip(const OutputToSkip&) = delete;
  OutputToSkip& operator=(const OutputToSkip&) = delete;
  ~OutputToSkip() {
    if (fd_ >= 0) close(fd_);
  }

  // Whether the file at `source_path`, named `name`, is at the output's
  // path: the output, or what another run put there since.
  bool IsAtItsPath(absl::string_view source_path,
                   absl::string_view name) const {
    // Only a name like the output's is worth a closer look.
    if (name_.empty() || name != name_) return false;
    return AbsolutePath(source_path) == absolute_path_;
  }

  // Whether `identity` is surely that of the output file, whatever the path
  // it was found by.
  bool IsIt(const FileIdentity& identity) const {
    // Where the file system keeps no inode numbers, only the path can tell:
    // a game file alike in size and times is still a game file.
    return identity_.has_value() && identity.IsSameFileAs(*identity_);
  }

 private:
  std::string absolute_path_;
  std::string name_;
  int fd_ = -1;
  absl::optional<FileIdentity> identity_;
};

// Where a repetition of folders was seen to end: its step, in folders, and
// the depth below the root of the folder where it ended.
struct RepetitionEnd {
  size_t step;
  size_t depth;
};

// One folder of the game folder: what it was when its parent was listed,
// and just before its own listing, its entries in the order its listing gave
// them, and what cut the listing short, which comes after them.
struct FolderListing {
  FolderListing(std::string path, const FileIdentity& identity, size_t parent)
      : path(std::move(path)),
        identity(identity),
        listed(identity),
        parent(parent) {}

  std::string path;
  // What the folder was when its parent's listing met it (the root: when
  // it was opened): the folder it must be when it is opened to be listed.
  FileIdentity identity;
  // What it was just before it was listed: what it must still be whenever
  // it is opened again, until the last file was identified. Its state
  // before its listing is no part of what the scan saw.
  FileIdentity listed;
  std::vector<FoundEntry> entries;
  // What each folder among the entries was, in their order.
  std::vector<FileIdentity> subfolders;
  int error = 0;
  // What was at its path was no longer that folder, or an entry of its
  // listing was gone before it was looked at.
  bool changed = false;
  // The listing of the folder that holds it; kNoParent for the root.
  size_t parent;
  // Where its file system keeps no inode numbers for life, and it was
  // listed whole, what its listing showed, for the folders below it to be
  // compared with.
  absl::optional<uint64_t> print;
  // The listing of the folder that holds it and that it shows again
  // without end, whose entries it does not repeat.
  absl::optional<size_t> shows_again;
  // Where the repetition that its listing and those above it show was seen
  // to end, by its own walk or one from above on the same way: the folders
  // below it on that way need not walk it again.
  absl::optional<RepetitionEnd> repetition_end;
};

inline constexpr size_t kNoParent = SIZE_MAX;

// What one scan carries from the walk of the folder to its identities.
struct Scan {
  // The root folder held open, with its path as given: every folder and
  // file below it is opened below it, never by its path.
  const ConfinedFolder& game_folder;
  const GameFolderScanOptions& options;
  const OutputToSkip output;
  // Every folder listed, the root first. The walk moves their entries into
  // `found`, and then lets them go.
  std::vector<FolderListing> folders;
  std::vector<FoundEntry> found;
};

// Why a listed folder could not be opened, besides errno's values: what is
// at its path is not that folder.
constexpr int kFolderChanged = -1;

// Opens the folder of listing `index`, with the open(2) `flags`, below the
// root by its path, and tells what is there now into `*now`: the
// descriptor, or -1 with the cause in `*error` (kFolderChanged: no folder
// is there).
int OpenAtItsPath(const Scan& scan, size_t index, int flags, FileIdentity* now,
                  int* error) {
  const FolderListing& folder = scan.folders[index];
  // The files of a folder whose path the system cannot take whole could not
  // be named by their paths: such a folder stays out of reach, as it always
  // was.
  if (folder.path.size() >= PATH_MAX) {
    *error = ENAMETOOLONG;
    return -1;
  }
  const int fd = scan.game_folder.OpenPath(folder.path, flags);
  if (fd < 0) {
    // Gone, or a link, a file or a FIFO in its place, or in one of the
    // folders above.
    const bool gone =
        errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EXDEV;
    *error = gone ? kFolderChanged : errno;
    return -1;
  }
  *error = IdentifyAt(fd, "", AT_EMPTY_PATH, now);
  if (*error != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens the folder of listing `index` below the root by its path, when it
// is still what it was just before it was listed: the descriptor, or -1 with
// the cause in `*error`.
int OpenListedFolder(const Scan& scan, size_t index, int* error) {
  FileIdentity now;
  const int fd = OpenAtItsPath(scan, index, O_PATH | O_DIRECTORY, &now, error);
  if (fd >= 0 && !IsUnchanged(scan.folders[index].listed, now)) {
    close(fd);
    *error = kFolderChanged;
    return -1;
  }
  return fd;
}

// A descriptor of the folder of listing `index` while the object lives,
// opened as OpenListedFolder opens it.
class ListedFolderFd {
 public:
  ListedFolderFd(const Scan& scan, size_t index)
      : fd_(OpenListedFolder(scan, index, &error_)) {}
  ListedFolderFd(const ListedFolderFd&) = delete;
  ListedFolderFd& operator=(const ListedFolderFd&) = delete;
  ~ListedFolderFd() {
    if (fd_ >= 0) close(fd_);
  }

  // -1 when the folder could not be opened, for the reason error() gives:
  // kFolderChanged, or errno's value.
  int fd() const { return fd_; }
  int error() const { return error_; }

 private:
  int error_ = 0;
  int fd_;
};

// What the walk makes of the regular file `name` at `source_path`, found in
// the folder listed as `folder`, into `entries`. Only the folder listing is
// consulted here: the files are classified and identified afterwards, on
// all cores.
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

// The type of the entry `name` at `path` of the folder listing `listing`,
// as the listing gives it (`type`), or as the folder's file system tells for
// a folder (with what tells it from another into `*identity`: a link or a
// file may have taken its place since the listing named it) and where the
// listing does not tell; 0, or errno's value when it cannot be told
// (ENOENT: gone since the listing named it).
int LookUpEntry(DIR* listing, const char* name, const std::string& path,
                unsigned char* type, FileIdentity* identity) {
  if (*type != DT_UNKNOWN && *type != DT_DIR) return 0;
  if (scan_hooks != nullptr && scan_hooks->before_looking_up) {
    scan_hooks->before_looking_up(path);
  }
  const int error =
      IdentifyAt(dirfd(listing), name, AT_SYMLINK_NOFOLLOW, identity);
  if (error == 0) *type = IFTODT(identity->mode);
  return error;
}

// Opens the folder of listing `index` below the root by its path to read its
// entries, when it is still the folder its parent's listing saw, taking what
// it is now into folder.listed: the descriptor, or -1 with the cause in
// `*error`.
int OpenToList(const Scan& scan, size_t index, FolderListing& folder,
               int* error) {
  const int fd =
      OpenAtItsPath(scan, index, O_RDONLY | O_DIRECTORY, &folder.listed, error);
  if (fd >= 0 && !MayBeSameFile(folder.identity, folder.listed)) {
    close(fd);
    *error = kFolderChanged;
    return -1;
  }
  return fd;
}

// Whether a folder whose identity is `identity` may show a folder that holds
// it again: where its file system keeps inode numbers for life, the number
// would tell, and no link is followed; a placeholder holds nothing.
bool MayShowAnAncestorAgain(const FileIdentity& identity) {
  return !identity.HasKeptInode() && identity.kept != Kept::kPlace;
}

// The step, in folders, of the repetition that the prints of the folders
// of `line` (listings, the nearest first) show: the smallest q for which
// the first prints as the one q above it, and so does each of the q folders
// above it, as far as the line goes up. Only that step is walked. Below a
// folder shown again the prints repeat with the step of the repetition
// without end, and some folder down the way shows no shorter step over two
// steps of folders; the folders of a chain alike all show the step 1,
// which one walk from the chain's top tells for them all.
absl::optional<size_t> RepetitionStep(const Scan& scan,
                                      const std::vector<size_t>& line) {
  const auto print = [&](size_t i) { return scan.folders[line[i]].print; };
  for (size_t step = 1; step < line.size(); ++step) {
    bool repeats = true;
    for (size_t i = 0; repeats && i <= step && i + step < line.size(); ++i) {
      repeats = print(i).has_value() && print(i) == print(i + step);
    }
    if (repeats) return step;
  }
  return absl::nullopt;
}

// Tells into `folder`, of index `index`, listed whole and printed, whether
// it shows a folder above it again without end, or where the repetition
// that it shows was seen to end.
void FindAncestorShownAgain(const Scan& scan, size_t index,
                            FolderListing& folder) {
  // The folder, and those above it up to the root.
  std::vector<size_t> line;
  for (size_t i = index; i != kNoParent; i = scan.folders[i].parent) {
    line.push_back(i);
  }
  const absl::optional<size_t> step = RepetitionStep(scan, line);
  if (!step.has_value()) return;
  const size_t depth = line.size() - 1;
  const FolderListing& ancestor = scan.folders[line[*step]];
  const absl::optional<RepetitionEnd>& above =
      scan.folders[folder.parent].repetition_end;
  // The walk from the folder above, with the same step, went this way (the
  // folder is named as the one a step above it) and saw the repetition end
  // where the walk from here would compare the same folders.
  if (above.has_value() && above->step == *step &&
      above->depth >= depth + *step &&
      file_util::Basename(folder.path) == file_util::Basename(ancestor.path)) {
    folder.repetition_end = above;
    return;
  }
  size_t end_below = 0;
  if (ShowsAgainWithoutEnd(scan.game_folder, ancestor.path, folder.path,
                           &end_below)) {
    folder.shows_again = line[*step];
  } else {
    folder.repetition_end = RepetitionEnd{*step, depth + end_below};
  }
}

// Lists the folder of index `index`, up to the first entry whose type
// cannot be told. Symbolic links are met, never followed. A folder that
// shows one of the folders that hold it again keeps no entries.
void ListFolder(const Scan& scan, size_t index, FolderListing& folder) {
  if (scan_hooks != nullptr && scan_hooks->before_listing) {
    scan_hooks->before_listing(folder.path);
  }
  const ScopedOpenFileSlot slot;
  int error = 0;
  const int fd = OpenToList(scan, index, folder, &error);
  DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    if (fd >= 0) {
      error = errno;
      close(fd);
    }
    if (error == kFolderChanged) {
      folder.changed = true;
    } else {
      folder.error = error;
    }
    return;
  }
  std::string prefix = folder.path;
  if (!absl::EndsWith(prefix, "/")) prefix.push_back('/');
  // Only where a folder may show one above it again is its listing printed.
  const bool printing = MayShowAnAncestorAgain(folder.listed);
  ListingPrint print;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      folder.error = errno;
      break;
    }
    const absl::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    std::string path = absl::StrCat(prefix, name);
    unsigned char type = entry->d_type;
    FileIdentity identity;
    error = LookUpEntry(listing, entry->d_name, path, &type, &identity);
    if (error == ENOENT) {
      // Named by the listing, gone when looked at: the folder changed.
      folder.changed = true;
      break;
    }
    if (error != 0) {
      folder.error = error;
      break;
    }
    if (printing) print.Add(name, type, type == DT_DIR ? &identity : nullptr);
    switch (type) {
      case DT_LNK:
        // Following it could pack files from outside the game folder.
        folder.entries.push_back(
            {FoundEntry::Kind::kSymlink, std::move(path), ""});
        break;
      case DT_DIR:
        folder.entries.push_back(
            {FoundEntry::Kind::kFolder, std::move(path), ""});
        folder.subfolders.push_back(identity);
        break;
      case DT_REG:
        WalkFile(std::move(path), name, index, scan, folder.entries);
        break;
    }
  }
  closedir(listing);
  if (folder.error != 0 || folder.changed || !printing) return;
  folder.print = print.value();
  FindAncestorShownAgain(scan, index, folder);
  if (folder.shows_again.has_value()) {
    folder.entries = std::vector<FoundEntry>();
    folder.subfolders = std::vector<FileIdentity>();
  }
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
      if (listing.error != 0 || listing.changed ||
          listing.shows_again.has_value()) {
        return &listing;
      }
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
  listings.emplace_back(scan.game_folder.path(), root, kNoParent);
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
        FolderListing child(std::move(entry.source_path),
                            listings[i].subfolders[subfolder++], i);
        listings.push_back(std::move(child));
      }
    }
    depth_begin = depth_end;
  }
  size_t count = 0;
  for (const FolderListing& folder : listings) count += folder.entries.size();
  ReservePrefaulted(scan.found, count);
  const FolderListing* failed = AppendInWalkOrder(listings, scan.found);
  // What is left of the entries moved: room that the threads listing the
  // folders allocated, and that the rest of the scan does not need.
  for (FolderListing& folder : listings) {
    folder.entries = std::vector<FoundEntry>();
    folder.subfolders = std::vector<FileIdentity>();
  }
  if (failed == nullptr) return absl::OkStatus();
  if (failed->changed) return FolderChangedEvent(failed->path);
  if (failed->shows_again.has_value()) {
    return FolderShownAgainEvent(failed->path,
                                 listings[*failed->shows_again].path);
  }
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
  return SourceAdditionError(path, message);
}

// 0 when this process may open the file `name` of the folder open as
// `folder_fd` (or AT_FDCWD) for reading, errno's value otherwise. The file is
// asked, not opened: it is opened once, when it is packed, and opening
// files on many threads at once contends for the process's descriptor table.
int ReadPermissionError(int folder_fd, const char* name) {
  if (faccessat(folder_fd, name, R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) {
    return 0;
  }
  // Some sandboxes refuse the question itself (EPERM), and older systems
  // cannot answer it: the file is then opened, which tells for sure; a FIFO
  // or link swapped in meanwhile neither blocks nor is followed.
  if (errno != ENOSYS && errno != EINVAL && errno != EPERM) return errno;
  const int fd =
      openat(folder_fd, name,
             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  close(fd);
  return 0;
}

// What is at `name` of the folder open as `folder_fd` (or AT_FDCWD), whose
// full path is `path`, when it is a regular file; looking it up in its
// folder spares walking the whole path again for every file.
absl::StatusOr<FileIdentity> LookUpGameFileAt(int folder_fd, const char* name,
                                              absl::string_view path) {
  // A path the system cannot take whole names a file that no other program
  // could open by it: it is reported now, as it always was.
  if (path.size() >= PATH_MAX) return IdentificationFailure(path, ENAMETOOLONG);
  FileIdentity identity;
  const int error = IdentifyAt(folder_fd, name, AT_SYMLINK_NOFOLLOW, &identity);
  if (error != 0) return IdentificationFailure(path, error);
  // Anything but a regular file cannot be read as a game file.
  if (!identity.IsRegularFile()) return NotReadable(path);
  return identity;
}

// `identity`, of the file `name` of the folder open as `folder_fd`, once
// this process may read that file.
absl::StatusOr<FileIdentity> ReadableFile(int folder_fd, const char* name,
                                          absl::string_view path,
                                          const FileIdentity& identity) {
  const int error = ReadPermissionError(folder_fd, name);
  if (error != 0) return IdentificationFailure(path, error);
  return identity;
}

// IdentifyGameFile for the file `name` of the folder open as `folder_fd`.
absl::StatusOr<FileIdentity> IdentifyGameFileAt(int folder_fd, const char* name,
                                                absl::string_view path) {
  ASSIGN_OR_RETURN(const FileIdentity identity,
                   LookUpGameFileAt(folder_fd, name, path));
  return ReadableFile(folder_fd, name, path, identity);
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

using Identities = std::vector<absl::optional<absl::StatusOr<FileIdentity>>>;

// Identifies the file `entry` of the folder open as `folder_fd`, or marks
// it excluded when it is the bundle's output, whatever its permissions.
absl::optional<absl::StatusOr<FileIdentity>> IdentifyFoundFile(
    const Scan& scan, int folder_fd, FoundEntry& entry) {
  if (scan_hooks != nullptr && scan_hooks->before_identifying_file) {
    scan_hooks->before_identifying_file(entry.source_path);
  }
  const std::string& path = entry.source_path;
  const char* name = path.c_str() + path.rfind('/') + 1;
  const absl::StatusOr<FileIdentity> identity =
      LookUpGameFileAt(folder_fd, name, path);
  if (!identity.ok()) return identity;
  if (scan.output.IsIt(*identity)) {
    entry.kind = FoundEntry::Kind::kExcluded;
    return absl::nullopt;
  }
  return ReadableFile(folder_fd, name, path, *identity);
}

// Classifies the files of `run` and identifies those kept, into
// `identities`, in their folder, opened below the root. False, with nothing
// identified, when the folder is no longer what it was when it was listed.
bool IdentifyRun(Scan& scan, const FolderRun& run, Identities& identities) {
  const size_t index = scan.found[run.begin].folder;
  if (scan_hooks != nullptr && scan_hooks->before_identifying) {
    scan_hooks->before_identifying(scan.folders[index].path);
  }
  // One slot for the folder and the file open at once.
  const ScopedOpenFileSlot slot;
  const ListedFolderFd folder(scan, index);
  if (folder.error() == kFolderChanged) return false;
  for (size_t i = run.begin; i < run.end; ++i) {
    FoundEntry& entry = scan.found[i];
    if (entry.kind != FoundEntry::Kind::kFile) continue;
    if (scan.options.classify) entry.kind = scan.options.classify(entry);
    if (entry.kind != FoundEntry::Kind::kFile) continue;
    // A folder that cannot be opened gives each of its files its reason.
    identities[i] =
        folder.fd() >= 0
            ? IdentifyFoundFile(scan, folder.fd(), entry)
            : IdentificationFailure(entry.source_path, folder.error());
  }
  return true;
}

// The identities of the files found that the caller keeps, on all cores:
// for many small files, classifying and checking each one takes longer than
// the walk itself. Fails alone with the event of the first folder, in the
// order of the walk, that was no longer what it was when it was listed, or
// when the process ran out of descriptors or memory.
absl::Status IdentifyFoundFiles(Scan& scan, Identities& identities) {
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
  for (const auto& identity : identities) {
    if (identity.has_value() && IsResourceFailure(identity->status())) {
      return ResourceFailureEvent(identity->status(), scan.options.output_path);
    }
  }
  return absl::OkStatus();
}

// A file or folder as one mount shows it, whatever its state: one folder
// that a bind mount shows at a second place is another one there.
using FileKey = std::tuple<uint64_t, uint64_t, uint64_t>;

FileKey KeyOf(const FileIdentity& identity) {
  return {identity.mount, identity.device, identity.inode};
}

// Fails as changed when one folder was met under two paths through one
// mount: folders have no hard links, so no state of the game folder shows
// one twice, but two folders exchanged between two lookups of one listing
// do. A folder whose inode number its file system does not keep tells
// nothing.
absl::Status CheckEachFolderMetOnce(const Scan& scan) {
  absl::flat_hash_set<FileKey> met;
  met.reserve(scan.folders.size());
  for (const FolderListing& folder : scan.folders) {
    if (!folder.identity.HasKeptInode()) continue;
    if (!met.insert(KeyOf(folder.identity)).second) {
      return FolderChangedEvent(folder.path);
    }
  }
  return absl::OkStatus();
}

// The number of names under which each file was met, by file.
using NameCounts = absl::flat_hash_map<FileKey, uint32_t>;

// The identity of file `i`, when it was identified and its file system
// keeps its inode number.
const FileIdentity* KnownIdentity(const Identities& identities, size_t i) {
  if (!identities[i].has_value() || !identities[i]->ok()) return nullptr;
  const FileIdentity& identity = **identities[i];
  return identity.HasKeptInode() ? &identity : nullptr;
}

// Counts the names of each file into `*names`, and fails as changed when one
// file was met under more names in one mount than it has links: two files
// that exchanged names between their identifications, which their folder's
// times may not show on a coarse clock. A link count of 0 is one the file
// system does not tell.
absl::Status CheckNamesAgainstLinks(const Scan& scan,
                                    const Identities& identities,
                                    NameCounts* names) {
  for (size_t i = 0; i < identities.size(); ++i) {
    const FileIdentity* identity = KnownIdentity(identities, i);
    if (identity == nullptr) continue;
    if (++(*names)[KeyOf(*identity)] > identity->links &&
        identity->links != 0) {
      return GameFileChangedEvent(scan.found[i].source_path);
    }
  }
  return absl::OkStatus();
}

// Fails as changed when a name of a file met under several names no longer
// names it, as it was, now that the last file was identified: two such
// files that exchanged names, each with a name outside the game folder
// too, keep their link counts, and on a coarse clock their folders' times.
// Each name is looked at through its folder.
absl::Status CheckNamesStillNameTheirFiles(const Scan& scan,
                                           const Identities& identities,
                                           const NameCounts& names) {
  for (size_t i = 0; i < identities.size(); ++i) {
    const FileIdentity* identity = KnownIdentity(identities, i);
    if (identity == nullptr || names.at(KeyOf(*identity)) < 2) continue;
    const FoundEntry& entry = scan.found[i];
    const ListedFolderFd folder(scan, entry.folder);
    if (folder.fd() < 0) {
      return folder.error() == kFolderChanged
                 ? FolderChangedEvent(scan.folders[entry.folder].path)
                 : ScanErrorEvent(folder.error(), scan.game_folder.path(),
                                  scan.options.output_path);
    }
    const std::string& path = entry.source_path;
    FileIdentity now;
    const int error =
        IdentifyAt(folder.fd(), path.c_str() + path.rfind('/') + 1,
                   AT_SYMLINK_NOFOLLOW, &now);
    if (file::IsOutOfResources(error)) {
      return ScanErrorEvent(error, scan.game_folder.path(),
                            scan.options.output_path);
    }
    if (error != 0 || !IsUnchanged(*identity, now)) {
      return GameFileChangedEvent(path);
    }
  }
  return absl::OkStatus();
}

// Records under which name each folder and file was found, where its file
// system keeps numbers while the kernel remembers a file, into `*names`.
// Fails as changed at the first found under a number found under another
// name before: it moved between the two findings, as two files or folders
// exchanged through the mount do, which on a coarse clock may change no
// time of theirs.
absl::Status RecordNamesFound(const Scan& scan, const Identities& identities,
                              NumberNames* names) {
  for (const FolderListing& folder : scan.folders) {
    if (!names->Add(folder.identity, folder.path) ||
        !names->Add(folder.listed, folder.path)) {
      return FolderChangedEvent(folder.path);
    }
  }
  for (size_t i = 0; i < identities.size(); ++i) {
    if (!identities[i].has_value() || !identities[i]->ok()) continue;
    const std::string& path = scan.found[i].source_path;
    if (!names->Add(**identities[i], path)) return GameFileChangedEvent(path);
  }
  return absl::OkStatus();
}

// How a folder stood once the last file was identified: whether it was
// still at its path, and still what it was just before its listing; 0, or
// kFolderChanged, or errno's value when that could not be told.
struct FolderState {
  int place = 0;
  int contents = 0;
};

// How folder `index` stood once the last file was identified, opened below
// the root by its path (the root through its own descriptor), as when it
// was listed; a folder found under another name before is another folder.
FolderState CheckFolder(const Scan& scan, const NumberNames& names,
                        size_t index) {
  const FolderListing& folder = scan.folders[index];
  FolderState state;
  FileIdentity now;
  if (index == 0) {
    state.contents = IdentifyAt(scan.game_folder.fd(), "", AT_EMPTY_PATH, &now);
  } else {
    const ScopedOpenFileSlot slot;
    const int fd =
        OpenAtItsPath(scan, index, O_PATH | O_DIRECTORY, &now, &state.place);
    if (fd < 0) return state;
    close(fd);
    if (!MayBeSameFile(folder.listed, now) ||
        names.TellApart(folder.listed, now, folder.path)) {
      state.place = kFolderChanged;
    }
  }
  if (state.place == 0 && state.contents == 0 &&
      !IsUnchanged(folder.listed, now)) {
    state.contents = kFolderChanged;
  }
  return state;
}

// Fails as changed when a folder is no longer at its path, or no longer
// what it was just before its listing: an entry was added, removed or renamed
// since, so the listing is not what the folder holds now. What no clock can
// hide, a folder's place, comes first, so that the folder named is the one
// that moved rather than the parent whose times its move changed.
absl::Status CheckFoldersUnchanged(const Scan& scan, const NumberNames& names) {
  std::vector<FolderState> states(scan.folders.size());
  ParallelFor(scan.folders.size(),
              [&](size_t i) { states[i] = CheckFolder(scan, names, i); });
  for (const FolderState& state : states) {
    for (const int error : {state.place, state.contents}) {
      if (file::IsOutOfResources(error)) {
        return ScanErrorEvent(error, scan.game_folder.path(),
                              scan.options.output_path);
      }
    }
  }
  for (size_t i = 0; i < states.size(); ++i) {
    if (states[i].place != 0) return FolderChangedEvent(scan.folders[i].path);
  }
  for (size_t i = 0; i < states.size(); ++i) {
    if (states[i].contents != 0) {
      return FolderChangedEvent(scan.folders[i].path);
    }
  }
  return absl::OkStatus();
}

// The root folder, held open for the whole run: the scan lists it and every
// folder below it, and the files are packed, through its descriptor. Its
// path, as given, may hold links; what it names now is the game folder.
absl::StatusOr<std::shared_ptr<ConfinedFolder>> OpenGameFolder(
    const std::string& root, absl::string_view output_path,
    FileIdentity* identity) {
  errno = EINVAL;  // for a path that a NUL byte would cut short
  const int fd = root.find('\0') == std::string::npos
                     ? open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                     : -1;
  const int error =
      fd < 0 ? errno : IdentifyAt(fd, "", AT_EMPTY_PATH, identity);
  if (error != 0) {
    if (fd >= 0) close(fd);
    return RootOpenFailureEvent(error, root, output_path);
  }
  return std::make_shared<ConfinedFolder>(root, fd);
}

}  // namespace

absl::StatusOr<GameFolderScan> ScanGameFolder(
    const std::string& root, const GameFolderScanOptions& options) {
  GameFolderScan result;
  FileIdentity root_identity;
  ASSIGN_OR_RETURN(std::shared_ptr<ConfinedFolder> game_folder,
                   OpenGameFolder(root, options.output_path, &root_identity));
  Scan scan{*game_folder, options, OutputToSkip(options.output_path), {}, {}};
  RETURN_IF_ERROR(WalkGameFolder(scan, root_identity));
  RETURN_IF_ERROR(IdentifyFoundFiles(scan, result.identities));
  if (scan_hooks != nullptr && scan_hooks->before_checking) {
    scan_hooks->before_checking();
  }
  // Only what no clock can hide first, so that each names what it found.
  RETURN_IF_ERROR(CheckEachFolderMetOnce(scan));
  NumberNames names_found;
  RETURN_IF_ERROR(RecordNamesFound(scan, result.identities, &names_found));
  NameCounts name_counts;
  name_counts.reserve(result.identities.size());
  RETURN_IF_ERROR(
      CheckNamesAgainstLinks(scan, result.identities, &name_counts));
  RETURN_IF_ERROR(
      CheckNamesStillNameTheirFiles(scan, result.identities, name_counts));
  RETURN_IF_ERROR(CheckFoldersUnchanged(scan, names_found));
  game_folder->set_names_found(std::move(names_found));
  result.folder = std::move(game_folder);
  result.found = std::move(scan.found);
  return result;
}

absl::Status GameFileChangedEvent(absl::string_view path) {
  return SourceAdditionError(
      path, "the file changed while the game folder was scanned");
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

ScopedGameScanHooksForTesting::ScopedGameScanHooksForTesting(
    GameScanHooksForTesting hooks)
    : hooks_(std::move(hooks)) {
  scan_hooks = &hooks_;
}

ScopedGameScanHooksForTesting::~ScopedGameScanHooksForTesting() {
  scan_hooks = nullptr;
}

}  // namespace torv_kestrane_packaging
