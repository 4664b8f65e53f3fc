// What tells one file from another, and a file from its earlier self: the
// mount and device it was reached through and lives on, its inode number
// where its file system keeps one, its type and permissions, its number of
// links, its size, and the times of its last modification and last status
// change. Any write, truncation, rename, link or permission change alters
// at least one of them, so two identities taken at different moments that
// IsUnchanged finds alike show the same file with the same contents, as far
// as the file system's clock can tell: a change within one tick of it may
// leave the times as they were. The number of links tells even then when a
// folder gained or lost a sub-folder, on most file systems.
//
// What a file system keeps decides what an identity can tell. The local
// disk file systems and tmpfs keep a file's inode number for as long as the
// file exists, and give it to no other file meanwhile: there the number is
// the file. FUSE file systems numbered by their library keep a number only
// while the kernel remembers the file: it moves with the file's name and is
// no other file's meanwhile, but a file the kernel forgot comes back under a
// number never used before. Elsewhere (overlays, whose layers may show one
// number for two files, network file systems, file systems whose kernel
// makes numbers up, any file system not known here) a number tells nothing.
// Where a number is not kept for life, a new number is no change, and a file
// is recognised by what its file system does keep: the mount, its size,
// times and link count (but a folder's on an overlay that counts only the
// sub-folders it holds in memory).
//
// Identities are asked of the file system itself, not of what the kernel
// cached of it: a network or FUSE file system may answer from a cache for a
// while after its files changed, while reads already give the new bytes.
//
//   absl::StatusOr<FileIdentity> scanned = IdentifyPath(path);
//   ... later, on a descriptor opened for `path` ...
//   absl::StatusOr<FileIdentity> now = IdentifyFd(fd);
//   if (!now.ok() || !IsUnchanged(*scanned, *now)) ... the file changed ...
#ifndef PORTABLE_CORE_FILE_IDENTITY_H_
#define PORTABLE_CORE_FILE_IDENTITY_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>

#include "absl/container/flat_hash_map.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

// What a file system keeps of a file, and so what can tell it from another
// file and from its earlier self.
enum class Kept : uint8_t {
  // Nothing but its place: a file system's own placeholder, which it makes
  // afresh, times and all, whenever it is looked at, and which holds
  // nothing (the empty folders of inode 2 that stand for nested sub-volumes
  // in a btrfs snapshot, all of them alike).
  kPlace,
  // Its state but for a folder's link count, which counts only the
  // sub-folders held in memory at the moment, and not its inode number,
  // which is its layer's: an overlay of the file systems of rootless
  // containers (fuse-overlayfs).
  kStateButFolderLinks,
  // Its state (type, permissions, links, size and times) but not its inode
  // number, which it may give afresh once the kernel forgot the file, or
  // give two files at once.
  kState,
  // Its state, and its inode number while the kernel remembers the file:
  // the number moves with the file's name and is no other file's meanwhile,
  // but once forgotten, the file may come back under a number never used
  // before (FUSE file systems numbered by their library).
  kStateAndNumberWhileRemembered,
  // Its state, and its inode number for as long as it exists, which no
  // other file has meanwhile.
  kStateAndNumber,
};

struct FileIdentity {
  // The mount the file was reached through, where the system tells (0 where
  // it does not): one folder can show at two places, through two mounts.
  uint64_t mount = 0;
  uint64_t device = 0;
  // 0 where the file system does not tell.
  uint64_t inode = 0;
  // What its file system keeps of it.
  Kept kept = Kept::kState;
  // File type and permission bits, as st_mode holds them.
  uint32_t mode = 0;
  // The names the file has; for a folder, on most file systems, 2 and one
  // for each sub-folder. 0 where the file system does not tell.
  uint32_t links = 0;
  int64_t size = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;
  int64_t changed_seconds = 0;
  int64_t changed_nanoseconds = 0;

  // Whether `inode` tells this file from every other: its file system
  // keeps numbers, and told this one. Where it does not, `inode` tells
  // nothing.
  bool HasKeptInode() const {
    return kept == Kept::kStateAndNumber && inode != 0;
  }
  // Whether `inode` tells this file from every other that the kernel
  // remembers through this mount, which the system told: its file system
  // keeps numbers while the kernel remembers a file.
  bool HasRememberedInode() const {
    return kept == Kept::kStateAndNumberWhileRemembered && inode != 0 &&
           mount != 0;
  }
  bool IsRegularFile() const { return S_ISREG(mode); }
  bool IsFolder() const { return S_ISDIR(mode); }
  // Whether `other` is surely the same file on disk, whatever happened to
  // it since, through whichever mount: false wherever an inode number that
  // is not kept would have to tell.
  bool IsSameFileAs(const FileIdentity& other) const;

