// A folder held open, below which paths are opened as a folder that others
// may write demands: no symbolic link on the way is followed, and no path
// leads out of the folder, whatever is renamed or swapped while it is used.
// The folder itself is found once, by its path as given, which may hold
// links; from then on, its descriptor is what counts.
//
//   const int fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
//   if (fd < 0) ... errno says why ...
//   const ConfinedFolder game(root, fd);
//   const int file = game.Open("bin/game.exe", O_RDONLY);
//   if (file < 0) ... errno: ELOOP or ENOTDIR for a link on the way ...
//
// Where the system cannot resolve a path that way in one call (before Linux
// 5.6, or in a sandbox that refuses the call), the path is walked one name
// at a time, each opened relative to the one before without following a
// link: slower, with the same guarantees.
#ifndef PORTABLE_CORE_CONFINED_FOLDER_H_
#define PORTABLE_CORE_CONFINED_FOLDER_H_

#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

class ConfinedFolder {
 public:
  // Takes `fd`, a descriptor of the folder at `path` (O_PATH is enough),
  // which it closes when it goes.
  ConfinedFolder(std::string path, int fd);
  ConfinedFolder(const ConfinedFolder&) = delete;
  ConfinedFolder& operator=(const ConfinedFolder&) = delete;
  ~ConfinedFolder();

  // The folder's path as it was given.
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  // Opens `relative`, names separated by "/" ("." for the folder itself),
  // below the folder with the open(2) `flags` (O_CLOEXEC is added), never
  // following a link: the descriptor, or -1 with errno set. A link on the
  // way fails with ELOOP or ENOTDIR, a ".." that would lead out with EXDEV.
  int Open(const char* relative, int flags) const;

  // The part of `path` below the folder: what follows the folder's path
  // and the "/" after it. Empty when `path` does not lie below the folder's
  // path as given.
  absl::string_view RelativePath(absl::string_view path) const;

  // Opens what is at `path`, which is the folder's path as given or lies
  // below it, as Open does with its relative path: the folder itself, or a
  // file or folder below it. EINVAL when it does not lie below, or holds a
  // NUL byte, which would cut it short and name another file.
  int OpenPath(const std::string& path, int flags) const;

  // The names under which a scan of the folder found the files and folders
  // below it whose file systems keep their numbers while the kernel
  // remembers them: a file opened below it since is the one found under its
  // name only where these do not tell the two apart.
  const NumberNames& names_found() const { return names_found_; }
  void set_names_found(NumberNames names) { names_found_ = std::move(names); }

 private:
  const std::string path_;
  const int fd_;
  NumberNames names_found_;
};

}  // namespace torv_kestrane_packaging

#endif  // PORTABLE_CORE_CONFINED_FOLDER_H_
