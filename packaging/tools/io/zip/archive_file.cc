#include "packaging/tools/io/zip/archive_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/strip.h"
#include "absl/types/optional.h"
#include "portable/core/file.h"
#include "portable/core/file_identity.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

// Attempts at a fresh temporary name before giving up.
constexpr int kNameAttempts = 8;
constexpr absl::string_view kTemporaryPrefix = ".wab-";
constexpr absl::string_view kTemporarySuffix = ".tmp";
// The random part of a temporary name: 16 hexadecimal digits.
constexpr size_t kRandomDigits = 16;

const ArchiveFileSystemForTesting* file_system_for_testing = nullptr;
const std::function<void(const std::string&)>* commit_hook = nullptr;
const std::function<void(const std::string&)>* new_temporary_hook = nullptr;
const StaleTemporarySweepHooksForTesting* sweep_hooks = nullptr;

const ArchiveFileSystemForTesting& FileSystem() {
  static const ArchiveFileSystemForTesting kReal;
  return file_system_for_testing != nullptr ? *file_system_for_testing
                                            : kReal;
}

std::string ErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof(buffer));  // the GNU form
}

// errno's code, with its text after `prefix` as the message.
absl::Status ErrnoStatus(int error, absl::string_view prefix = "") {
  return absl::Status(absl::ErrnoToStatus(error, "").code(),
                      absl::StrCat(prefix, ErrorText(error)));
}

uint64_t RandomBits() {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof(bits), GRND_NONBLOCK) != sizeof(bits)) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bits = (static_cast<uint64_t>(now.tv_nsec) << 20) ^
           static_cast<uint64_t>(now.tv_sec) ^
           (static_cast<uint64_t>(getpid()) << 40);
  }
  return bits;
}

std::string FolderOf(absl::string_view output_path) {
  const absl::string_view folder = file_util::Dirname(output_path);
  return folder.empty() ? "." : std::string(folder);
}

// A fresh name of the temporary pattern in `folder`. It is short and does
// not grow with the output's name, so it fits wherever the output does.
std::string TemporaryPathIn(const std::string& folder) {
  return file_util::JoinPath(
      folder, absl::StrFormat("%s%016x%s", kTemporaryPrefix, RandomBits(),
                              kTemporarySuffix));
}

// ---- The ways a file is put in place, which tests can take away ----

// An unnamed file can be given a name only while it has none of its own,
// which is why it was opened without O_EXCL.
int OpenUnnamed(const std::string& folder) {
  if (!FileSystem().unnamed_files) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

int Link(const char* from, const char* to) {
  if (!FileSystem().hard_links) {
    errno = EPERM;
    return -1;
  }
  return link(from, to);
}

int RenameWithoutReplacing(const char* from, const char* to) {
  if (!FileSystem().rename_without_replace) {
    errno = EINVAL;
    return -1;
  }
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// The errors with which a kernel or file system says that it has no
// unnamed files, hard links, or rename without replace.
bool RefusesUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}
bool RefusesHardLinks(int error) {
  return error == EPERM || error == EOPNOTSUPP || error == ENOSYS;
}
bool RefusesRenameWithoutReplace(int error) {
  return error == EINVAL || error == EOPNOTSUPP || error == ENOSYS;
}

void CallCommitHook(const std::string& output_path) {
  if (commit_hook != nullptr) (*commit_hook)(output_path);
}

// Calls the sweep's hook for `moment` with the candidate `name`, if a test
// set one.
void CallSweepHook(std::function<void(const std::string&)>
                       StaleTemporarySweepHooksForTesting::*moment,
                   const char* name) {
  if (sweep_hooks != nullptr && sweep_hooks->*moment) {
    (sweep_hooks->*moment)(name);
  }
}

// ---- Locks on temporary files ----

enum class LockResult { kLocked, kBusy, kUnsupported };

// Takes a lock of the open file description of `fd` on the whole file: it
// lasts until the last descriptor of that description is closed, which the
// kernel does on any exit, so a held lock means a living writer.
LockResult LockFile(int fd, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return LockResult::kLocked;
  return errno == EAGAIN || errno == EACCES ? LockResult::kBusy
                                            : LockResult::kUnsupported;
}

// Whether `path` still names the open file of `fd`: nothing tells the file
// there from the open one.
bool StillNames(int fd, const std::string& path) {
  const absl::StatusOr<FileIdentity> open_file = IdentifyFd(fd);
  const absl::StatusOr<FileIdentity> named = IdentifyPath(path);
  return open_file.ok() && named.ok() && IsUnchanged(*open_file, *named);
}

// A new file of the temporary pattern in `folder`, created exclusively and
// locked, whose path goes to `*path`; -1 with errno set on failure.
int CreateNamedTemporary(const std::string& folder, std::string* path) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    *path = TemporaryPathIn(folder);
    const int fd = open(path->c_str(),
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return -1;
    }
    if (new_temporary_hook != nullptr) (*new_temporary_hook)(*path);
    // Between its creation and its lock, another run may have taken it for
    // a stale one: that run removes it, and this one takes another name.
    // Where the file system has no locks, no run removes it.
    const LockResult locked = LockFile(fd, F_WRLCK);
    if (locked == LockResult::kUnsupported ||
        (locked == LockResult::kLocked && StillNames(fd, *path))) {
      return fd;
    }
    close(fd);
  }
  errno = EEXIST;
  return -1;
}

