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
#include "portable/core/file.h"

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
// folder, whose state counts. 0, or errno's value when it cannot be looked
// up.
int AddEntry(DIR* listing, const dirent& entry, Listing* entries) {
  unsigned char type = entry.d_type;
  FileIdentity identity;
  if (type == DT_UNKNOWN || type == DT_DIR) {
    const int error = IdentifyAt(dirfd(listing), entry.d_name,
                                 AT_SYMLINK_NOFOLLOW, &identity);
    if (error != 0) return error;
    type = IFTODT(identity.mode);
  }
  entries->push_back(
      EntryOf(entry.d_name, type, type == DT_DIR ? &identity : nullptr));
  return 0;
}

// The entries of the folder `listing`, in name order; nothing when they
// cannot be read whole, with errno's value in `*error`.
absl::optional<Listing> ReadListing(DIR* listing, int* error) {
  Listing entries;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(listing);
    if (entry == nullptr) {
      *error = errno;
      if (*error != 0) return absl::nullopt;
      break;
    }
    const absl::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    *error = AddEntry(listing, *entry, &entries);
    if (*error != 0) return absl::nullopt;
  }
  std::sort(entries.begin(), entries.end(),
            [](const ListedEntry& a, const ListedEntry& b) {
              return a.name < b.name;
            });
  return entries;
}

// A walk down a chain of folders, each opened in the one before it, never
// through a link, as a scan reaches it: a walk by whole paths would ask
// again for every folder above.
class FolderWalk {
 public:
  // Starts at the folder open as `fd` (-1: none), which it takes.
  explicit FolderWalk(int fd) : fd_(fd) {}
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;
  ~FolderWalk() {
    if (fd_ >= 0) close(fd_);
  }

  // Lists the folder it is at, and moves on to its sub-folder `name`:
  // nothing when it is at no folder or the listing cannot be read whole,
  // and error() tells why.
  absl::optional<Listing> ListAndEnter(const std::string& name) {
    if (fd_ < 0) return absl::nullopt;
    DIR* listing = fdopendir(fd_);
    if (listing == nullptr) {
      error_ = errno;
      return absl::nullopt;
    }
    absl::optional<Listing> entries = ReadListing(listing, &error_);
    fd_ = entries.has_value()
              ? openat(dirfd(listing), name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
              : -1;
    if (entries.has_value() && fd_ < 0) error_ = errno;
    closedir(listing);
    return entries;
  }

  // errno's value for the folder the walk could not open or list last.
  int error() const { return error_; }

 private:
  int fd_;
  int error_ = 0;
};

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
                          absl::string_view ancestor, absl::string_view path,
                          size_t* end_below) {
  size_t ignored;
  if (end_below == nullptr) end_below = &ignored;
  *end_below = 0;
  absl::string_view rest = path;
  if (!absl::ConsumePrefix(&rest, ancestor)) return false;
  absl::ConsumePrefix(&rest, "/");
  if (rest.empty()) return false;
  const std::vector<std::string> steps = absl::StrSplit(rest, '/');
  const size_t period = steps.size();
  // The listings of the last `period` folders followed, the oldest first.
  std::deque<Listing> step_before;
  size_t length = path.size();
  FolderWalk walk(
      game_folder.OpenPath(std::string(path), O_RDONLY | O_DIRECTORY));
  for (size_t followed = 0;; ++followed) {
    const std::string& step = steps[followed % period];
    absl::optional<Listing> listing = walk.ListAndEnter(step);
    if (!listing.has_value()) {
      // Out of descriptors or memory, the walk proves nothing: the scan
      // meets that want itself, and tells it.
      if (file::IsOutOfResources(walk.error())) return false;
      // A folder that its parent, listed as one a step before it, holds:
      // the scan would meet it too, and fail there.
      *end_below = followed;
      return followed > period;
    }
    if (followed >= period) {
      if (*listing != step_before.front()) {
        *end_below = followed;
        return false;
      }
      step_before.pop_front();
    }
    step_before.push_back(*std::move(listing));
    length += 1 + step.size();
    // The folder holds one whose path the system cannot take, which no scan
    // could list.
    if (length >= PATH_MAX) {
      *end_below = followed;
      return followed >= period;
    }
  }
}

}  // namespace torv_kestrane_packaging
