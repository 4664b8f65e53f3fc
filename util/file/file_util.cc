#include "util/file/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "portable/core/file.h"

namespace torv_kestrane_packaging {
namespace file_util {
namespace {

using ::torv_kestrane_packaging::file::IsSeparator;
using ::torv_kestrane_packaging::file::PreferredSeparator;

// `path` as a C string, or nothing when it holds a NUL byte: no system call
// could see such a path whole.
absl::optional<std::string> CPath(absl::string_view path) {
  if (path.find('\0') != absl::string_view::npos) return absl::nullopt;
  return std::string(path);
}

// The length of the root name at the start of `path`: a drive ("C:") or a
// network name ("\\server", up to the next separator) under Windows rules;
// nothing under the host's.
size_t RootNameLength(absl::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows) return 0;
  if (path.size() >= 2 && absl::ascii_isalpha(path[0]) && path[1] == ':') {
    return 2;
  }
  if (path.size() >= 3 && IsSeparator(path[0], style) &&
      IsSeparator(path[1], style) && !IsSeparator(path[2], style)) {
    size_t end = 2;
    while (end < path.size() && !IsSeparator(path[end], style)) ++end;
    return end;
  }
  return 0;
}

// True when the probe file could be created at `path`, which was free; the
// probe is removed again.
bool CanCreate(const std::string& path) {
  const int fd = open(path.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  close(fd);
  // Only the file created just now is removed; a failure leaves an empty
  // file behind and does not change the answer.
  unlink(path.c_str());
  return true;
}

// True when the existing regular file at `path` opens for writing. Opening
// without O_TRUNC leaves its contents and times alone; O_NONBLOCK keeps a
// FIFO swapped in since the type test from blocking.
bool CanOpenForWriting(const std::string& path) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular;
}

// One entry of the stack of NormalizePath.
struct PathPart {
  enum Kind { kRootName, kRootDirectory, kElement, kDotDot };
  Kind kind;
  absl::string_view text;
};

}  // namespace

// ---- Probes ----

bool Exists(absl::string_view path) { return file::Exists(path); }

bool IsDirectory(absl::string_view path) { return file::IsDirectory(path); }

bool IsReadable(absl::string_view path) { return file::IsReadable(path); }

bool IsWritable(absl::string_view path) {
  const absl::optional<std::string> c_path = CPath(path);
  if (!c_path) return false;
  struct stat st;
  if (lstat(c_path->c_str(), &st) != 0) {
    // ENOENT also covers a missing parent, where the probe fails to create.
    return errno == ENOENT && CanCreate(*c_path);
  }
  // Something is there, perhaps a symbolic link: only a regular file at its
  // end counts, and it is never opened in a way that could change it.
  if (stat(c_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return CanOpenForWriting(*c_path);
}

absl::optional<uint64_t> FileSize(absl::string_view path) {
  const absl::optional<std::string> c_path = CPath(path);
  struct stat st;
  if (!c_path || stat(c_path->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return absl::nullopt;
  }
  return static_cast<uint64_t>(st.st_size);
}

// ---- Path text ----

std::string JoinPath(absl::string_view first, absl::string_view second,
                     PathStyle style) {
  return file::JoinPath(first, second, style);
}

std::string JoinPath3(absl::string_view first, absl::string_view second,
                      absl::string_view third, PathStyle style) {
  return file::JoinPathList(/*honour_absolute=*/false, {first, second, third},
                            style);
}

absl::string_view Dirname(absl::string_view path, PathStyle style) {
  return file::Dirname(path, style);
}

absl::string_view Basename(absl::string_view path, PathStyle style) {
  return file::Basename(path, style);
}

std::pair<absl::string_view, absl::string_view> SplitPath(
    absl::string_view path, PathStyle style) {
  return file::SplitPath(path, style);
}

bool IsAbsolutePath(absl::string_view path, PathStyle style) {
  if (style != PathStyle::kWindows) return !path.empty() && path[0] == '/';
  const size_t root_name = RootNameLength(path, style);
  if (root_name == 0) return false;
  // A network name is a root by itself; a drive needs a root directory.
  if (IsSeparator(path[0], style)) return true;
  return path.size() > root_name && IsSeparator(path[root_name], style);
}

bool HasExtension(absl::string_view path, absl::string_view extension,
                  PathStyle style) {
  absl::string_view name = path.substr(RootNameLength(path, style));
  for (size_t i = name.size(); i-- > 0;) {
    if (IsSeparator(name[i], style)) {
      name.remove_prefix(i + 1);
      break;
    }
  }
  absl::string_view own_extension;
  if (name != "." && name != "..") {
    const size_t dot = name.rfind('.');
    if (dot != absl::string_view::npos && dot != 0) {
      own_extension = name.substr(dot);
    }
  }
  return own_extension == extension;
}

std::string NormalizePath(absl::string_view path, PathStyle style) {
  if (path.empty()) return "";
  const char separator = PreferredSeparator(style);
  auto is_separator = [style](char c) { return IsSeparator(c, style); };

  std::vector<PathPart> stack;
  size_t pos = RootNameLength(path, style);
  if (pos > 0) stack.push_back({PathPart::kRootName, path.substr(0, pos)});
  if (pos < path.size() && is_separator(path[pos])) {
    stack.push_back({PathPart::kRootDirectory, {}});
    while (pos < path.size() && is_separator(path[pos])) ++pos;
  }

  // Whether the last part read asks for a trailing separator: ".", a final
  // separator, or a ".." that folded an element away.
  bool wants_trailing_separator = false;
  while (pos < path.size()) {
    size_t end = pos;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const absl::string_view name = path.substr(pos, end - pos);
    wants_trailing_separator = false;
    if (name == ".") {
      wants_trailing_separator = true;
    } else if (name != "..") {
      stack.push_back({PathPart::kElement, name});
    } else if (stack.empty() || stack.back().kind == PathPart::kDotDot) {
      stack.push_back({PathPart::kDotDot, name});
    } else if (stack.back().kind == PathPart::kElement) {
      stack.pop_back();
      wants_trailing_separator = true;
    } else if (stack.back().kind == PathPart::kRootName) {
      stack.pop_back();
    }  // else ".." at the root directory stays there
    pos = end;
    if (pos < path.size()) {
      while (pos < path.size() && is_separator(path[pos])) ++pos;
      if (pos == path.size()) wants_trailing_separator = true;
    }
  }
  if (stack.empty()) return ".";

  std::string normal;
  normal.reserve(path.size() + 1);
  for (size_t i = 0; i < stack.size(); ++i) {
    const PathPart& part = stack[i];
    switch (part.kind) {
      case PathPart::kRootName:
        normal.append(part.text.data(), part.text.size());
        break;
      case PathPart::kRootDirectory:
        normal.push_back(separator);
        break;
      case PathPart::kElement:
      case PathPart::kDotDot:
        // No separator after a root name ("C:a" is relative to the drive's
        // current directory) or after the root directory.
        if (i > 0 && (stack[i - 1].kind == PathPart::kElement ||
                      stack[i - 1].kind == PathPart::kDotDot)) {
          normal.push_back(separator);
        }
        normal.append(part.text.data(), part.text.size());
        break;
    }
  }
  if (wants_trailing_separator && stack.back().kind == PathPart::kElement) {
    normal.push_back(separator);
  }
  if (style == PathStyle::kWindows) {
    std::replace(normal.begin(), normal.end(), '/', '\\');
  }
  return normal;
}

std::string ToForwardSlashes(absl::string_view path) {
  std::string result(path);
  std::replace(result.begin(), result.end(), '\\', '/');
  return result;
}

// ---- Whole files ----

absl::StatusOr<std::string> GetContents(absl::string_view path) {
  return file::GetContents(path);
}

absl::Status SetContents(absl::string_view path, absl::string_view contents) {
  return file::SetContents(path, contents);
}

absl::Status RecursivelyCreateDir(absl::string_view path) {
  return file::RecursivelyCreateDir(path);
}

}  // namespace file_util
}  // namespace torv_kestrane_packaging
