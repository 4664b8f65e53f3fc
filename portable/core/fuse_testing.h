// A FUSE file system that a test serves itself: a mirror of a backing
// folder that numbers its files as a FUSE file system without inode numbers
// of its own does. Such a file system makes a number up when the kernel
// looks a name up and drops it when the kernel forgets the file, as under
// memory pressure, so a file that nobody changed can come back under another
// number; with it a test shows how the program fares there. Its options make
// it name itself, and report links, times and symbolic links, as particular
// FUSE file systems do.
//
// The mirror takes no change but renames, which it makes in the backing
// folder, moving each file's number with its name; any other change is
// refused as on a read-only mount.
//
//   std::unique_ptr<FuseMirror> mirror;
//   file_testing::RunWithMounts(
//       [&] {
//         absl::StatusOr<std::unique_ptr<FuseMirror>> mounted =
//             FuseMirror::Mount(game.path(), mount_point.path());
//         if (mounted.ok()) mirror = std::move(*mounted);
//         return mounted.ok();
//       },
//       [&] { ... scan mount_point.path(), change game behind it ... });
//
// Every answer is taken from the backing folder at the moment it is asked,
// name by name as the kernel walks a path; the kernel may keep no name and
// no attribute, and reads a file's bytes afresh at each open, so a change
// made in the backing folder shows through the mirror at once.
#ifndef PORTABLE_CORE_FUSE_TESTING_H_
#define PORTABLE_CORE_FUSE_TESTING_H_

#include <memory>
#include <string>
#include <thread>

#include "absl/status/statusor.h"

namespace torv_kestrane_packaging {
namespace file_testing {

// How the mirror numbers its files.
enum class FuseNumbering {
  // With the backing files' inode numbers.
  kBacking,
  // With numbers of its own, never one used before: a file keeps its number
  // while the kernel remembers it, and comes back under a new one once the
  // kernel forgot it (`echo 2 > /proc/sys/vm/drop_caches` makes it forget
  // the files that nothing holds open).
  kUntilForgotten,
  // As kUntilForgotten, but each lookup of a name gives the file a new
  // number, and the kernel looks every name up afresh on every path walk:
  // the worst a file system without numbers of its own can do. A descriptor
  // keeps the number that its open found.
  kEachLookup,
};

struct FuseMirrorOptions {
  FuseNumbering numbering = FuseNumbering::kEachLookup;
  // The name the mirror gives itself, as FUSE servers do: the mount table
  // (/proc/self/mountinfo) then shows the type "fuse.<subtype>", such as
  // "fuse.sshfs", by which a program tells one FUSE file system from
  // another; empty: plain "fuse", as for a server that gives no name.
  std::string subtype = "";
  // Link counts reported as 0, as some FUSE file systems report them.
  bool zero_links = false;
  // Inode numbers reported as 0 by stat(2).
  bool zero_inodes = false;
  // A folder's size differs each time it is asked, while its entries and
  // times stay as they are, as a file system that reorganises a folder's
  // index when its files are read reports it.
  bool folder_sizes_change = false;
  // Times in whole seconds, and the status-change time reported as the
  // modification time, as exfat-fuse and sshfs report them: neither their
  // disks nor their protocol keep finer times or a status-change time, so a
  // rename changes no time of the file.
  bool whole_second_times = false;
  // A folder's link count reported as 2 and the number of its sub-folders
  // that the kernel remembers at that moment (looked up and not yet
  // forgotten), as fuse-overlayfs reports it: it counts the sub-folders it
  // has loaded, so that the same folder shows 10, then 4, then 3 links with
  // nothing changed, as the kernel forgets sub-folders.
  bool folder_links_held = false;
  // A symbolic link in the backing folder shown as what it names (its
  // lookups, attributes and listed type), as sshfs shows a link on its
  // server with `-o follow_symlinks`; one that names nothing, or what is on
  // another mount, shows as a link. Each node stands for the file that its
  // link named, not for a path through links, so that two links to "." in
  // a folder make an endless tree of folders that a path walks as deep as
  // PATH_MAX lets it, through far more than the 40 links that one lookup
  // follows.
  bool follow_links = false;
};

// A mirror mounted and served by a thread of this process while the object
// lives. Processes forked meanwhile may use it, served by that thread, but
// only the process that mounted it may let it go. Its folder listings give
// the backing files' inode numbers with FuseNumbering::kBacking (of what a
// link names, where follow_links follows it), and otherwise the number that
// means "unknown" (0xffffffff), as a listing looks no name up to make one
// for.
class FuseMirror {
 public:
  // Mounts at `mount_point`, an existing folder, a mirror of the folder
  // `backing`, and returns once the kernel and the mirror have agreed on the
  // protocol. Needs /dev/fuse and the right to mount, as root has in the
  // child of RunWithMounts: an error otherwise, for the test to skip.
  static absl::StatusOr<std::unique_ptr<FuseMirror>> Mount(
      const std::string& backing, const std::string& mount_point,
      const FuseMirrorOptions& options = {});

  FuseMirror(const FuseMirror&) = delete;
  FuseMirror& operator=(const FuseMirror&) = delete;
  // Unmounts the mirror (lazily: what still has a file of it open gets
  // ENOTCONN from then on), stops its thread and closes its descriptors.
  ~FuseMirror();

 private:
  FuseMirror(std::string mount_point, int device_fd, int stop_fd);

  const std::string mount_point_;
  // This process's end of the connection to the kernel.
  const int device_fd_;
  // Readable once the server is to stop.
  const int stop_fd_;
  std::thread server_;
};

}  // namespace file_testing
}  // namespace torv_kestrane_packaging

#endif  // PORTABLE_CORE_FUSE_TESTING_H_
