#include "portable/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ios>
#include <memory>
#include <string>
#include <utility>

#include "absl/base/internal/cycleclock.h"
#include "absl/base/internal/sysinfo.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/hostname.h"
#include "base/log.h"
#include "util/status/source_location.h"
#include "util/status/status_builder.h"
#include "util/status/status_macros.h"

namespace torv_kestrane_packaging {
namespace file {
namespace {

// Every process takes the standard streams out of step with C stdio once,
// before main, so that iostream output is buffered on its own.
struct UnsyncStandardStreams {
  UnsyncStandardStreams() { std::ios_base::sync_with_stdio(false); }
} unsync_standard_streams;

constexpr mode_t kNewFileMode = 0666;  // less the umask
constexpr mode_t kNewDirectoryMode = 0777;
// Attempts at a fresh temporary name in one directory before giving up.
constexpr int kTempFileAttempts = 8;

std::string ErrorText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof(buffer));  // the GNU form
}

// Runs `call` with `path` as a C string. A path holding a NUL byte, which no
// system call could see whole, fails with EINVAL instead of naming another
// file.
template <typename Call>
int WithCPath(absl::string_view path, Call call) {
  if (path.find('\0') != absl::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  const std::string c_path(path);
  return call(c_path.c_str());
}

// Opens `path` without blocking on a FIFO or taking a controlling terminal.
int OpenPath(absl::string_view path, int flags) {
  return WithCPath(path, [flags](const char* p) {
    return open(p, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kNewFileMode);
  });
}

int StatPath(absl::string_view path, struct stat* st) {
  return WithCPath(path, [st](const char* p) { return stat(p, st); });
}

// "<what><path>: <reason>" as an UNKNOWN status.
absl::Status FileError(absl::string_view what, absl::string_view path,
                       absl::string_view reason,
                       SourceLocation location = SourceLocation::current()) {
  return UnknownErrorBuilder(location) << what << path << ": " << reason;
}

// "<message>: <reason>" with the code that `error` maps to. A zero `error`
// counts as EIO, so a failure never turns into OK.
absl::Status ErrnoError(int error, absl::string_view message,
                        SourceLocation location = SourceLocation::current()) {
  if (error == 0) error = EIO;
  return StatusBuilder(absl::ErrnoToStatus(error, message), location);
}

// Closes a descriptor this file opened, when the scope ends.
class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ~ScopedFd() {
    if (fd_ >= 0) close(fd_);
  }

  int get() const { return fd_; }
  // Closes now; returns close(2)'s result.
  int Close() { return close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

// Reads up to `count` bytes at `buffer`, retrying interrupted and partial
// reads; stops at the end of the file. Returns the bytes read, or -1.
int64_t ReadFully(int fd, char* buffer, int64_t count) {
  int64_t total = 0;
  while (total < count) {
    const ssize_t n = read(fd, buffer + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    total += n;
  }
  return total;
}

// Writes all `count` bytes at `data`, retrying interrupted and partial
// writes. Returns the bytes written; fewer than `count` on an error.
int64_t WriteFully(int fd, const char* data, int64_t count) {
  int64_t total = 0;
  while (total < count) {
    const ssize_t n = write(fd, data + total, count - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      errno = EIO;
      break;
    }
    total += n;
  }
  return total;
}

// The size of the file of `fd`, or an errno status.
absl::StatusOr<int64_t> FdSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    return ErrnoError(errno, "Could not query file info");
  }
  return static_cast<int64_t>(st.st_size);
}

absl::StatusOr<std::string> CreateTempFileIn(absl::string_view directory,
                                             absl::string_view prefix) {
  std::string path;
  int error = 0;
  for (int attempt = 0; attempt < kTempFileAttempts; ++attempt) {
    path = MakeTempFileName(directory, prefix);
    const int fd = OpenPath(path, O_WRONLY | O_CREAT | O_EXCL);
    if (fd >= 0) {
      close(fd);
      return path;
    }
    error = errno;
    if (error != EEXIST) break;
  }
  return ErrnoError(error, absl::StrCat("Cannot create temporary file ", path));
}

}  // namespace

// ---- Path text ----

bool IsSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

char PreferredSeparator(PathStyle style) {
  return style == PathStyle::kWindows ? '\\' : '/';
}

std::string JoinPath(absl::string_view first, absl::string_view second,
                     PathStyle style) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  const bool first_ends = IsSeparator(first.back(), style);
  const bool second_begins = IsSeparator(second.front(), style);
  if (first_ends && second_begins) return absl::StrCat(first, second.substr(1));
  if (!first_ends && !second_begins) {
    const char separator = PreferredSeparator(style);
    return absl::StrCat(first, absl::string_view(&separator, 1), second);
  }
  return absl::StrCat(first, second);
}

