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
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/types/optional.h"

namespace torv_kestrane_packaging {
namespace {

const std::function<void(FileIdentity&)>* identity_hook = nullptr;
const std::function<void(uint64_t)>* file_system_question_hook = nullptr;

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

// What a file system keeps of the files it holds, and whether some of its
// folders are placeholders (see Kept::kPlace).
struct FileSystemKind {
  Kept kept = Kept::kState;
  bool has_placeholders = false;
};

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

// The bytes of the file at `path`, read to its end, as /proc's files must
// be: they tell no size. Nothing when it cannot be read.
absl::optional<std::string> ReadToEnd(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return absl::nullopt;
  std::string contents;
  char buffer[16384];
  ssize_t read_now;
  while ((read_now = read(fd, buffer, sizeof(buffer))) != 0) {
    if (read_now < 0 && errno == EINTR) continue;
    if (read_now < 0) break;
    contents.append(buffer, static_cast<size_t>(read_now));
  }
  close(fd);
  if (read_now != 0) return absl::nullopt;
  return contents;
}

// The type that the file system on `device` gives itself in this process's
// mount table ("fuse.sshfs", "fuseblk"), as its mounts show it: every mount
// of one file system shows the same. Empty where the table shows no mount
// of it, as once it was unmounted lazily, or mounted in another namespace;
// nothing when the table cannot be read.
absl::optional<std::string> MountTypeOf(uint64_t device) {
  const absl::optional<std::string> table = ReadToEnd("/proc/self/mountinfo");
  if (!table.has_value()) return absl::nullopt;
  const std::string numbers = absl::StrCat(major(device), ":", minor(device));
  // Each line: id, parent id, major:minor, root, mount point, options, any
  // optional fields, "-", the type, the source and the file system's
  // options, separated by spaces, which names hold escaped.
  for (const absl::string_view line : absl::StrSplit(*table, '\n')) {
    const std::vector<absl::string_view> fields = absl::StrSplit(line, ' ');
    if (fields.size() < 8 || fields[2] != numbers) continue;
    for (size_t i = 6; i + 1 < fields.size(); ++i) {
      if (fields[i] == "-") return std::string(fields[i + 1]);
    }
  }
  return std::string();
}

// What a FUSE file system of the type `type` keeps: as its library numbers
// files, unless it is an overlay, whose numbers are its layers'. Of one
// whose type cannot be told (empty), only the state of its files counts.
Kept KeptByFuse(absl::string_view type) {
  if (type.empty()) return Kept::kState;
  if (type == "fuse.fuse-overlayfs") return Kept::kStateButFolderLinks;
  return Kept::kStateAndNumberWhileRemembered;
}

// The kind of the file system open as `fd`, on `device`, as it tells of
// itself: its magic number and, for FUSE, the type in the mount table.
// Nothing where that cannot be told.
absl::optional<FileSystemKind> KindOfOpenFileSystem(int fd, uint64_t device) {
  struct statfs file_system;
  if (fstatfs(fd, &file_system) != 0) return absl::nullopt;
  FileSystemKind kind;
  if (file_system.f_type == FUSE_SUPER_MAGIC) {
    // `fd` holds the file system mounted meanwhile, so that no other takes
    // its device number.
    const absl::optional<std::string> type = MountTypeOf(device);
    if (!type.has_value()) return absl::nullopt;
    kind.kept = KeptByFuse(*type);
  } else if (KeepsInodeNumbers(file_system.f_type)) {
    kind.kept = Kept::kStateAndNumber;
  }
  kind.has_placeholders = file_system.f_type == BTRFS_SUPER_MAGIC;
  return kind;
}

// The kind of the file system of the file `name` of `folder_fd`, looked up
// as `flags` say, when it lives on `device`: nothing where that cannot be
// told, as when the name was replaced by a file of another file system
// meanwhile, or the process has no descriptor left.
absl::optional<FileSystemKind> AskKind(int folder_fd, const char* name,
                                       int flags, uint64_t device) {
  if ((flags & AT_EMPTY_PATH) != 0 && *name == '\0') {
    return KindOfOpenFileSystem(folder_fd, device);
  }
  const int nofollow = (flags & AT_SYMLINK_NOFOLLOW) != 0 ? O_NOFOLLOW : 0;
  const int fd = openat(folder_fd, name, O_PATH | O_CLOEXEC | nofollow);
  if (fd < 0) return absl::nullopt;
  struct stat info;
  absl::optional<FileSystemKind> kind;
  if (fstat(fd, &info) == 0 && info.st_dev == device) {
    kind = KindOfOpenFileSystem(fd, device);
  }
  close(fd);
  return kind;
}

// The kinds of the file systems met, by device: a device is one file system
// for as long as it is mounted, and a run meets few of them.
class FileSystemKinds {
 public:
  absl::optional<FileSystemKind> Find(uint64_t device) {
    std::lock_guard<std::mutex> lock(mu_);
    const auto it = by_device_.find(device);
    if (it == by_device_.end()) return absl::nullopt;
    return it->second;
  }
  void Add(uint64_t device, const FileSystemKind& kind) {
    std::lock_guard<std::mutex> lock(mu_);
    by_device_.emplace(device, kind);
  }

