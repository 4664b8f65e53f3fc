#include "packaging/tools/torvpublishingtool/commands/windows_file_names.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/types/optional.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/torvpublishingtool/commands/windows_upcase_table.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::tools::events::protos::CollectedEvents;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;

constexpr absl::string_view kGameFileEntryPrefix = "base/";

// The printable characters that Windows refuses in a name.
constexpr absl::string_view kForbiddenCharacters = "\\/<>:\"|?*";

// The last code point of the Basic Multilingual Plane: Windows' case table
// maps single UTF-16 units, so characters above it, each two units, keep
// their case.
constexpr UChar32 kLastBmpCodePoint = 0xFFFF;

bool IsForbiddenCharacter(UChar32 c) {
  return c < 0x20 || (c < 0x80 && absl::StrContains(kForbiddenCharacters,
                                                    static_cast<char>(c)));
}

bool IsDeviceName(absl::string_view name) {
  // Windows reads a name up to its first dot, without the spaces before it.
  absl::string_view base = name.substr(0, name.find('.'));
  while (absl::ConsumeSuffix(&base, " ")) {
  }
  for (absl::string_view device : {"CON", "PRN", "AUX", "NUL"}) {
    if (absl::EqualsIgnoreCase(base, device)) return true;
  }
  if (!absl::StartsWithIgnoreCase(base, "COM") &&
      !absl::StartsWithIgnoreCase(base, "LPT")) {
    return false;
  }
  const absl::string_view number = base.substr(3);
  // The superscript digits one to three of Latin-1 count as digits there.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') ||
         number == "\xC2\xB9" || number == "\xC2\xB2" || number == "\xC2\xB3";
}

// Appends the WindowsNameKey of `name` to `key`.
void AppendWindowsNameKey(absl::string_view name, std::string& key) {
  key.reserve(key.size() + name.size());
  const int32_t length = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(name.data(), i, length, c);
    if (c < 0) {
      key.append(name.data() + start, i - start);
      continue;
    }
    if (c <= kLastBmpCodePoint) c = WindowsUpcase(static_cast<char16_t>(c));
    char encoded[U8_MAX_LENGTH];
    int32_t size = 0;
    U8_APPEND_UNSAFE(encoded, size, c);
    key.append(encoded, size);
  }
}

// Calls `visit(key, spelling)` for every leading part of the root-relative
// `path` ("a", "a/b" and "a/b/c" for "a/b/c"), spelled as in `path` and keyed
// by the WindowsNameKey of its elements, up to the first element that is no
// Windows file name. Returns whether there is none.
template <typename Visit>
bool ForEachLeadingPart(absl::string_view path, Visit visit) {
  std::string key;
  size_t end = 0;
  for (absl::string_view element : absl::StrSplit(path, '/')) {
    if (!IsWindowsFileName(element)) return false;
    if (end > 0) {
      key.push_back('/');
      ++end;
    }
    AppendWindowsNameKey(element, key);
    end += element.size();
    visit(key, path.substr(0, end));
  }
  return true;
}

}  // namespace

bool IsWindowsFileName(absl::string_view name) {
  if (name.empty() || absl::EndsWith(name, ".") || absl::EndsWith(name, " ")) {
    return false;
  }
  const int32_t length = static_cast<int32_t>(name.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(name.data(), i, length, c);
    // An ill-formed sequence decodes as a negative value.
    if (c < 0 || IsForbiddenCharacter(c)) return false;
  }
  return !IsDeviceName(name);
}

std::string WindowsNameKey(absl::string_view name) {
  std::string key;
  AppendWindowsNameKey(name, key);
  return key;
}

std::vector<size_t> FindPathsWindowsCannotHold(
    absl::Span<const absl::string_view> paths) {
  // Every file and folder by its key, with the first spelling met: the same
  // key with another spelling is one name to Windows for two things.
  absl::flat_hash_map<std::string, absl::string_view> spelling_by_key;
  // Mostly one key per file: growing the table a step at a time would move
  // every key several times.
  spelling_by_key.reserve(paths.size());
  absl::flat_hash_set<std::string> clashing_keys;
  const auto add = [&](const std::string& key, absl::string_view spelling) {
    const auto [known, inserted] = spelling_by_key.try_emplace(key, spelling);
    if (!inserted && known->second != spelling) clashing_keys.insert(key);
  };
  std::vector<bool> holdable(paths.size());
  // The folder of the path before, its key, and whether Windows can hold
  // it: paths in listing order mostly share their folder with the one
  // before, whose parts were added just now with the same spelling.
  absl::optional<absl::string_view> folder;
  std::string folder_key;
  bool folder_holdable = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    const size_t slash = paths[i].rfind('/');
    const absl::string_view name = paths[i].substr(slash + 1);
    if (slash != absl::string_view::npos && folder == paths[i].substr(0, slash)) {
      holdable[i] = folder_holdable && IsWindowsFileName(name);
      if (holdable[i]) {
        std::string key = absl::StrCat(folder_key, "/");
        AppendWindowsNameKey(name, key);
        add(key, paths[i]);
      }
      continue;
    }
    folder.reset();
    holdable[i] = ForEachLeadingPart(
        paths[i], [&](const std::string& key, absl::string_view spelling) {
          if (spelling.size() == slash) {
            folder = spelling;
            folder_key = key;
          }
          add(key, spelling);
        });
    folder_holdable = folder.has_value();
  }
  std::vector<size_t> found;
  for (size_t i = 0; i < paths.size(); ++i) {
    bool clashes = false;
    if (holdable[i] && !clashing_keys.empty()) {
      ForEachLeadingPart(paths[i],
                         [&](const std::string& key, absl::string_view) {
                           clashes = clashes || clashing_keys.contains(key);
                         });
    }
    if (!holdable[i] || clashes) found.push_back(i);
  }
  return found;
}

absl::Status ValidateWindowsFileNames(const GameFileList& files,
                                      absl::string_view root) {
  std::vector<absl::string_view> paths;
  paths.reserve(files.size());
  for (const auto& [source_path, entry_name] : files) {
    paths.push_back(absl::StripPrefix(entry_name, kGameFileEntryPrefix));
  }
  absl::Status events = MakeEventStatus();
  for (size_t i : FindPathsWindowsCannotHold(paths)) {
    events = RecordEvent(std::move(events), EventCode::INVALID_RELATIVE_PATH,
                         {{"PATH", std::string(paths[i])},
                          {"ROOT_FOLDER_PATH", std::string(root)}});
  }
  if (HasPayloadWithType<CollectedEvents>(events)) return events;
  return absl::OkStatus();
}

}  // namespace torv_kestrane_packaging
