#include "portable/core/file_identity.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/types/optional.h"

namespace torv_kestrane_packaging {
namespace {

const std::function<void(FileIdentity&)>* identity_hook = nullptr;

// Set once statx was refused: every later identity is asked with fstatat.
std::atomic<bool> statx_refused{false};

// The magic number of ZFS, whose module is not part of the kernel's tree.
constexpr int64_t kZfsSuperMagic = 0x2FC12FC1;

// In a btrfs snapshot, each nested sub-volume shows as an empty folder with
// this inode number, all of them alike.
constexpr uint64_t kBtrfsEmptySubvolumeInode = 2;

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

FileIdentity IdentityOf(const struct stat& info) {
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

// The identity of `name` of `folder_fd` as the file system tells it, without
// what it keeps.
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
  *identity = IdentityOf(info);
  return 0;
}

// The magic number of the file system of the file `name` of `folder_fd`,
// looked up as `flags` say, when it lives on `device`: nothing where that
// cannot be told, as when the name was replaced by a file of another file
// system meanwhile, or the process has no descriptor left.
absl::optional<int64_t> AskMagic(int folder_fd, const char* name, int flags,
                                 uint64_t device) {
  struct statfs file_system;
  if ((flags & AT_EMPTY_PATH) != 0 && *name == '\0') {
    if (fstatfs(folder_fd, &file_system) != 0) return absl::nullopt;
    return file_system.f_type;
  }
  const int nofollow = (flags & AT_SYMLINK_NOFOLLOW) != 0 ? O_NOFOLLOW : 0;
  const int fd = openat(folder_fd, name, O_PATH | O_CLOEXEC | nofollow);
  if (fd < 0) return absl::nullopt;
  struct stat info;
  const bool told = fstat(fd, &info) == 0 && info.st_dev == device &&
                    fstatfs(fd, &file_system) == 0;
  close(fd);
  if (!told) return absl::nullopt;
  return file_system.f_type;
}

// The magic numbers of the file systems met, by device: a device is one
// file system for as long as it is mounted, and a run meets few of them.
class MagicNumbers {
 public:
  absl::optional<int64_t> Find(uint64_t device) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = by_device_.find(device);
    if (it == by_device_.end()) return absl::nullopt;
    return it->second;
  }
  void Add(uint64_t device, int64_t magic) {
    std::lock_guard<std::mutex> lock(mu_);
    by_device_.emplace(device, magic);
  }

 private:
  std::mutex mu_;
  absl::flat_hash_map<uint64_t, int64_t> by_device_;
};

MagicNumbers& KnownMagicNumbers() {
  static auto* known = new MagicNumbers;
  return *known;
}

// The magic number of the file system of `identity`, the file `name` of
// `folder_fd`: asked once per device and process, and remembered by each
// thread for the device it met last, since a scan meets one file system
// after another.
absl::optional<int64_t> MagicOf(int folder_fd, const char* name, int flags,
                                const FileIdentity& identity) {
  thread_local uint64_t last_device = 0;
  thread_local absl::optional<int64_t> last_magic;
  if (last_magic.has_value() && last_device == identity.device) {
    return last_magic;
  }
  absl::optional<int64_t> magic = KnownMagicNumbers().Find(identity.device);
  if (!magic.has_value()) {
    magic = AskMagic(folder_fd, name, flags, identity.device);
    if (!magic.has_value()) return absl::nullopt;
    KnownMagicNumbers().Add(identity.device, *magic);
  }
  last_device = identity.device;
  last_magic = magic;
  return magic;
}

// Whether the file system with the magic number `magic` (statfs(2)'s
// f_type) keeps each file's inode number for as long as the file exists
// and gives it to no other file meanwhile.
bool KeepsInodeNumbers(int64_t magic) {
  switch (magic) {
    case EXT4_SUPER_MAGIC:  // and ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case kZfsSuperMagic:
    case TMPFS_MAGIC:
    // Read-only images, whose numbers are written in the image.
    case SQUASHFS_MAGIC:
    case EROFS_SUPER_MAGIC_V1:
      return true;
    default:
      return false;
  }
}

// What the file system of `identity`, the file `name` of `folder_fd`,
// keeps of it.
Kept WhatIsKept(int folder_fd, const char* name, int flags,
                const FileIdentity& identity) {
  const absl::optional<int64_t> magic =
      MagicOf(folder_fd, name, flags, identity);
  if (!magic.has_value()) return Kept::kState;
  if (*magic == BTRFS_SUPER_MAGIC &&
      identity.inode == kBtrfsEmptySubvolumeInode && identity.IsFolder()) {
    return Kept::kPlace;
  }
  return KeepsInodeNumbers(*magic) ? Kept::kStateAndNumber : Kept::kState;
}

// Whether two mounts may be one: where either is unknown, they may.
bool MayBeSameMount(uint64_t a, uint64_t b) {
  return a == 0 || b == 0 || a == b;
}

}  // namespace

bool FileIdentity::IsSameFileAs(const FileIdentity& other) const {
  return HasKeptInode() && other.HasKeptInode() && device == other.device &&
         inode == other.inode;
}

bool MayBeSameFile(const FileIdentity& a, const FileIdentity& b) {
  const bool numbers_tell = a.HasKeptInode() && b.HasKeptInode();
  return a.device == b.device && MayBeSameMount(a.mount, b.mount) &&
         (a.mode & S_IFMT) == (b.mode & S_IFMT) &&
         (!numbers_tell || a.inode == b.inode);
}

bool IsUnchanged(const FileIdentity& then, const FileIdentity& now) {
  if (!MayBeSameFile(then, now)) return false;
  if (then.kept == Kept::kPlace || now.kept == Kept::kPlace) {
    return then.kept == now.kept;
  }
  return then.mode == now.mode && then.links == now.links &&
         (then.IsFolder() || then.size == now.size) &&
         then.modified_seconds == now.modified_seconds &&
         then.modified_nanoseconds == now.modified_nanoseconds &&
         then.changed_seconds == now.changed_seconds &&
         then.changed_nanoseconds == now.changed_nanoseconds;
}

int IdentifyAt(int folder_fd, const char* name, int flags,
               FileIdentity* identity) {
  const int error = AskFileSystem(folder_fd, name, flags, identity);
  if (error != 0) return error;
  identity->kept = WhatIsKept(folder_fd, name, flags, *identity);
  if (identity_hook != nullptr) (*identity_hook)(*identity);
  return 0;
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