 private:
  std::mutex mu_;
  absl::flat_hash_map<uint64_t, FileSystemKind> by_device_;
};

FileSystemKinds& KnownFileSystemKinds() {
  static auto* known = new FileSystemKinds;
  return *known;
}

// The kind of the file system of `identity`, the file `name` of
// `folder_fd`: asked once per device and process, and remembered by each
// thread for the device it met last, since a scan meets one file system
// after another.
absl::optional<FileSystemKind> KindOf(int folder_fd, const char* name,
                                      int flags, const FileIdentity& identity) {
  thread_local uint64_t last_device = 0;
  thread_local absl::optional<FileSystemKind> last_kind;
  if (last_kind.has_value() && last_device == identity.device) {
    return last_kind;
  }
  absl::optional<FileSystemKind> kind =
      KnownFileSystemKinds().Find(identity.device);
  if (!kind.has_value()) {
    if (file_system_question_hook != nullptr) {
      (*file_system_question_hook)(identity.device);
    }
    kind = AskKind(folder_fd, name, flags, identity.device);
    if (!kind.has_value()) return absl::nullopt;
    KnownFileSystemKinds().Add(identity.device, *kind);
  }
  last_device = identity.device;
  last_kind = kind;
  return kind;
}

// What the file system of `identity`, the file `name` of `folder_fd`,
// keeps of it.
Kept WhatIsKept(int folder_fd, const char* name, int flags,
                const FileIdentity& identity) {
  const absl::optional<FileSystemKind> kind =
      KindOf(folder_fd, name, flags, identity);
  if (!kind.has_value()) return Kept::kState;
  if (kind->has_placeholders && identity.inode == kBtrfsEmptySubvolumeInode &&
      identity.IsFolder()) {
    return Kept::kPlace;
  }
  return kind->kept;
}

// The key under which a number is known: one file through one mount.
std::tuple<uint64_t, uint64_t, uint64_t> NumberKey(
    const FileIdentity& identity) {
  return {identity.mount, identity.device, identity.inode};
}

// Whether `identity`'s number is the file's own among those the kernel
// remembers, and no other name's: a folder's, or a file's with one name.
bool HasNumberOfOneName(const FileIdentity& identity) {
  return identity.HasRememberedInode() &&
         (identity.IsFolder() || identity.links == 1);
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
  const bool links_tell =
      !then.IsFolder() || (then.kept != Kept::kStateButFolderLinks &&
                           now.kept != Kept::kStateButFolderLinks);
  return then.mode == now.mode && (!links_tell || then.links == now.links) &&
         (then.IsFolder() || then.size == now.size) &&
         then.modified_seconds == now.modified_seconds &&
         then.modified_nanoseconds == now.modified_nanoseconds &&
         then.changed_seconds == now.changed_seconds &&
         then.changed_nanoseconds == now.changed_nanoseconds;
}

bool NumberNames::Add(const FileIdentity& identity, absl::string_view name) {
  if (!HasNumberOfOneName(identity)) return true;
  const auto [it, added] = names_.try_emplace(NumberKey(identity), name);
  return added || it->second == name;
}

const std::string* NumberNames::NameOf(const FileIdentity& identity) const {
  if (!HasNumberOfOneName(identity)) return nullptr;
  const auto it = names_.find(NumberKey(identity));
  return it == names_.end() ? nullptr : &it->second;
}

bool NumberNames::TellApart(const FileIdentity& then, const FileIdentity& now,
                            absl::string_view name) const {
  if (then.inode == now.inode) return false;
  for (const FileIdentity* identity : {&then, &now}) {
    const std::string* seen_as = NameOf(*identity);
    if (seen_as != nullptr && *seen_as != name) return true;
  }
  return false;
}

bool IsUnchanged(const FileIdentity& then, const FileIdentity& now,
                 const NumberNames& names, absl::string_view name) {
  return IsUnchanged(then, now) && !names.TellApart(then, now, name);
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

ScopedFileSystemQuestionHookForTesting::ScopedFileSystemQuestionHookForTesting(
    std::function<void(uint64_t device)> hook)
    : hook_(std::move(hook)) {
  file_system_question_hook = &hook_;
}

ScopedFileSystemQuestionHookForTesting::
    ~ScopedFileSystemQuestionHookForTesting() {
  file_system_question_hook = nullptr;
}

}  // namespace torv_kestrane_packaging
