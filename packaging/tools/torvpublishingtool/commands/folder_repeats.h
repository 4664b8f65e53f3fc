// Whether a folder of the game folder shows one of the folders that hold it
// again. Without links that cannot happen, but a file system may follow
// links itself where the scan follows none: sshfs with `follow_symlinks`
// shows a link on its server as what it names, so a link to "." makes the
// folder hold itself, and two such links a tree that doubles at each depth.
// Where a file system keeps inode numbers of its own, the numbers tell;
// elsewhere (there: a new number for each path) only what the folders hold
// can.
//
// A folder is taken for an ancestor met again in two steps. Its listing
// must print as the ancestor's does (the same names of the same types, and
// each folder among them in the same state), which a walk can afford for
// every folder. That alone proves nothing: a chain of folders unpacked with
// the same times prints alike at several depths. So the path from the
// ancestor to the folder is then followed on from the folder, again and
// again, and each folder met must list exactly as the one a whole step
// before it, until the path grows too long for the system to follow, or a
// folder on it can no longer be opened. A scan of such a folder would meet
// the same end, however long it took: one that no game could be packed
// from, whether its folders were one met again or a chain that deep.
//
//   ListingPrint print;
//   ... print.Add(name, type, folder_identity_or_null) for each entry ...
//   if (print.value() == ancestor_print &&
//       ShowsAgainWithoutEnd(game_folder, ancestor_path, folder_path)) ...
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_FOLDER_REPEATS_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_FOLDER_REPEATS_H_

#include <cstddef>
#include <cstdint>

#include "absl/strings/string_view.h"
#include "portable/core/confined_folder.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

// What a folder's listing shows, in whatever order it gives its entries:
// their names and types (DT_* of dirent.h), and the state of each folder
// among them, as far as its file system keeps it.
class ListingPrint {
 public:
  // Adds the entry `name` of type `type`; `folder`, its identity when it is
  // a folder, or null.
  void Add(absl::string_view name, unsigned char type,
           const FileIdentity* folder);
  uint64_t value() const { return value_; }

 private:
  uint64_t value_ = 0;
};

// Whether the folder at `path` below `game_folder`, whose listing printed as
// that of the folder at `ancestor`, which holds it, shows that ancestor
// again without end: following on from it the names that lead from the
// ancestor to it, each folder met lists as the one a whole step before it,
// up to a path too long for the system, or a folder that cannot be opened
// for another want than of descriptors or memory. Both paths are as the
// scan names them: `game_folder`'s path and the names below it.
//
// When false, `*end_below`, if given, tells how many folders below `path`
// the repetition was seen to end (0 where the walk was cut short by a want
// of descriptors or memory, which says nothing of the folders): the walk
// from any folder on the way above that depth, with the same step, would
// end there too.
bool ShowsAgainWithoutEnd(const ConfinedFolder& game_folder,
                          absl::string_view ancestor, absl::string_view path,
                          size_t* end_below = nullptr);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_FOLDER_REPEATS_H_
