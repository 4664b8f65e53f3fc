#include "portable/core/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "absl/status/status.h"

namespace torv_kestrane_packaging {
namespace {

const std::function<void(FileIdentity&)>* identity_hook = nullptr;

// Set once statx was refused: every later identity is asked with fstatat.
std::atomic<bool> statx_refused{false};

// errno's code, with its text alone as the message.
absl::Status ErrnoStatus(int error) {
  char buffer[256];
  return absl::Status(absl::ErrnoToStatus(error, "").code(),
                      strerror_r(error, buffer, sizeof(buffer)));
}

FileIdentity IdentityOf(const struct statx& info) {
  FileIdentity identity;
  if (info.stx_mask & STATX_MNT_ID) identity.mount = info.stx_mnt_id;
  identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
  identity.inode = info.stx_ino;
  identity.mode = info.stx_mode;
  identity.links = info.stx_nlink;
  identity.size = static_cast<int64_t>(info.stx_size);
  identity.modified_seconds = info.stx_mtime.tv_sec;
  identity.modified_nanoseconds = info.stx_mtime.tv_nsec;
  identity.changed_seconds = info.stx_ctime.tv_sec;
  identity.changed_nanoseconds = info.stx_ctime.tv_nsec;
  return identity;
}

// IdentifyAt without the hook.
int AskFileSystem(int folder_fd, const char* name, int flags,
                  FileIdentity* identity) {
  if (!statx_refused.load(std::memory_order_relaxed)) {
    struct statx info;
    if (statx(folder_fd, name, flags | AT_STATX_FORCE_SYNC,
              STATX_BASIC_STATS | STATX_MNT_ID, &info) == 0) {
      *identity = IdentityOf(info);
      return 0;
    }
    // A sandbox's filter refuses the call itself, with either error, and
    // an older system knows neither the call nor its flags; a file's own
    // trouble is never one of these.
    if (errno != ENOSYS && errno != EPERM && errno != EINVAL) return errno;
    statx_refused.store(true, std::memory_order_relaxed);
  }
  struct stat info;
  if (fstatat(folder_fd, name, &info, flags) != 0) return errno;
  *identity = FileIdentityOf(info);
  return 0;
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

int IdentifyAt(int folder_fd, const char* name, int flags,
               FileIdentity* identity) {
  const int error = AskFileSystem(folder_fd, name, flags, identity);
  if (error == 0 && identity_hook != nullptr) (*identity_hook)(*identity);
  return error;
}

absl::StatusOr<FileIdentity> IdentifyPath(absl::string_view path) {
  // A NUL byte would cut the path short and name another file.
  if (path.find('\0') != absl::string_view::npos) return ErrnoStatus(EINVAL);
  FileIdentity identity;
  const int error = IdentifyAt(AT_FDCWD, std::string(path).c_str(),
                               AT_SYMLINK_NOFOLLOW, &identity);
  if (error != 0) return ErrnoStatus(error);
  return identity;
}

absl::StatusOr<FileIdentity> IdentifyFd(int fd) {
  FileIdentity identity;
  const int error = IdentifyAt(fd, "", AT_EMPTY_PATH, &identity);
  if (error != 0) return ErrnoStatus(error);
  return identity;
}

ScopedIdentityHookForTesting::ScopedIdentityHookForTesting(
    std::function<void(FileIdentity& identity)> hook)
    : hook_(std::move(hook)) {
  identity_hook = &hook_;
}

ScopedIdentityHookForTesting::~ScopedIdentityHookForTesting() {
  identity_hook = nullptr;
}

}  // namespace torv_kestrane_packaging
