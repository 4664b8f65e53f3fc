// The machine's host name, and the temporary directories that exist on it:
// what the file layer needs to name temporary files.
#ifndef BASE_HOSTNAME_H_
#define BASE_HOSTNAME_H_

#include <string>
#include <vector>

#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

// The host name, without the suffix of the organisation's server domain.
// Computed by the first call and unchanged for the life of the process; a
// failing system call is fatal.
absl::string_view HostName();
const char* HostNameCString();

// Where temporary files may go, in order of preference: the system's
// temporary directory ($TMPDIR when set and not empty, else /tmp), then
// /tmp and /var/tmp; each ends with "/" and appears once.
std::vector<std::string> TempDirectoryCandidates();

// The candidates that exist, in the same order. Computed afresh each call.
std::vector<std::string> ExistingTempDirectories();

namespace hostname_internal {

// The domain suffix that HostName drops.
inline constexpr absl::string_view kDomainSuffix = ".corp.kestrane.internal";

// `name` cut at its first '.' when the text from there on is kDomainSuffix;
// otherwise `name` whole.
std::string StripDomainSuffix(absl::string_view name);

}  // namespace hostname_internal
}  // namespace torv_kestrane_packaging

#endif  // BASE_HOSTNAME_H_