  // The very same answer, field by field, as a record that carries an
  // identity along must keep it. Whether a file changed is IsUnchanged's to
  // say: this one would take a new number, where its file system keeps
  // none, for a change.
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// Whether `a` and `b` may be one file: nothing that both tell sets them
// apart as files: the device, the mount where both tell it, the type, and
// the inode number where both are kept.
bool MayBeSameFile(const FileIdentity& a, const FileIdentity& b);

// Whether `now` shows the file that `then` showed, as it was then: one that
// MayBeSameFile, with the same permissions, links, times and, but for a
// folder, size, where its file system keeps them. A folder's size is no
// evidence: some file systems reorganise a folder's index when its files
// are read, and its size changes while its entries stay.
bool IsUnchanged(const FileIdentity& then, const FileIdentity& now);

// The names under which a run found files whose file systems keep their
// inode numbers while the kernel remembers them. There a number found under
// another name than the one it was found under before shows the file found
// then, moved since, as a rename through the mount moves it: the name no
// longer shows the file it showed, however alike the two files' sizes and
// times. A number never found before is no sign, since a file the kernel
// forgot comes back under a new one; nor is the number of a file with
// several names, which a file system that passes on its own numbers shows
// under each.
//
//   NumberNames names;
//   for (...each file found...) if (!names.Add(identity, path)) ... moved ...
//   ... later ...
//   if (!IsUnchanged(then, now, names, path)) ... another file, or changed ...
class NumberNames {
 public:
  // Records that `identity` was found under `name`. False when its number
  // was found under another name before: one file under two names, which
  // only a move between the two findings makes.
  bool Add(const FileIdentity& identity, absl::string_view name);

  // Whether `then` and `now`, both found under `name`, are two files that
  // their numbers tell apart: one of them was found under another name.
  bool TellApart(const FileIdentity& then, const FileIdentity& now,
                 absl::string_view name) const;

 private:
  using Key = std::tuple<uint64_t, uint64_t, uint64_t>;
  // The name under which `identity`'s number was found, or null.
  const std::string* NameOf(const FileIdentity& identity) const;

  absl::flat_hash_map<Key, std::string> names_;
};

// IsUnchanged, where `now` was found under `name` as `then` was, and the two
// are not files that `names` tells apart.
bool IsUnchanged(const FileIdentity& then, const FileIdentity& now,
                 const NumberNames& names, absl::string_view name);

// The identity of `name` in the folder open as `folder_fd` (AT_FDCWD: the
// working folder), as statx(2) with `flags` (AT_SYMLINK_NOFOLLOW,
// AT_EMPTY_PATH for the file of `folder_fd` itself) tells it, into
// `*identity`: 0, or errno's value. Where the system refuses statx, as some
// sandboxes do, it is asked with fstatat(2) instead, which may answer from
// the kernel's cache and tells no mount.
int IdentifyAt(int folder_fd, const char* name, int flags,
               FileIdentity* identity);

// The identity of what is at `path`; a symbolic link is identified itself,
// not followed. A failure carries errno's code and its text
// ("No such file or directory") as the message.
absl::StatusOr<FileIdentity> IdentifyPath(absl::string_view path);
// The identity of the open file of `fd`.
absl::StatusOr<FileIdentity> IdentifyFd(int fd);

// Has every identity taken by IdentifyAt (and so by the functions above)
// pass through `hook`, which may change it as a file system with other
// answers would, while the object lives. For tests only.
class ScopedIdentityHookForTesting {
 public:
  explicit ScopedIdentityHookForTesting(
      std::function<void(FileIdentity& identity)> hook);
  ScopedIdentityHookForTesting(const ScopedIdentityHookForTesting&) = delete;
  ScopedIdentityHookForTesting& operator=(const ScopedIdentityHookForTesting&) =
      delete;
  ~ScopedIdentityHookForTesting();

 private:
  std::function<void(FileIdentity& identity)> hook_;
};

// Calls `hook` whenever an identity was taken and its file system is about
// to be asked what it keeps, with the device it was taken on, while the
// object lives: a test may put another file in the file's place there. For
// tests only.
class ScopedFileSystemQuestionHookForTesting {
 public:
  explicit ScopedFileSystemQuestionHookForTesting(
      std::function<void(uint64_t device)> hook);
  ScopedFileSystemQuestionHookForTesting(
      const ScopedFileSystemQuestionHookForTesting&) = delete;
  ScopedFileSystemQuestionHookForTesting& operator=(
      const ScopedFileSystemQuestionHookForTesting&) = delete;
  ~ScopedFileSystemQuestionHookForTesting();

 private:
  std::function<void(uint64_t device)> hook_;
};

}  // namespace torv_kestrane_packaging

#endif  // PORTABLE_CORE_FILE_IDENTITY_H_
