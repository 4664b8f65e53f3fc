#include "packaging/tools/io/zip/archive_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

// Attempts at a fresh temporary name before giving up.
constexpr int kNameAttempts = 8;
constexpr absl::string_view kTemporarySuffix = ".tmp";
// The random part of a temporary name: 16 hexadecimal digits.
constexpr size_t kRandomDigits = 16;

std::atomic<bool> named_files_for_testing{false};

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

// "<output>.<16 hex digits>.tmp": beside the output, and hidden from no one,
// so that a user who finds one left by a crash knows what it belonged to.
std::string TemporaryPathFor(absl::string_view output_path) {
  return absl::StrFormat("%s.%016x%s", output_path, RandomBits(),
                         kTemporarySuffix);
}

std::string FolderOf(absl::string_view output_path) {
  const absl::string_view folder = file_util::Dirname(output_path);
  return folder.empty() ? "." : std::string(folder);
}

// An unnamed file can be given a name only while it has none of its own,
// which is why it was opened without O_EXCL.
int OpenUnnamed(const std::string& folder) {
  if (named_files_for_testing) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
}

// The errors with which a kernel or file system says that it has no
// unnamed files.
bool RefusesUnnamedFiles(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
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
  std::string temporary_path;
  int fd = OpenUnnamed(folder);
  if (fd < 0 && RefusesUnnamedFiles(errno)) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      temporary_path = TemporaryPathFor(output);
      fd = open(temporary_path.c_str(),
                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0 || errno != EEXIST) break;
    }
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

ArchiveFile::~ArchiveFile() {
  if (fd_ >= 0) close(fd_);
  if (!committed_ && !temporary_path_.empty()) {
    unlink(temporary_path_.c_str());
  }
}

absl::Status ArchiveFile::Commit(ExistingOutput existing) {
  absl::Status status =
      temporary_path_.empty() ? CommitUnnamed(existing) : CommitNamed(existing);
  committed_ = status.ok();
  close(std::exchange(fd_, -1));
  return status;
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
  if (existing == ExistingOutput::kKeep) return LinkUnnamed(output_path_);
  // A file cannot be linked over another: it gets a unique name first and
  // is then renamed over the output, which replaces it in one step.
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const std::string unique_path = TemporaryPathFor(output_path_);
    absl::Status linked = LinkUnnamed(unique_path);
    if (absl::IsAlreadyExists(linked)) continue;
    if (!linked.ok()) return linked;
    if (rename(unique_path.c_str(), output_path_.c_str()) == 0) {
      return absl::OkStatus();
    }
    const int error = errno;
    unlink(unique_path.c_str());
    return ErrnoStatus(error);
  }
  return ErrnoStatus(EEXIST);
}

absl::Status ArchiveFile::CommitNamed(ExistingOutput existing) {
  const char* from = temporary_path_.c_str();
  const char* to = output_path_.c_str();
  if (existing == ExistingOutput::kReplace) {
    if (rename(from, to) == 0) return absl::OkStatus();
    return ErrnoStatus(errno);
  }
  // A link, unlike a rename, never replaces what is there.
  if (link(from, to) == 0) {
    unlink(from);
    return absl::OkStatus();
  }
  if (errno == EEXIST) return ErrnoStatus(errno);
  // A file system without hard links may still rename without replacing.
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
    return absl::OkStatus();
  }
  return ErrnoStatus(errno);
}

bool IsArchiveTemporaryPath(absl::string_view output_path,
                            absl::string_view path) {
  if (!absl::ConsumePrefix(&path, output_path) ||
      !absl::ConsumePrefix(&path, ".") ||
      !absl::ConsumeSuffix(&path, kTemporarySuffix) ||
      path.size() != kRandomDigits) {
    return false;
  }
  for (char c : path) {
    if (!absl::ascii_isxdigit(c) || absl::ascii_isupper(c)) return false;
  }
  return true;
}

ScopedNamedArchiveFilesForTesting::ScopedNamedArchiveFilesForTesting() {
  named_files_for_testing = true;
}

ScopedNamedArchiveFilesForTesting::~ScopedNamedArchiveFilesForTesting() {
  named_files_for_testing = false;
}

}  // namespace torv_kestrane_packaging