std::string JoinPathList(bool honour_absolute,
                         absl::Span<const absl::string_view> parts,
                         PathStyle style) {
  size_t capacity = parts.empty() ? 0 : parts.size() - 1;
  for (absl::string_view part : parts) capacity += part.size();
  std::string result;
  result.reserve(capacity);
  bool ends_with_separator = false;
  for (absl::string_view part : parts) {
    if (part.empty()) continue;
    if (IsSeparator(part.front(), style)) {
      if (honour_absolute) {
        result.clear();
      } else if (ends_with_separator) {
        part.remove_prefix(1);
      }
    } else if (!result.empty() && !ends_with_separator) {
      result.push_back(PreferredSeparator(style));
    }
    result.append(part.data(), part.size());
    ends_with_separator = !result.empty() && IsSeparator(result.back(), style);
  }
  return result;
}

std::pair<absl::string_view, absl::string_view> SplitPath(
    absl::string_view path, PathStyle style) {
  size_t last = absl::string_view::npos;
  for (size_t i = path.size(); i-- > 0;) {
    if (IsSeparator(path[i], style)) {
      last = i;
      break;
    }
  }
  if (last == absl::string_view::npos) return {path.substr(0, 0), path};
  if (last == 0) return {path.substr(0, 1), path.substr(1)};
  return {path.substr(0, last), path.substr(last + 1)};
}

absl::string_view Dirname(absl::string_view path, PathStyle style) {
  return SplitPath(path, style).first;
}

absl::string_view Basename(absl::string_view path, PathStyle style) {
  return SplitPath(path, style).second;
}

// ---- Probes ----

bool Exists(absl::string_view path) {
  return WithCPath(path, [](const char* p) { return access(p, F_OK); }) == 0;
}

