// The scan of a game folder: every folder below the root listed, and every
// regular file that the caller keeps identified, as one state that the
// folder really was in at one moment of the scan.
//
// The root folder's path, as given, may hold links; below it, no link is
// followed and nothing is trusted by its path: each folder is opened below
// the root, through no link, whenever it is listed or its files are
// identified or checked. All identities are asked of the file system, not
// of the kernel's cache, and compared as file_identity.h says: where the
// file system keeps no inode numbers, a new number is no change.
// A scan fails, naming what changed, when
//   - a folder is not the one its parent's listing saw when it is listed,
//     or no longer what it was then when it is opened again, or an entry of
//     a listing is gone before it is looked at;
//   - one folder is met under two paths through one mount, which folders,
//     having no hard links, never are (one folder that a bind mount shows at
//     a second path is met through two mounts, and listed at each);
//   - one file is met under more names than it has links in one mount, or
//     one of its names no longer names it once the last file was
//     identified;
//   - a folder is no longer at its path, or changed (its times, its links)
//     between just before its listing and the moment the last file was
//     identified;
//   - where the file system keeps inode numbers while the kernel remembers a
//     file, a file or folder is found under a number found under another
//     name before (see NumberNames), as two files exchanged through the
//     mount are;
//   - a folder shows one of the folders that hold it again without end (see
//     folder_repeats.h), as a file system that follows links itself shows a
//     link to a folder above.
// The checks that need each file's own number for life (the second and
// third) are made where the file system keeps inode numbers for life; a
// link count of 0 is one the file system does not tell, never a sign of a
// change.
// The file system's clock sets the limit: a change within one tick of the
// moment the scan looked may leave a folder's times as they were, and go
// unseen; where the file system keeps no inode numbers, that holds for
// every change, such as a file replaced by another of its size.
//
//   GameFolderScanOptions options;
//   options.classify = [&](const FoundEntry& file) { ... rules ... };
//   ASSIGN_OR_RETURN(GameFolderScan scan, ScanGameFolder(root, options));
//   for (size_t i = 0; i < scan.found.size(); ++i) ... scan.identities[i] ...
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_GAME_FOLDER_SCAN_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_GAME_FOLDER_SCAN_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/strings/strip.h"
#include "absl/types/optional.h"
#include "portable/core/confined_folder.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

// What the names of the game's entries in the archive start with.
inline constexpr absl::string_view kGameFileEntryPrefix = "base/";

// An entry of the game folder, in the order the walk met it: a regular
// file, a symbolic link (reported, never followed), or, while the folders
// are listed, a folder, whose entries come in its place.
struct FoundEntry {
  enum class Kind {
    // A regular file to pack, identified by the scan.
    kFile,
    // A regular file left out: by the caller, or the bundle's own output.
    kExcluded,
    kSymlink,
    // A regular file whose name holds a "\", which a Windows machine would
    // read as a separator: reported, not identified.
    kBackslashInName,
    kFolder,
  };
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

struct GameFolderScanOptions {
  // The path the bundle will be written at, as given. The file there (by its
  // normalised path, and, where its file system keeps inode numbers for
  // life, by device and inode: held open while the scan lives, it keeps
  // both its own) and the temporary files of a write there are left out: a
  // bundle written into the game folder is never packed into the next one.
  // Empty: none.
  std::string output_path;
  // What becomes of each regular file found: kFile to identify it,
  // kExcluded or kBackslashInName. Called on many threads at once. Unset:
  // every file is identified.
  std::function<FoundEntry::Kind(const FoundEntry& file)> classify;
};

// What a scan found.
struct GameFolderScan {
  // The game folder, held open: its files are to be opened below it,
  // through no link, so that nothing swapped in for one of its folders
  // since can be packed. It carries the names under which numbers kept
  // while the kernel remembers a file were found (names_found()), which
  // tell a file found since from the one found under its name.
  std::shared_ptr<const ConfinedFolder> folder;
  // Every file and symbolic link found, in the order of the walk: depth
  // first, each folder's entries in the order its listing gave them.
  std::vector<FoundEntry> found;
  // For each entry of `found` by position: for a kFile, its identity, or
  // the event (GAME_FILE_NOT_FOUND, GAME_FILE_NOT_READABLE or, for any
  // other cause, INTERNAL_ZIP_SOURCE_ADDITION_ERROR with the cause) of why
  // it cannot be packed; nothing for the others.
  std::vector<absl::optional<absl::StatusOr<FileIdentity>>> identities;
};

// Scans the game folder at `root`. Fails with one event alone: a root that
// is a file (ROOT_FOLDER_PATH_NOT_A_DIRECTORY), any other file-system error
// (ROOT_FOLDER_PATH_PERMISSION_DENIED or ROOT_FOLDER_PATH_NOT_SCANNABLE),
// running out of descriptors or memory (INTERNAL_ZIP_FILE_CREATION_ERROR,
// naming the output path and the system's error, since no game file is to
// blame), or what changed while the folder was scanned
// (INTERNAL_ZIP_SOURCE_ADDITION_ERROR, naming the folder or the file).
absl::StatusOr<GameFolderScan> ScanGameFolder(
    const std::string& root, const GameFolderScanOptions& options);

// The event of a game file that is not the file the scan or a check found,
// as a changed folder's event names the folder.
absl::Status GameFileChangedEvent(absl::string_view path);

// The identity of the game file at `path` (not following a link), or
// GAME_FILE_NOT_FOUND, GAME_FILE_NOT_READABLE (also for anything but a
// regular file), or, for any other cause, such as a path too long to be
// used, INTERNAL_ZIP_SOURCE_ADDITION_ERROR with the cause as its message.
// When the process ran out of descriptors or memory, which says nothing
// about the file, a RESOURCE_EXHAUSTED status without events naming the
// system's error.
absl::StatusOr<FileIdentity> IdentifyGameFile(absl::string_view path);

// The events of IdentifyGameFile for the file at `path`.
absl::Status ValidateGameFile(absl::string_view path);

// Called at known moments of the scan, so that tests can change the game
// folder there, from the threads that scan it. For tests only.
struct GameScanHooksForTesting {
  // Just before the folder at the path is opened to be listed.
  std::function<void(const std::string& folder)> before_listing;
  // Just before the entry at the path, named by its folder's listing, is
  // looked at to tell its type or identity: each folder, and any entry
  // whose type the listing does not give.
  std::function<void(const std::string& entry)> before_looking_up;
  // Just before the folder at the path is opened for its files to be
  // identified, for each run of them.
  std::function<void(const std::string& folder)> before_identifying;
  // Just before the file at the path is identified.
  std::function<void(const std::string& file)> before_identifying_file;
  // Just before the folders are checked once the last file was identified.
  std::function<void()> before_checking;
};

// Installs `hooks` while the object lives.
class ScopedGameScanHooksForTesting {
 public:
  explicit ScopedGameScanHooksForTesting(GameScanHooksForTesting hooks);
  ~ScopedGameScanHooksForTesting();

 private:
  GameScanHooksForTesting hooks_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_GAME_FOLDER_SCAN_H_
