// What tells one file from another, and a file from its earlier self: the
// device and inode that it lives on, its type and permissions, its number
// of links, its size, and the times of its last modification and last status
// change. Any write, truncation, rename, link or permission change alters at
// least one of them, so two equal identities taken at different moments mean
// the same file with the same contents, as far as the file system's clock
// can tell: a change within one tick of it may leave the times as they were.
// The number of links tells even then when a folder gained or lost a
// sub-folder, on most file systems.
//
//   absl::StatusOr<FileIdentity> scanned = IdentifyPath(path);
//   ... later, on a descriptor opened for `path` ...
//   absl::StatusOr<FileIdentity> now = IdentifyFd(fd);
//   if (!now.ok() || *now != *scanned) ... the file changed ...
#ifndef PORTABLE_CORE_FILE_IDENTITY_H_
#define PORTABLE_CORE_FILE_IDENTITY_H_

#include <sys/stat.h>

#include <cstdint>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  // File type and permission bits, as st_mode holds them.
  uint32_t mode = 0;
  // The names the file has; for a folder, on most file systems, 2 and one
  // for each sub-folder.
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

// The identity of what is at `path`; a symbolic link is identified itself,
// not followed. A failure carries errno's code and its text
// ("No such file or directory") as the message.
absl::StatusOr<FileIdentity> IdentifyPath(absl::string_view path);
// The identity of the open file of `fd`.
absl::StatusOr<FileIdentity> IdentifyFd(int fd);

}  // namespace torv_kestrane_packaging

#endif  // PORTABLE_CORE_FILE_IDENTITY_H_
