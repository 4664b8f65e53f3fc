// The usage configuration that the flag layer hands abseil: how flag file
// names are shown, which flags the short and package help select, and the
// version text.
#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "absl/base/attributes.h"
#include "absl/base/const_init.h"
#include "absl/flags/internal/program_name.h"
#include "absl/flags/reflection.h"
#include "absl/flags/usage_config.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/synchronization/mutex.h"
#include "base/build_info.h"
#include "base/commandlineflags.h"

namespace torv_kestrane_packaging {
namespace {

// Constant-initialized, so SetV1UsageConfig can lock it even when it runs during static
// initialization, before dynamic initializers have run.
ABSL_CONST_INIT absl::Mutex pending_config_mutex(absl::kConstInit);

// The configuration that SetV1UsageConfig sets and InstallUsageConfig
// completes; never destroyed.
absl::FlagsUsageConfig& PendingConfig()
    ABSL_EXCLUSIVE_LOCKS_REQUIRED(pending_config_mutex) {
  static absl::FlagsUsageConfig* const config = new absl::FlagsUsageConfig;
  return *config;
}

// The part after the last '/' or '\\'.
absl::string_view BaseName(absl::string_view path) {
  // Both separators count, so "a/b\\c.cc" gives "c.cc", a path with no separator comes back whole,
  // and a path ending in a separator gives "".
  const size_t separator = path.find_last_of("/\\");
  return separator == absl::string_view::npos ? path
                                              : path.substr(separator + 1);
}

// The part up to and including the last '/' or '\\', or "".
absl::string_view DirectoryPart(absl::string_view path) {
  // Keeps the trailing separator, so "base/sub/f.cc" gives "base/sub/"; this trailing '/' is what
  // lets ContainsHelppackageFlags match candidate directories by plain prefix.
  const size_t separator = path.find_last_of("/\\");
  return separator == absl::string_view::npos ? ""
                                              : path.substr(0, separator + 1);
}

}  // namespace

// Copies whatever SetV1UsageConfig stored, then fills in only the hooks still unset, so
// caller-supplied hooks win over these defaults. A SetV1UsageConfig call made after this one has
// no effect until this runs again.
void InstallUsageConfig() {
  absl::FlagsUsageConfig config;
  {
    absl::MutexLock lock(&pending_config_mutex);
    // The copy is taken under the lock and the lock is released before abseil is called, so abseil
    // never runs while pending_config_mutex is held.
    config = PendingConfig();
  }
  if (!config.normalize_filename) config.normalize_filename = NormalizeFilename;
  if (!config.contains_helpshort_flags) {
    config.contains_helpshort_flags = ContainsHelpshortFlags;
  }
  if (!config.contains_help_flags) {
    // The help selection gets the same package predicate as helppackage. Each instance shares one
    // candidate set, because that set is a function-local static inside operator().
    config.contains_help_flags = ContainsHelppackageFlags();
  }
  if (!config.contains_helppackage_flags) {
    config.contains_helppackage_flags = ContainsHelppackageFlags();
  }
  if (!config.version_string) config.version_string = VersionString;
  absl::SetFlagsUsageConfig(std::move(config));
}

void SetV1UsageConfig(absl::FlagsUsageConfig config) {
  absl::MutexLock lock(&pending_config_mutex);
  PendingConfig() = std::move(config);
}

// Example: with BuildWorkspace() "ws", "C:\\src\\ws\\base\\f.cc" becomes "C:/src/ws/base/f.cc".
// Everything through the last "ws/" is cut, leaving "base/f.cc". Any remaining leading '/' is
// stripped, and a name made only of slashes gives "".
std::string NormalizeFilename(absl::string_view filename) {
  std::string name(filename);
  std::replace(name.begin(), name.end(), '\\', '/');
  // The source root of this build marks where the source tree begins.
  const std::string marker = absl::StrCat(BuildWorkspace(), "/");
  // rfind cuts at the last occurrence, so a path that contains the workspace name twice is trimmed
  // at the later one.
  if (const size_t found = name.rfind(marker); found != std::string::npos) {
    name.erase(0, found + marker.size());
  }
  const size_t first = name.find_first_not_of('/');
  return first == std::string::npos ? "" : name.substr(first);
}

// With the short program name "tool", the files "tool.cc", "tool-main.cc" and "tool_main.cc"
// match, while "toolkit.cc" does not, because the rest of the name must begin with ".", "-main."
// or "_main.". The directory part is ignored.
bool ContainsHelpshortFlags(absl::string_view filename) {
  absl::string_view base = BaseName(filename);
  const std::string program =
      absl::flags_internal::ShortProgramInvocationName();
  if (!absl::ConsumePrefix(&base, program)) return false;
  return absl::StartsWith(base, ".") || absl::StartsWith(base, "-main.") ||
         absl::StartsWith(base, "_main.");
}

// Matching is by directory prefix, so files in subdirectories of a candidate also match. The set
// is built on the first call, so flags registered after that call add no directories.
bool ContainsHelppackageFlags::operator()(absl::string_view filename) const {
  static const std::set<std::string>* const candidates =
      GetCandidatePackageDirs();
  const absl::string_view directory = DirectoryPart(filename);
  for (const std::string& candidate : *candidates) {
    if (absl::StartsWith(directory, candidate)) return true;
  }
  return false;
}

// The set is heap-allocated and never freed, because operator() keeps it for the life of the
// process.
std::set<std::string>* ContainsHelppackageFlags::GetCandidatePackageDirs() {
  auto* candidates = new std::set<std::string>;
  absl::string_view label = BuildTargetLabel();
  // A label such as "//pkg/sub:bin" adds "pkg/sub/". A label without the leading "//" or without a
  // ':' adds nothing.
  if (absl::ConsumePrefix(&label, "//")) {
    if (const size_t colon = label.find(':');
        colon != absl::string_view::npos) {
      candidates->insert(absl::StrCat(label.substr(0, colon), "/"));
    }
  }
  // Adds the directory of every non-retired flag whose file passes the helpshort test. Filename()
  // has already been through the installed normalize_filename, so these directories are in the
  // same form as the names operator() later receives.
  for (const auto& [name, flag] : absl::GetAllFlags()) {
    if (flag->IsRetired()) continue;
    const std::string filename = flag->Filename();
    if (ContainsHelpshortFlags(filename)) {
      candidates->insert(std::string(DirectoryPart(filename)));
    }
  }
  return candidates;
}

// The changelist line and the build-label line are added only when non-empty. Every other line is
// always present, and the text ends with a newline.
std::string VersionString() {
  std::string text = absl::StrCat(
      absl::flags_internal::ShortProgramInvocationName(), "\n",
      BuildTimestamp(), "\nBuilt by ", BuildUserHostAndWorkspace(),
      "\nBuilt as ", BuildTargetLabel());
  if (const absl::string_view description = BuildChangelistDescription();
      !description.empty()) {
    absl::StrAppend(&text, "\nBuilt from ", description);
  }
  if (const absl::string_view label = BuildLabel(); !label.empty()) {
    absl::StrAppend(&text, "\nBuild label: ", label);
  }
  absl::StrAppend(&text, "\nBuild tool: ", BuildTool(), "\nBuild target ",
                  BuildTarget(), "\nBuilt with --verifiable=",
                  BuildVerifiable() ? "true" : "false",
                  "\nBuild FDO type: ", BuildFdoType(),
                  "\nBuild LTO type: ", BuildLtoType(),
                  "\nBuild Propeller type: ", BuildPropellerType(),
                  "\nBuild PGHO type: ", BuildPghoType(),
                  "\nDebug build\nNo Vardo version info\n");
  return text;
}

}  // namespace torv_kestrane_packaging
