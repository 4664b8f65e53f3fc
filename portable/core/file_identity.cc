#include "portable/core/file_identity.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "absl/status/status.h"

namespace torv_kestrane_packaging {
namespace {

// errno's code, with its text alone as the message.
absl::Status ErrnoStatus(int error) {
  char buffer[256];
  return absl::Status(absl::ErrnoToStatus(error, "").code(),
                      strerror_r(error, buffer, sizeof(buffer)));
}

}  // namespace

FileIdentity FileIdentityOf(const struct stat& info) {
  FileIdentity identity;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  identity.mode = info.st_mode;
  identity.links = static_cast<uint32_t>(info.st_nlink);
  identity.size = info.st_size;
  identity.modified_seconds = info.st_mtim.tv_sec;
  identity.modified_nanoseconds = info.st_mtim.tv_nsec;
  identity.changed_seconds = info.st_ctim.tv_sec;
  identity.changed_nanoseconds = info.st_ctim.tv_nsec;
  return identity;
}

absl::StatusOr<FileIdentity> IdentifyPath(absl::string_view path) {
  // A NUL byte would cut the path short and name another file.
  if (path.find('\0') != absl::string_view::npos) return ErrnoStatus(EINVAL);
  struct stat info;
  if (lstat(std::string(path).c_str(), &info) != 0) return ErrnoStatus(errno);
  return FileIdentityOf(info);
}

absl::StatusOr<FileIdentity> IdentifyFd(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return ErrnoStatus(errno);
  return FileIdentityOf(info);
}

}  // namespace torv_kestrane_packaging
