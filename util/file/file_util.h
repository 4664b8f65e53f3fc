// The file facade: how the program's commands touch the file system and
// treat path text.
//
// Paths are byte strings, never re-encoded. By default the path-text
// functions follow the host's rules: "/" separates, a path is absolute when
// it begins with "/". Given PathStyle::kWindows they follow Windows rules
// ("/" and "\" separate, drives and network roots, "\" inserted and written),
// for paths written on Windows.
//
// The probes (Exists, IsDirectory, IsReadable, IsWritable, FileSize) report
// every failure as false (or no size); they never block on a FIFO and never
// change or remove an existing file.
#ifndef UTIL_FILE_FILE_UTIL_H_
#define UTIL_FILE_FILE_UTIL_H_

#include <cstdint>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "portable/core/file.h"

namespace torv_kestrane_packaging {
namespace file_util {

using ::torv_kestrane_packaging::kHostPathStyle;
using ::torv_kestrane_packaging::PathStyle;

// ---- Probes ----

// A file or directory exists at `path` (a dangling symbolic link does not
// count).
bool Exists(absl::string_view path);
// `path` is a directory.
bool IsDirectory(absl::string_view path);
// `path` is a regular file this process can open for reading.
bool IsReadable(absl::string_view path);
// A file could be written at `path`: for an existing regular file, whether it
// opens for writing (it is neither truncated nor touched); for a new path,
// whether a file can be created there (a probe file is created exclusively
// and removed again). False for a directory, a FIFO or other special file, a
// dangling symbolic link, and a path in a missing directory.
bool IsWritable(absl::string_view path);
// The size in bytes of the regular file at `path`; nothing when there is no
// regular file there or its size cannot be read.
absl::optional<uint64_t> FileSize(absl::string_view path);

// ---- Path text ----

// `first` and `second` with one separator between them (see file::JoinPath).
std::string JoinPath(absl::string_view first, absl::string_view second,
                     PathStyle style = kHostPathStyle);
std::string JoinPath3(absl::string_view first, absl::string_view second,
                      absl::string_view third,
                      PathStyle style = kHostPathStyle);

// The text before and after the last separator; a leading separator alone is
// its own directory part. Views into `path`.
absl::string_view Dirname(absl::string_view path,
                          PathStyle style = kHostPathStyle);
absl::string_view Basename(absl::string_view path,
                           PathStyle style = kHostPathStyle);
std::pair<absl::string_view, absl::string_view> SplitPath(
    absl::string_view path, PathStyle style = kHostPathStyle);

// Host: the path begins with "/". Windows: a drive followed by a separator
// (C:\x), or two separators and a server name (\\server).
bool IsAbsolutePath(absl::string_view path, PathStyle style = kHostPathStyle);

// The extension of the path's file name (from its last ".", unless that is
// its first character; "." and ".." have none) equals `extension`, byte for
// byte. The empty extension matches a name without one.
bool HasExtension(absl::string_view path, absl::string_view extension,
                  PathStyle style = kHostPathStyle);

// The lexically normal form: "." elements dropped, an element followed by
// ".." folded away, runs of separators collapsed, without looking at the
// file system. The empty path stays empty; a path that folds away entirely
// gives ".".
std::string NormalizePath(absl::string_view path,
                          PathStyle style = kHostPathStyle);

// `path` with every "\" replaced by "/".
std::string ToForwardSlashes(absl::string_view path);

// ---- Whole files ----

absl::StatusOr<std::string> GetContents(absl::string_view path);
absl::Status SetContents(absl::string_view path, absl::string_view contents);
absl::Status RecursivelyCreateDir(absl::string_view path);

}  // namespace file_util
}  // namespace torv_kestrane_packaging

#endif  // UTIL_FILE_FILE_UTIL_H_
