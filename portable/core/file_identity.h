// What tells one file from another, and a file from its earlier self: the
// mount and device it was reached through and lives on, its inode, its type
// and permissions, its number of links, its size, and the times of its last
// modification and last status change. Any write, truncation, rename, link
// or permission change alters at least one of them, so two equal identities
// taken at different moments mean the same file with the same contents, as
// far as the file system's clock can tell: a change within one tick of it may
// leave the times as they were. The number of links tells even then when a
// folder gained or lost a sub-folder, on most file systems.
//
// Identities are asked of the file system itself, not of what the kernel
// cached of it: a network or FUSE file system may answer from a cache for a
// while after its files changed, while reads already give the new bytes.
//
//   absl::StatusOr<FileIdentity> scanned = IdentifyPath(path);
//   ... later, on a descriptor opened for `path` ...
//   absl::StatusOr<FileIdentity> now = IdentifyFd(fd);
//   if (!now.ok() || *now != *scanned) ... the file changed ...
#ifndef PORTABLE_CORE_FILE_IDENTITY_H_
#define PORTABLE_CORE_FILE_IDENTITY_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

struct FileIdentity {
  // The mount the file was reached through, where the system tells (0 where
  // it does not): one folder can show at two places, through two mounts.
  uint64_t mount = 0;
  uint64_t device = 0;
  // 0 where the file system does not tell.
  uint64_t inode = 0;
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

  bool IsRegularFile() const { return S_ISREG(mode); }
  // The same file on disk, whatever happened to it since.
  bool IsSameFileAs(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity FileIdentityOf(const struct stat& info);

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

}  // namespace torv_kestrane_packaging

#endif  // PORTABLE_CORE_FILE_IDENTITY_H_
