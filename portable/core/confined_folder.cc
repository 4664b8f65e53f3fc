#include "portable/core/confined_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/strip.h"

namespace torv_kestrane_packaging {
namespace {

// Lookups that the kernel may ask to retry, because a rename elsewhere raced
// with them, before one gives up.
constexpr int kLookupAttempts = 8;

// Set once the system refused a lookup confined to a folder: every later
// path is then walked one name at a time.
std::atomic<bool> walk_name_by_name{false};

// openat2 confined to `folder`, refusing every link: -1 with errno ENOSYS or
// EPERM where the system or a sandbox does not offer it.
int OpenConfined(int folder, const char* relative, int flags) {
  open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  for (int attempt = 0; attempt < kLookupAttempts; ++attempt) {
    fd = syscall(SYS_openat2, folder, relative, &how, sizeof(how));
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  return static_cast<int>(fd);
}

// The same, one name of `path` at a time: each folder on the way is opened
// relative to the one before without following a link, and the last name
// with `flags`.
int OpenNameByName(int folder, const char* path, int flags) {
  // Each name becomes a string of its own.
  std::string relative(path);
  for (char& c : relative) {
    if (c == '/') c = '\0';
  }
  const char* name = relative.c_str();
  const char* const end = name + relative.size();
  int current = folder;
  int owned = -1;
  while (true) {
    const size_t length = strlen(name);
    const bool last = name + length == end;
    int next;
    if (absl::string_view(name, length) == "..") {
      // Names come from listings and never climb; one that does is refused
      // as the confined lookup refuses it.
      errno = EXDEV;
      next = -1;
    } else if (last) {
      next = openat(current, length == 0 ? "." : name,
                    flags | O_NOFOLLOW | O_CLOEXEC);
    } else if (length == 0) {
      name += 1;
      continue;
    } else {
      next = openat(current, name,
                    O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    const int error = errno;
    if (owned >= 0) close(owned);
    errno = error;
    if (next < 0 || last) return next;
    current = owned = next;
    name += length + 1;
  }
}

}  // namespace

ConfinedFolder::ConfinedFolder(std::string path, int fd)
    : path_(std::move(path)), fd_(fd) {}

ConfinedFolder::~ConfinedFolder() {
  if (fd_ >= 0) close(fd_);
}

int ConfinedFolder::Open(const char* relative, int flags) const {
  if (*relative == '\0') {
    errno = ENOENT;
    return -1;
  }
  if (!walk_name_by_name.load(std::memory_order_relaxed)) {
    const int fd = OpenConfined(fd_, relative, flags | O_CLOEXEC);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
    walk_name_by_name.store(true, std::memory_order_relaxed);
  }
  return OpenNameByName(fd_, relative, flags);
}

absl::string_view ConfinedFolder::RelativePath(absl::string_view path) const {
  if (!absl::ConsumePrefix(&path, path_)) return {};
  if (!absl::EndsWith(path_, "/") && !absl::ConsumePrefix(&path, "/")) {
    return {};
  }
  return path;
}

int ConfinedFolder::OpenPath(const std::string& path, int flags) const {
  if (path == path_) return Open(".", flags);
  const absl::string_view relative = RelativePath(path);
  if (relative.empty() || path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  // The end of `path`, whose NUL ends the relative path too.
  return Open(path.c_str() + (path.size() - relative.size()), flags);
}

}  // namespace torv_kestrane_packaging
