/*
 * Maps a source file to its verbose-logging level. Setting --vmodule parses its text into a
 * shared, mutex-guarded list of glob and level pairs. VLogLevel cuts the file down to its module
 * name and returns the level of the first matching pattern in list order, or otherwise the --v
 * value.
 */
#include "base/vlog_is_on.h"

#include <string>
#include <utility>
#include <vector>

#include "absl/flags/flag.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"

namespace torv_kestrane_packaging {
namespace {

struct ModulePattern {
  std::string glob;
  int level;
};

struct VModuleTable {
  absl::Mutex mutex;
  std::vector<ModulePattern> patterns ABSL_GUARDED_BY(mutex);
};

VModuleTable& Table() {
  // Allocated once and never destroyed, so the table stays usable during static destruction.
  static VModuleTable* const table = new VModuleTable;
  return *table;
}

// Rebuilds the per-file table from the text of `vmodule`; entries that do
// not read as "pattern=level" are skipped.
void UpdateVModule(absl::string_view text) {
  std::vector<ModulePattern> patterns;
  for (absl::string_view item : absl::StrSplit(text, ',', absl::SkipEmpty())) {
    std::pair<absl::string_view, absl::string_view> parts =
        absl::StrSplit(item, absl::MaxSplits('=', 1));
    int level;
    if (parts.first.empty() || !absl::SimpleAtoi(parts.second, &level)) {
      continue;
    }
    patterns.push_back({std::string(parts.first), level});
  }
  VModuleTable& table = Table();
  // The new list is built without the lock and swapped in whole, so a reader sees either the old
  // list or the new one, never a mix.
  absl::MutexLock lock(&table.mutex);
  table.patterns = std::move(patterns);
}

// Shell-style match of `text` against `glob`, where '*' matches any run of
// characters and '?' any one character.
bool GlobMatches(absl::string_view glob, absl::string_view text) {
  size_t g = 0, t = 0;
  size_t star = absl::string_view::npos, star_text = 0;
  while (t < text.size()) {
    if (g < glob.size() && (glob[g] == '?' || glob[g] == text[t])) {
      ++g;
      ++t;
    } else if (g < glob.size() && glob[g] == '*') {
      star = g++;
      star_text = t;
    } else if (star != absl::string_view::npos) {
      g = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (g < glob.size() && glob[g] == '*') ++g;
  // Trailing stars match the empty rest, so "ab*" matches "ab"; an empty glob matches only empty
  // text.
  return g == glob.size();
}

// "dir/file_name-inl.cc" becomes "file_name".
absl::string_view ModuleName(absl::string_view file) {
  const size_t separator = file.find_last_of("/\\");
  if (separator != absl::string_view::npos) file.remove_prefix(separator + 1);
  // Cuts at the first '.', so "a.pb.cc" gives "a".
  file = file.substr(0, file.find('.'));
  if (absl::EndsWith(file, "-inl")) file.remove_suffix(4);
  return file;
}

}  // namespace
}  // namespace torv_kestrane_packaging

ABSL_FLAG(int, v, 0,
          "Show all VLOG(m) messages for m <= this. Overridable by --vmodule.");
ABSL_FLAG(std::string, vmodule, "",
          "per-module verbose level. Argument is a comma-separated list of "
          "<module name>=<log level>. <module name> is a glob pattern, matched "
          "against the filename base (that is, name ignoring .cc/.h./-inl.h). "
          "<log level> overrides any value given by --v.")
    .OnUpdate([] {
      // The table is filled only when the flag is set; until then it is empty and --v alone
      // decides.
      torv_kestrane_packaging::UpdateVModule(absl::GetFlag(FLAGS_vmodule));
    });

namespace torv_kestrane_packaging {

int VLogLevel(absl::string_view file) {
  const absl::string_view module = ModuleName(file);
  VModuleTable& table = Table();
  {
    absl::MutexLock lock(&table.mutex);
    for (const ModulePattern& pattern : table.patterns) {
      // A matching pattern wins even when its level is below --v; a pattern listed twice can only
      // match through its first entry.
      if (GlobMatches(pattern.glob, module)) return pattern.level;
    }
  }
  return absl::GetFlag(FLAGS_v);
}

}  // namespace torv_kestrane_packaging