bool IsDirectory(absl::string_view path) {
  struct stat st;
  return StatPath(path, &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsReadable(absl::string_view path) { return CheckReadable(path).ok(); }

absl::Status CheckReadable(absl::string_view path) {
  // Testing the type first keeps devices and FIFOs from being opened at all;
  // the second test catches a swap between the two calls.
  struct stat st;
  if (StatPath(path, &st) != 0) return ErrnoError(errno, "Cannot open file");
  if (!S_ISREG(st.st_mode)) {
    return absl::FailedPreconditionError("Not a regular file");
  }
  ScopedFd fd(OpenPath(path, O_RDONLY));
  if (fd.get() < 0) return ErrnoError(errno, "Cannot open file");
  if (fstat(fd.get(), &st) != 0) return ErrnoError(errno, "Cannot open file");
  if (!S_ISREG(st.st_mode)) {
    return absl::FailedPreconditionError("Not a regular file");
  }
  return absl::OkStatus();
}

bool IsOutOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// ---- Whole files ----

absl::StatusOr<std::string> GetContents(absl::string_view path) {
  ScopedFd fd(OpenPath(path, O_RDONLY));
  if (fd.get() < 0) return FileError("Cannot open file ", path, ErrorText(errno));
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    return FileError("Cannot seek in file ", path, ErrorText(errno));
  }
  // Only a regular file has a size to read; a directory or a FIFO would
  // give garbage or wait for a writer.
  if (S_ISDIR(st.st_mode)) {
    return FileError("Cannot read file ", path, ErrorText(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) {
    return FileError("Cannot read file ", path, "not a regular file");
  }
  const int64_t size = st.st_size;
  std::string contents(size, '\0');
  const int64_t read = ReadFully(fd.get(), contents.data(), size);
  if (read < 0) return FileError("Cannot read file ", path, ErrorText(errno));
  if (read < size) {
    return FileError("Cannot read file ", path,
                     absl::StrCat("read ", read, " of ", size, " bytes"));
  }
  return contents;
}

absl::Status GetContents(absl::string_view path, std::string* contents) {
  ASSIGN_OR_RETURN(*contents, GetContents(path));
  return absl::OkStatus();
}

absl::Status SetContents(absl::string_view path, absl::string_view contents) {
  ScopedFd fd(OpenPath(path, O_WRONLY | O_CREAT | O_TRUNC));
  if (fd.get() < 0) return FileError("Cannot open file ", path, ErrorText(errno));
  const int64_t size = static_cast<int64_t>(contents.size());
  if (WriteFully(fd.get(), contents.data(), size) < size) {
    return FileError("Cannot write file ", path, ErrorText(errno));
  }
  if (fd.Close() != 0) {
    return FileError("Cannot close file ", path, ErrorText(errno));
  }
  return absl::OkStatus();
}

absl::Status Rename(absl::string_view from, absl::string_view to) {
  const int result = WithCPath(from, [to](const char* f) {
    return WithCPath(to, [f](const char* t) { return rename(f, t); });
  });
  if (result != 0) {
    return UnknownErrorBuilder() << "Cannot rename file " << from << " to "
                                 << to << ": " << ErrorText(errno);
  }
  return absl::OkStatus();
}

absl::Status Delete(absl::string_view path) {
  if (WithCPath(path, [](const char* p) { return remove(p); }) != 0) {
    return FileError("Cannot delete file ", path, ErrorText(errno));
  }
  return absl::OkStatus();
}

absl::Status CreateDir(absl::string_view path) {
  if (WithCPath(path, [](const char* p) {
        return mkdir(p, kNewDirectoryMode);
      }) != 0) {
    return FileError("Cannot create directory ", path, ErrorText(errno));
  }
  return absl::OkStatus();
}

absl::Status RecursivelyCreateDir(absl::string_view path) {
  // "a/b/" names "a/b": without this its parent would be "a/b" itself, and
  // creating "a/b/" after it would fail.
  while (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
  // The recursion ends at the current directory or at the root.
  if (path.empty()) return absl::OkStatus();
  if (Exists(path)) {
    if (IsDirectory(path)) return absl::OkStatus();
    return AlreadyExistsErrorBuilder()
           << "Cannot create directory: a file already exists at " << path
           << ".";
  }
  RETURN_IF_ERROR(RecursivelyCreateDir(Dirname(path)));
  return CreateDir(path);
}

// ---- Descriptors ----

class SharedFd::Holder {
 public:
  explicit Holder(int fd) : fd_(fd) {}
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    if (fd_ > 0 && close(fd_) != 0) {
      LOG(ERROR) << "Unable to close fd: " << fd_ << ": " << ErrorText(errno);
    }
  }

  int fd() const { return fd_; }
  void Release() { fd_ = -1; }

 private:
  int fd_;
};

SharedFd::SharedFd(int fd) : holder_(std::make_shared<Holder>(fd)) {}

int SharedFd::get() const { return holder_ == nullptr ? -1 : holder_->fd(); }

void SharedFd::Release() {
  if (holder_ != nullptr) holder_->Release();
}

absl::Status SeekToStart(int fd) {
  if (lseek(fd, 0, SEEK_SET) == -1) {
    return ErrnoError(errno, "Could not set file descriptor position");
  }
  return absl::OkStatus();
}

absl::Status ReadExactly(int fd, char* buffer, int64_t count) {
  RETURN_IF_ERROR(SeekToStart(fd));
  const int64_t total = ReadFully(fd, buffer, count);
  if (total < 0) return ErrnoError(errno, "Error reading from file descriptor");
  if (total != count) {
    return InternalErrorBuilder() << "File has " << count
                                  << " bytes. However we read " << total
                                  << " bytes.";
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> ReadFdToString(int fd) {
  ASSIGN_OR_RETURN(const int64_t size, FdSize(fd));
  std::string contents(size, '\0');
  RETURN_IF_ERROR(ReadExactly(fd, contents.data(), size));
  return contents;
}

absl::StatusOr<FdBuffer> ReadFdToBuffer(int fd) {
  ASSIGN_OR_RETURN(const int64_t size, FdSize(fd));
  FdBuffer buffer{std::make_unique<char[]>(size), size};
  RETURN_IF_ERROR(ReadExactly(fd, buffer.data.get(), size));
  return buffer;
}

absl::StatusOr<SharedFd> OpenFd(absl::string_view path, int flags) {
  const int fd = WithCPath(path, [flags](const char* p) {
    return open(p, flags, kNewFileMode);
  });
  if (fd < 0) return ErrnoError(errno, "Error reading file");
  return SharedFd(fd);
}

absl::Status CloseFd(int fd) {
  if (fd <= 0) return InvalidArgumentErrorBuilder() << "Invalid fd: " << fd << ". ";
  if (close(fd) != 0) {
    return ErrnoError(errno, absl::StrCat("Error closing fd ", fd));
  }
  return absl::OkStatus();
}

absl::StatusOr<SharedFd> DupFd(int fd) {
  const int copy = dup(fd);
  if (copy == -1) return ErrnoError(errno, "Unable to duplicate file descriptors");
  return SharedFd(copy);
}

absl::Status TruncateFd(int fd, int64_t size) {
  if (ftruncate(fd, size) == -1) return ErrnoError(errno, "Error truncating file");
  return absl::OkStatus();
}

absl::Status WriteFdContents(int fd, absl::string_view contents) {
  // A descriptor that cannot seek (a pipe) is written at its position.
  if (SeekToStart(fd).ok()) {
    RETURN_IF_ERROR(TruncateFd(fd, 0));
  }
  const int64_t size = static_cast<int64_t>(contents.size());
  const int64_t written = WriteFully(fd, contents.data(), size);
  if (written < size) {
    const int error = errno;
    // Best effort: empty rather than half written.
    TruncateFd(fd, 0).IgnoreError();
    return ErrnoError(error,
                      absl::StrCat("Failed to write contents to fd: only ",
                                   written, " of ", size, " bytes written"));
  }
  return absl::OkStatus();
}

// ---- Temporary files ----

std::string MakeTempFileName(absl::string_view directory,
                             absl::string_view prefix) {
  const std::string name = absl::StrFormat(
      "%s-%s-%x-%d-%x-%x", prefix, HostName(),
      static_cast<uint32_t>(absl::base_internal::GetTID()), getpid(),
      static_cast<uint64_t>(absl::base_internal::CycleClock::Now()),
      static_cast<uint64_t>(absl::ToUnixMicros(absl::Now())));
  return JoinPath(directory, name);
}

absl::StatusOr<std::string> TempFile(absl::string_view directory,
                                     absl::string_view prefix) {
  if (!directory.empty()) return CreateTempFileIn(directory, prefix);
  for (const std::string& candidate : ExistingTempDirectories()) {
    absl::StatusOr<std::string> path = CreateTempFileIn(candidate, prefix);
    if (path.ok()) return path;
  }
  return UnavailableErrorBuilder()
         << "Couldn't find a suitable TempFile anywhere.";
}

}  // namespace file
}  // namespace torv_kestrane_packaging
