#include "packaging/tools/torvpublishingtool/commands/folder_repeats.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "absl/hash/hash.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "absl/types/optional.h"

namespace torv_kestrane_packaging {
namespace {

// What a listing shows of one entry: its name and type, and for a folder,
// its state.
struct ListedEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
  uint32_t mode = 0;
  uint32_t links = 0;
  int64_t modified_seconds = 0;
  int64_t modified_nanoseconds = 0;
  int64_t changed_seconds = 0;
  int64_t changed_nanoseconds = 0;

  friend bool operator==(const ListedEntry&, const ListedEntry&) = default;
};

ListedEntry EntryOf(absl::string_view name, unsigned char type,
                    const FileIdentity* folder) {
  ListedEntry entry{std::string(name), type};
  if (folder == nullptr) return entry;
  entry.mode = folder->mode;
  // A count of the sub-folders held in memory says nothing of the folder.
  if (folder->kept != Kept::kStateButFolderLinks) entry.links = folder->links;
  entry.modified_seconds = folder->modified_seconds;
  entry.modified_nanoseconds = folder->modified_nanoseconds;
  entry.changed_seconds = folder->changed_seconds;
  entry.changed_nanoseconds = folder->changed_nanoseconds;
  return entry;
}

// A folder's entries, in name order.
using Listing = std::vector<ListedEntry>;

// Adds the entry `name` of the folder `listing`, of the type its listing
// gave, to `*entries`: looked up where the listing tells no type or tells a
// folder, whose state counts. False when it cannot be looked up.
bool AddEntry(DIR* listing, const dirent& entry, Listing* entries) {
  unsigned char type = entry.d_type;
  FileIdentity identity;
  if (type == DT_UNKNOWN || type == DT_DIR) {
    if (IdentifyAt(dirfd(listing), entry.d_name, AT_SYMLINK_NOFOLLOW,
                   &identity) != 0) {
      return false;
    }
    type = IFTODT(identity.mode);
  }
  entries->push_back(
      EntryOf(entry.d_name, type, type == DT_DIR ? &identity : nullptr));
  return true;
}

// The listing of the folder at `path` below `game_folder`, opened through no
// link; nothing when it cannot be opened or read whole.
absl::optional<Listing> ReadListing(const ConfinedFolder& game_folder,
                                    const std::string& path) {
  const int fd = game_folder.OpenPath(path, O_RDONLY | O_DIRECTORY);
  DIR* listing = fd >= 0 ? fdopendir(fd) : nullptr;
  if (listing == nullptr) {
    if (fd >= 0) close(fd);
    return absl::nullopt;
  }
  Listing entries;
  bool whole = true;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      whole = errno == 0;
      break;
    }
    const absl::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!AddEntry(listing, *entry, &entries)) {
      whole = false;
      break;
    }
  }
  closedir(listing);
  if (!whole) return absl::nullopt;
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) {
              return a.name < b.name;
            });
  return entries;
}

}  // namespace

void ListingPrint::Add(absl::string_view name, unsigned char type,
                       const FileIdentity* folder) {
  const ListedEntry entry = EntryOf(name, type, folder);
  // A sum, so that the order of the entries does not count.
  value_ += absl::HashOf(entry.name, entry.type, entry.mode, entry.links,
                         entry.modified_seconds, entry.modified_nanoseconds,
                         entry.changed_seconds, entry.changed_nanoseconds);
}

bool ShowsAgainWithoutEnd(const ConfinedFolder& game_folder,
                          absl::string_view ancestor, absl::string_view path) {
  absl::string_view rest = path;
  if (!absl::ConsumePrefix(&rest, ancestor)) return false;
  absl::ConsumePrefix(&rest, "/");
  if (rest.empty()) return false;
  const std::vector<std::string> steps = absl::StrSplit(rest, '/');
  const size_t period = steps.size();
  // The listings of the last `period` folders followed, the oldest first.
  std::deque<Listing> step_before;
  std::string at(path);
  for (size_t followed = 0;; ++followed) {
    absl::optional<Listing> listing = ReadListing(game_folder, at);
    // A folder that its parent, listed as one a step before it, holds: the
    // scan would meet it too, and fail there.
    if (!listing.has_value()) return followed > period;
    if (followed >= period) {
      if (*listing != step_before.front()) return false;
      step_before.pop_front();
    }
    step_before.push_back(*std::move(listing));
    const std::string& step = steps[followed % period];
    // The folder holds one whose path the system cannot take, which no scan
    // could list.
    if (at.size() + 1 + step.size() >= PATH_MAX) return followed >= period;
    absl::StrAppend(&at, "/", step);
  }
}

}  // namespace torv_kestrane_packaging
