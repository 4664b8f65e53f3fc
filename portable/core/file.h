// The file layer: path text, existence and type tests, whole-file reads and
// writes, renaming, deleting and creating, operations on descriptors held by
// a shared handle, and temporary files. Every operation that can fail returns
// an absl::Status or absl::StatusOr.
//
// Paths are byte strings, handed unchanged to the system. The path-text
// functions follow the host's rules by default ("/" separates); given
// PathStyle::kWindows they treat both "/" and "\" as separators and insert
// "\", for paths written on Windows.
//
// Probes (Exists, IsDirectory, IsReadable) never block on a FIFO and never
// change the file system. A short read, a failed write and a failed close are
// errors; sizes are 64-bit; new files get mode 0666 less the umask.
#ifndef PORTABLE_CORE_FILE_H_
#define PORTABLE_CORE_FILE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/span.h"

namespace torv_kestrane_packaging {

// The rules of path text. Outside namespace `file`, so that a call passing a
// style does not also find the file layer's functions by argument-dependent
// lookup.
enum class PathStyle {
  kPosix,    // "/" separates
  kWindows,  // "/" and "\" separate; "\" is inserted
};
// The rules of the system this program runs on.
inline constexpr PathStyle kHostPathStyle = PathStyle::kPosix;

namespace file {

// ---- Path text ----

bool IsSeparator(char c, PathStyle style = kHostPathStyle);
// The separator that joining inserts: "/" or "\".
char PreferredSeparator(PathStyle style = kHostPathStyle);

// `first` and `second` with one separator between them: an empty part gives
// the other; when both bring a separator to the seam, one character of
// `second` is dropped; when neither does, the preferred one is inserted.
// Nothing else is normalised; an absolute `second` is appended like any
// other part.
std::string JoinPath(absl::string_view first, absl::string_view second,
                     PathStyle style = kHostPathStyle);

// Joins `parts` as JoinPath does, skipping empty ones. With
// `honour_absolute`, a part that begins with a separator starts the result
// afresh.
std::string JoinPathList(bool honour_absolute,
                         absl::Span<const absl::string_view> parts,
                         PathStyle style = kHostPathStyle);

// Splits at the last separator, which belongs to neither part, except that a
// separator at position 0 is the directory part ("/x" gives "/" and "x").
// Without a separator the directory part is empty. Both are views into
// `path`.
std::pair<absl::string_view, absl::string_view> SplitPath(
    absl::string_view path, PathStyle style = kHostPathStyle);
absl::string_view Dirname(absl::string_view path,
                          PathStyle style = kHostPathStyle);
absl::string_view Basename(absl::string_view path,
                           PathStyle style = kHostPathStyle);

// ---- Probes ----

// Something (a file, a directory, the target of a symbolic link) exists at
// `path`.
bool Exists(absl::string_view path);
// `path` is a directory, or a symbolic link to one.
bool IsDirectory(absl::string_view path);
// `path` is a regular file that this process can open for reading.
bool IsReadable(absl::string_view path);
// OK when IsReadable(path); otherwise why not: errno's status ("Cannot open
// file: <reason>"), which is RESOURCE_EXHAUSTED when the process or the
// system ran out of descriptors or memory, or FAILED_PRECONDITION for
// something that is not a regular file.
absl::Status CheckReadable(absl::string_view path);
// Whether errno's `error` says that the process or the system ran out of
// descriptors or memory, which says nothing about the file it concerned.
bool IsOutOfResources(int error);

// ---- Whole files ----
// Failures are UNKNOWN statuses: "Cannot <verb> file <path>: <reason>".

// The bytes of the regular file at `path`.
absl::StatusOr<std::string> GetContents(absl::string_view path);
// As above into `*contents`, which is left unchanged on failure.
absl::Status GetContents(absl::string_view path, std::string* contents);
// Creates or truncates the file at `path` and writes `contents` to it.
absl::Status SetContents(absl::string_view path, absl::string_view contents);

absl::Status Rename(absl::string_view from, absl::string_view to);
// Removes the file, or empty directory, at `path`.
absl::Status Delete(absl::string_view path);
// Creates the directory `path`, one level.
absl::Status CreateDir(absl::string_view path);
// Creates `path` and any missing parents; OK when it is a directory already,
// ALREADY_EXISTS when something else is there.
absl::Status RecursivelyCreateDir(absl::string_view path);

// ---- Descriptors ----
// Failures are statuses whose code follows errno: "<what>: <reason>".

// Shared ownership of one descriptor: the last owner to let go closes it,
// when it is above 0 (0 and negative values are never closed); a failing
// close is logged.
class SharedFd {
 public:
  SharedFd() = default;  // holds -1
  explicit SharedFd(int fd);

  // The descriptor, or -1.
  int get() const;
  // Lets go of the descriptor without closing it, for every owner.
  void Release();

 private:
  class Holder;
  std::shared_ptr<Holder> holder_;
};

// An owned byte array and its length.
struct FdBuffer {
  std::unique_ptr<char[]> data;
  int64_t length = 0;
};

// Moves `fd` to the start of its file.
absl::Status SeekToStart(int fd);
// Reads the file of `fd` from its start into the `count` bytes at `buffer`;
// INTERNAL when the file does not hold exactly `count` bytes.
absl::Status ReadExactly(int fd, char* buffer, int64_t count);
// The whole file of `fd`, read from its start.
absl::StatusOr<std::string> ReadFdToString(int fd);
absl::StatusOr<FdBuffer> ReadFdToBuffer(int fd);
// Opens `path` with the open(2) `flags`; a created file gets mode 0666 less
// the umask.
absl::StatusOr<SharedFd> OpenFd(absl::string_view path, int flags);
// Closes `fd`; INVALID_ARGUMENT for 0 and below.
absl::Status CloseFd(int fd);
absl::StatusOr<SharedFd> DupFd(int fd);
absl::Status TruncateFd(int fd, int64_t size);
// Replaces the contents of the file of `fd` with `contents` (at the current
// position when `fd` cannot seek). After a failed write the file is emptied
// rather than left half written.
absl::Status WriteFdContents(int fd, absl::string_view contents);

// ---- Temporary files ----

// `directory` joined with
// "<prefix>-<host>-<thread id, hex>-<pid>-<cycle count, hex>-<Unix micros,
// hex>". Creates nothing.
std::string MakeTempFileName(absl::string_view directory,
                             absl::string_view prefix);
// Creates a new empty file, exclusively, in `directory`, or when it is empty
// in the first existing temporary directory where that works; returns its
// path. UNAVAILABLE when no temporary directory would do.
absl::StatusOr<std::string> TempFile(absl::string_view directory,
                                     absl::string_view prefix);

}  // namespace file
}  // namespace torv_kestrane_packaging

#endif  // PORTABLE_CORE_FILE_H_
