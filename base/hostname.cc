/*
 * Finds the host name once per process and lists the temporary directories to try. ComputeHostName
 * asks the system with a growing buffer and drops the organisation's domain suffix, and
 * CachedHostName keeps the result for both accessors. The temporary-directory candidates put
 * $TMPDIR first and are filtered by existence on each call.
 */
#include "base/hostname.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "base/log.h"

namespace torv_kestrane_packaging {
namespace {

constexpr size_t kInitialBufferSize = 256;
constexpr size_t kLargestBufferSize = 0x100000;

std::string ComputeHostName() {
  std::string buffer(kInitialBufferSize, '\0');
  // glibc reports a name longer than the buffer as ENAMETOOLONG: grow and
  // ask again.
  while (gethostname(buffer.data(), buffer.size()) != 0) {
    const int error = errno;
    if (error != ENAMETOOLONG) {
      LOG(FATAL) << "gethostname() failed with error " << error;
    }
    // Sizes go 256, 512, up to 1 MiB; only after a 2 MiB attempt fails does the size exceed this
    // limit and the failure become fatal.
    if (buffer.size() > kLargestBufferSize) {
      LOG(FATAL) << "gethostname() failed with error " << error
                 << " and the buffer was already quite big";
    }
    buffer.assign(buffer.size() * 2, '\0');
  }
  // Cuts the string at the terminating NUL that gethostname wrote.
  buffer.resize(buffer.find('\0'));
  return hostname_internal::StripDomainSuffix(buffer);
}

const std::string& CachedHostName() {
  // Initialised once on first use and never deleted, so the pointer from HostNameCString stays
  // valid for the whole process.
  static const std::string* const name = new std::string(ComputeHostName());
  return *name;
}

// $TMPDIR, or /tmp when it is unset or empty, ending with "/".
std::string SystemTempDirectory() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string directory =
      tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  // directory is never empty here, so back() is defined.
  if (directory.back() != '/') directory.push_back('/');
  return directory;
}

}  // namespace

absl::string_view HostName() { return CachedHostName(); }

const char* HostNameCString() { return CachedHostName().c_str(); }

std::vector<std::string> TempDirectoryCandidates() {
  std::vector<std::string> candidates = {SystemTempDirectory()};
  for (const char* fixed : {"/tmp/", "/var/tmp/"}) {
    // A fixed entry equal to the first is skipped; e.g. TMPDIR=/tmp gives ["/tmp/", "/var/tmp/"].
    if (std::find(candidates.begin(), candidates.end(), fixed) ==
        candidates.end()) {
      candidates.emplace_back(fixed);
    }
  }
  return candidates;
}

std::vector<std::string> ExistingTempDirectories() {
  std::vector<std::string> existing;
  for (std::string& candidate : TempDirectoryCandidates()) {
    // F_OK checks only that something exists at the path.
    if (access(candidate.c_str(), F_OK) == 0) {
      existing.push_back(std::move(candidate));
    }
  }
  return existing;
}

namespace hostname_internal {

std::string StripDomainSuffix(absl::string_view name) {
  const size_t dot = name.find('.');
  if (dot != absl::string_view::npos && name.substr(dot) == kDomainSuffix) {
    name = name.substr(0, dot);
  }
  return std::string(name);
}

}  // namespace hostname_internal
}  // namespace torv_kestrane_packaging