// The identity of `name` of the folder open as `folder_fd` (the file of
// `folder_fd` itself for ""), where it is a regular file.
absl::optional<FileIdentity> RegularFileAt(int folder_fd, const char* name) {
  FileIdentity identity;
  const int flags = *name == '\0' ? AT_EMPTY_PATH : AT_SYMLINK_NOFOLLOW;
  if (IdentifyAt(folder_fd, name, flags, &identity) != 0 ||
      !identity.IsRegularFile()) {
    return absl::nullopt;
  }
  return identity;
}

// Removes the temporary file `name` of the folder `folder_fd` if no writer
// holds it: one that a killed run left. The name is looked at once, through
// a descriptor that opens nothing and follows no link, and only the regular
// file found there is opened, through that descriptor: an open acts on what
// it opens (it lets a writer blocked on a FIFO through, whose data is then
// lost, and reaches a device's driver), so opening the name again could act
// on what took it since. What takes the name is refused by its identity
// when the name is looked at again, before it is removed.
void RemoveIfStale(int folder_fd, const char* name) {
  const int held = openat(folder_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (held < 0) return;
  const absl::optional<FileIdentity> listed = RegularFileAt(held, "");
  int fd = -1;
  if (listed.has_value()) {
    CallSweepHook(&StaleTemporarySweepHooksForTesting::before_open, name);
    fd = open(absl::StrCat("/proc/self/fd/", held).c_str(),
              O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  close(held);
  if (fd < 0) return;
  const absl::optional<FileIdentity> open_file = RegularFileAt(fd, "");
  if (open_file.has_value() && IsUnchanged(*listed, *open_file) &&
      LockFile(fd, F_RDLCK) == LockResult::kLocked) {
    CallSweepHook(&StaleTemporarySweepHooksForTesting::before_last_look, name);
    const absl::optional<FileIdentity> named = RegularFileAt(folder_fd, name);
    if (named.has_value() && IsUnchanged(*open_file, *named)) {
      unlinkat(folder_fd, name, 0);
    }
  }
  close(fd);
}

void RemoveStaleTemporaries(const std::string& folder) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    if (IsArchiveTemporaryName(entry->d_name)) {
      RemoveIfStale(dirfd(listing), entry->d_name);
    }
  }
  closedir(listing);
}

// ---- The output path's probe ----

// Whether the last element of `output` fits the names of the file system
// of `folder`.
bool NameFits(const std::string& output, const std::string& folder) {
  struct statfs file_system;
  if (statfs(folder.c_str(), &file_system) != 0 ||
      file_system.f_namelen <= 0) {
    return true;  // unknown: opening the file will tell
  }
  return file_util::Basename(output).size() <=
         static_cast<size_t>(file_system.f_namelen);
}

// Whether what is at `output`, if anything, may be replaced by a bundle: a
// regular file (at the end of any links) that may be written.
bool ExistingOutputIsWritable(const std::string& output) {
  struct stat info;
  if (lstat(output.c_str(), &info) != 0) return errno == ENOENT;
  return stat(output.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         faccessat(AT_FDCWD, output.c_str(), W_OK, AT_EACCESS) == 0;
}

// Whether the named file at `*path` can be given a second name without
// replacing one, as a commit with ExistingOutput::kKeep does: by a link or
// by a rename without replace. A rename moves the file, and `*path` follows
// it.
bool CanCommitWithoutReplacing(const std::string& folder, std::string* path) {
  const std::string other = TemporaryPathIn(folder);
  if (Link(path->c_str(), other.c_str()) == 0) {
    unlink(other.c_str());
    return true;
  }
  if (!RefusesHardLinks(errno)) return true;  // the commit will tell why
  if (RenameWithoutReplacing(path->c_str(), other.c_str()) == 0) {
    *path = other;
    return true;
  }
  return !RefusesRenameWithoutReplace(errno);
}

// `access`, noting `error` when it was the process's lack of descriptors or
// memory.
OutputPathAccess WithResourceError(OutputPathAccess access, int error) {
  if (file::IsOutOfResources(error)) access.resource_error = error;
  return access;
}

// How the folder takes a new file: as the write makes one.
OutputPathAccess ProbeFolder(const std::string& folder) {
  OutputPathAccess access;
  int fd = OpenUnnamed(folder);
  if (fd >= 0) {
    close(fd);
    access.writable = true;
    return access;
  }
  if (!RefusesUnnamedFiles(errno)) return WithResourceError(access, errno);
  std::string path;
  fd = CreateNamedTemporary(folder, &path);
  if (fd < 0) return WithResourceError(access, errno);
  access.writable = true;
  access.replace_only = !CanCommitWithoutReplacing(folder, &path);
  unlink(path.c_str());
  close(fd);
  return access;
}

}  // namespace

absl::StatusOr<std::unique_ptr<ArchiveFile>> ArchiveFile::Create(
    absl::string_view output_path) {
  if (output_path.empty() ||
      output_path.find('\0') != absl::string_view::npos) {
    return absl::FailedPreconditionError("Invalid argument");
  }
  const std::string output(output_path);
  struct stat existing;
  const bool exists = stat(output.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return ErrnoStatus(errno, "Read error: ");
  if (exists && !S_ISREG(existing.st_mode)) {
    return absl::FailedPreconditionError("Operation not supported");
  }
  const std::string folder = FolderOf(output);
  RemoveStaleTemporaries(folder);
  std::string temporary_path;
  int fd = OpenUnnamed(folder);
  if (fd >= 0) {
    // Locked before it has any name, so that the name it may be given on
    // its way over the output is never taken for a stale one.
    LockFile(fd, F_WRLCK);
  } else if (RefusesUnnamedFiles(errno)) {
    fd = CreateNamedTemporary(folder, &temporary_path);
  }
  if (fd < 0) {
    return ErrnoStatus(errno, "Failure to create temporary file: ");
  }
  std::unique_ptr<ArchiveFile> file(
      new ArchiveFile(output, std::move(temporary_path), fd));
  // The new archive keeps the permissions of the one it replaces.
  if (exists && fchmod(fd, existing.st_mode & 07777) != 0) {
    return ErrnoStatus(errno, "Failure to create temporary file: ");
  }
  return file;
}

ArchiveFile::~ArchiveFile() { Close(); }

absl::Status ArchiveFile::Commit(ExistingOutput existing) {
  absl::Status status =
      temporary_path_.empty() ? CommitUnnamed(existing) : CommitNamed(existing);
  committed_ = status.ok();
  Close();
  return status;
}

void ArchiveFile::Close() {
  if (fd_ < 0) return;
  // The name goes before the lock, so that no other run finds it unlocked.
  if (!committed_ && !temporary_path_.empty()) {
    unlink(temporary_path_.c_str());
  }
  close(std::exchange(fd_, -1));
}

absl::Status ArchiveFile::LinkUnnamed(absl::string_view to) {
  const std::string target(to);
  if (linkat(fd_, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) {
    return absl::OkStatus();
  }
  // Linking a descriptor directly needs a capability that most users lack;
  // its name under /proc works for everyone.
  if (errno != ENOENT && errno != EPERM) return ErrnoStatus(errno);
  const std::string proc_path = absl::StrCat("/proc/self/fd/", fd_);
  if (linkat(AT_FDCWD, proc_path.c_str(), AT_FDCWD, target.c_str(),
             AT_SYMLINK_FOLLOW) == 0) {
    return absl::OkStatus();
  }
  return ErrnoStatus(errno);
}

absl::Status ArchiveFile::CommitUnnamed(ExistingOutput existing) {
  if (existing == ExistingOutput::kKeep) {
    CallCommitHook(output_path_);
    return LinkUnnamed(output_path_);
  }
  // A file cannot be linked over another: it gets a temporary name first
  // and is then renamed over the output, which replaces it in one step.
  const std::string folder = FolderOf(output_path_);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string temporary_path = TemporaryPathIn(folder);
    absl::Status linked = LinkUnnamed(temporary_path);
    if (absl::IsAlreadyExists(linked)) continue;
    if (!linked.ok()) return linked;
    CallCommitHook(output_path_);
    if (rename(temporary_path.c_str(), output_path_.c_str()) == 0) {
      return absl::OkStatus();
    }
    const int error = errno;
    unlink(temporary_path.c_str());
    return ErrnoStatus(error);
  }
  return ErrnoStatus(EEXIST);
}

absl::Status ArchiveFile::CommitNamed(ExistingOutput existing) {
  const char* from = temporary_path_.c_str();
  const char* to = output_path_.c_str();
  CallCommitHook(output_path_);
  if (existing == ExistingOutput::kReplace) {
    if (rename(from, to) == 0) return absl::OkStatus();
    return ErrnoStatus(errno);
  }
  // A link, unlike a rename, never replaces what is there.
  if (Link(from, to) == 0) {
    unlink(from);
    return absl::OkStatus();
  }
  if (!RefusesHardLinks(errno)) return ErrnoStatus(errno);
  // A file system without hard links may still rename without replacing.
  if (RenameWithoutReplacing(from, to) == 0) return absl::OkStatus();
  return ErrnoStatus(errno);
}

OutputPathAccess ProbeOutputPath(absl::string_view output_path) {
  if (output_path.empty() ||
      output_path.find('\0') != absl::string_view::npos) {
    return {};
  }
  const std::string output(output_path);
  const std::string folder = FolderOf(output);
  if (!NameFits(output, folder) || !ExistingOutputIsWritable(output)) {
    return {};
  }
  return ProbeFolder(folder);
}

bool IsArchiveTemporaryName(absl::string_view name) {
  if (!absl::ConsumePrefix(&name, kTemporaryPrefix) ||
      !absl::ConsumeSuffix(&name, kTemporarySuffix) ||
      name.size() != kRandomDigits) {
    return false;
  }
  for (char c : name) {
    if (!absl::ascii_isxdigit(c) || absl::ascii_isupper(c)) return false;
  }
  return true;
}

ScopedArchiveFileSystemForTesting::ScopedArchiveFileSystemForTesting(
    ArchiveFileSystemForTesting file_system)
    : file_system_(file_system) {
  file_system_for_testing = &file_system_;
}

ScopedArchiveFileSystemForTesting::~ScopedArchiveFileSystemForTesting() {
  file_system_for_testing = nullptr;
}

ScopedArchiveCommitHookForTesting::ScopedArchiveCommitHookForTesting(
    std::function<void(const std::string& output_path)> hook)
    : hook_(std::move(hook)) {
  commit_hook = &hook_;
}

ScopedArchiveCommitHookForTesting::~ScopedArchiveCommitHookForTesting() {
  commit_hook = nullptr;
}

ScopedNewTemporaryHookForTesting::ScopedNewTemporaryHookForTesting(
    std::function<void(const std::string& path)> hook)
    : hook_(std::move(hook)) {
  new_temporary_hook = &hook_;
}

ScopedNewTemporaryHookForTesting::~ScopedNewTemporaryHookForTesting() {
  new_temporary_hook = nullptr;
}

ScopedStaleTemporarySweepHooksForTesting::
    ScopedStaleTemporarySweepHooksForTesting(
        StaleTemporarySweepHooksForTesting hooks)
    : hooks_(std::move(hooks)) {
  sweep_hooks = &hooks_;
}

ScopedStaleTemporarySweepHooksForTesting::
    ~ScopedStaleTemporarySweepHooksForTesting() {
  sweep_hooks = nullptr;
}

}  // namespace torv_kestrane_packaging
