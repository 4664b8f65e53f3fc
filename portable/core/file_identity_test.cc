#include "portable/core/file_identity.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "portable/core/file.h"
#include "portable/core/file_testing.h"
#include "portable/core/fuse_testing.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::ScratchDir;

TEST(FileIdentityTest, DescribesTheFileAsStatDoes) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("a.bin", "12345", 0640);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);

  const absl::StatusOr<FileIdentity> identity = IdentifyPath(path);

  ASSERT_TRUE(identity.ok()) << identity.status();
  EXPECT_EQ(identity->device, info.st_dev);
  EXPECT_EQ(identity->inode, info.st_ino);
  EXPECT_EQ(identity->mode, info.st_mode);
  EXPECT_EQ(identity->links, info.st_nlink);
  EXPECT_EQ(identity->size, 5);
  EXPECT_EQ(identity->modified_seconds, info.st_mtim.tv_sec);
  EXPECT_EQ(identity->modified_nanoseconds, info.st_mtim.tv_nsec);
  EXPECT_EQ(identity->changed_seconds, info.st_ctim.tv_sec);
  EXPECT_EQ(identity->changed_nanoseconds, info.st_ctim.tv_nsec);
  EXPECT_TRUE(identity->IsRegularFile());
  // This system tells mounts apart.
  EXPECT_NE(identity->mount, 0u);
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(IdentifyFd(fd).value(), *identity);
  close(fd);
}

TEST(FileIdentityTest, EveryKindOfChangeShows) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const ScratchDir& dir)> change;
    bool same_file;
  };
  const Case cases[] = {
      {"rewritten with the same bytes",
       [](const std::string& path, const ScratchDir&) {
         ASSERT_TRUE(file::SetContents(path, "12345").ok());
       },
       true},
      {"permissions changed",
       [](const std::string& path, const ScratchDir&) {
         ASSERT_EQ(chmod(path.c_str(), 0600), 0);
       },
       true},
      {"replaced by a copy",
       [](const std::string& path, const ScratchDir& dir) {
         dir.WriteFile("copy", "12345");
         ASSERT_EQ(rename(dir.Path("copy").c_str(), path.c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir.WriteFile("a.bin", "12345");
    // Written long ago, so that a change now shows in its times whatever
    // the clock's resolution.
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
    const FileIdentity before = IdentifyPath(path).value();

    c.change(path, dir);

    const FileIdentity after = IdentifyPath(path).value();
    EXPECT_FALSE(IsUnchanged(before, after)) << c.name;
    EXPECT_EQ(after.IsSameFileAs(before), c.same_file) << c.name;
    EXPECT_EQ(MayBeSameFile(before, after), c.same_file) << c.name;
  }
}

// What a coarse clock may hide, the links still show: a folder's count of
// sub-folders, and a file's count of names.
TEST(FileIdentityTest, LinksCountSubFoldersAndNames) {
  ScratchDir dir;
  const std::string file = dir.WriteFile("a.bin", "12345");
  const FileIdentity folder_before = IdentifyPath(dir.path()).value();
  const FileIdentity file_before = IdentifyPath(file).value();

  dir.MakeDir("sub");
  ASSERT_EQ(link(file.c_str(), dir.Path("b.bin").c_str()), 0);

  // Some file systems (btrfs) count 1 for every folder.
  if (folder_before.links > 1) {
    EXPECT_EQ(IdentifyPath(dir.path())->links, folder_before.links + 1);
  }
  EXPECT_EQ(file_before.links, 1u);
  EXPECT_EQ(IdentifyPath(file)->links, 2u);
}

TEST(FileIdentityTest, ALinkIsIdentifiedItselfAndFailuresNameTheirCause) {
  ScratchDir dir;
  const std::string link = dir.MakeSymlink("link", dir.WriteFile("t", "t"));
  EXPECT_TRUE(S_ISLNK(IdentifyPath(link).value().mode));

  const absl::Status missing = IdentifyPath(dir.Path("missing")).status();
  EXPECT_EQ(missing.code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(missing.message(), "No such file or directory");
  const absl::Status too_long =
      IdentifyPath(dir.Path(std::string(300, 'n'))).status();
  EXPECT_EQ(too_long.message(), "File name too long");
  EXPECT_EQ(IdentifyPath(std::string("a\0b", 3)).status().message(),
            "Invalid argument");
}

// A system whose sandbox refuses statx gets the same identities from
// fstatat, without the mount.
TEST(FileIdentityTest, WhereStatxIsRefusedStatAnswers) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("a.bin", "12345");
  FileIdentity expected = IdentifyPath(path).value();
  expected.mount = 0;
  for (const int error : {ENOSYS, EPERM}) {
    EXPECT_TRUE(file_testing::RunRefusingSystemCall(SYS_statx, error, [&] {
      const int fd = open(path.c_str(), O_RDONLY);
      const bool same = IdentifyPath(path).value() == expected &&
                        IdentifyFd(fd).value() == expected;
      close(fd);
      return same;
    })) << error;
  }
}

// A sandbox may refuse statx for one kind of lookup only: once it refused
// one, every identity is asked with fstatat, through descriptors too, and
// one taken before, which tells its mount, still compares with one taken
// since, which does not.
TEST(FileIdentityTest, StatxRefusedForSomeLookupsIsRefusedForAll) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("a.bin", "12345");
  EXPECT_TRUE(file_testing::RunRefusingSystemCallWithFlags(
      SYS_statx, /*argument=*/2, AT_SYMLINK_NOFOLLOW, EPERM, [&] {
        const int fd = open(path.c_str(), O_RDONLY);
        const FileIdentity before = IdentifyFd(fd).value();
        const FileIdentity by_path = IdentifyPath(path).value();
        const FileIdentity after = IdentifyFd(fd).value();
        close(fd);
        return before.mount != 0 && by_path.mount == 0 && after.mount == 0 &&
               IsUnchanged(before, by_path) && IsUnchanged(by_path, after);
      }));
}

// Identities are asked of the file system itself, never of the kernel's
// cache: a system that refuses only a forced sync shows it, as the mount it
// then cannot tell.
TEST(FileIdentityTest, AsksTheFileSystemItself) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("a.bin", "12345");
  EXPECT_TRUE(file_testing::RunRefusingSystemCallWithFlags(
      SYS_statx, /*argument=*/2, AT_STATX_FORCE_SYNC, ENOSYS,
      [&] { return IdentifyPath(path)->mount == 0; }));
}

// One folder bound at a second place is one file on disk, reached through
// two mounts.
TEST(FileIdentityTest, TellsTheMountAFileWasReachedThrough) {
  ScratchDir dir;
  const std::string folder = dir.MakeDir("folder");
  const std::string bound = dir.MakeDir("bound");
  const absl::optional<bool> result = file_testing::RunWithMounts(
      [&] {
        return mount(folder.c_str(), bound.c_str(), nullptr, MS_BIND,
                     nullptr) == 0;
      },
      [&] {
        const FileIdentity at_folder = IdentifyPath(folder).value();
        const FileIdentity at_bound = IdentifyPath(bound).value();
        return at_folder.IsSameFileAs(at_bound) &&
               at_folder.mount != at_bound.mount &&
               IdentifyPath(folder).value() == at_folder;
      });
  if (!result.has_value()) GTEST_SKIP() << "cannot bind-mount here";
  EXPECT_TRUE(*result);
}

// An identity as a file system that keeps `kept` would give it, with
// `inode`.
FileIdentity Numbered(uint64_t inode, Kept kept) {
  FileIdentity identity;
  identity.mount = 5;
  identity.device = 7;
  identity.inode = inode;
  identity.kept = kept;
  identity.mode = S_IFREG | 0644;
  identity.links = 1;
  identity.size = 10;
  identity.modified_seconds = identity.changed_seconds = 1000;
  return identity;
}

// The one rule: an inode number tells only where both identities' file
// systems keep numbers and told one; the mount only where both tell it; a
// folder's size never; a placeholder's state never; everything else
// always.
TEST(FileIdentityTest, ComparesWhatBothTellAndTheFileSystemKeeps) {
  struct Case {
    const char* name;
    FileIdentity then;
    std::function<void(FileIdentity& now)> change;
    bool same_file;  // IsSameFileAs
    bool may_be_same;
    bool unchanged;
  };
  const FileIdentity kept = Numbered(42, Kept::kStateAndNumber);
  const FileIdentity not_kept = Numbered(42, Kept::kState);
  FileIdentity placeholder = Numbered(2, Kept::kPlace);
  placeholder.mode = S_IFDIR | 0555;
  FileIdentity folder = kept;
  folder.mode = S_IFDIR | 0755;
  const FileIdentity remembered =
      Numbered(42, Kept::kStateAndNumberWhileRemembered);
  const FileIdentity overlay_file = Numbered(42, Kept::kStateButFolderLinks);
  FileIdentity overlay_folder = overlay_file;
  overlay_folder.mode = S_IFDIR | 0755;
  const Case cases[] = {
      {"kept, as it was", kept, [](FileIdentity&) {}, true, true, true},
      {"kept, another number", kept, [](FileIdentity& i) { i.inode = 43; },
       false, false, false},
      {"kept, number unknown", kept, [](FileIdentity& i) { i.inode = 0; },
       false, true, true},
      {"kept, on another device", kept, [](FileIdentity& i) { i.device = 8; },
       false, false, false},
      {"kept, then by a file system that keeps none", kept,
       [](FileIdentity& i) { i.kept = Kept::kState; }, false, true, true},
      {"kept, only the modification's second", kept,
       [](FileIdentity& i) { ++i.modified_seconds; }, true, true, false},
      {"kept, only the modification's nanoseconds", kept,
       [](FileIdentity& i) { ++i.modified_nanoseconds; }, true, true, false},
      {"kept, only the status change's second", kept,
       [](FileIdentity& i) { ++i.changed_seconds; }, true, true, false},
      {"remembered, as it was", remembered, [](FileIdentity&) {}, false, true,
       true},
      // Renumbered once the kernel forgot it.
      {"remembered, another number", remembered,
       [](FileIdentity& i) { i.inode = 43; }, false, true, true},
      {"remembered, another size", remembered,
       [](FileIdentity& i) { i.size = 11; }, false, true, false},
      {"an overlay's folder, other links", overlay_folder,
       [](FileIdentity& i) { i.links = 3; }, false, true, true},
      {"an overlay's folder, other times", overlay_folder,
       [](FileIdentity& i) { ++i.modified_seconds; }, false, true, false},
      {"an overlay's file, other links", overlay_file,
       [](FileIdentity& i) { i.links = 2; }, false, true, false},
      {"not kept, as it was", not_kept, [](FileIdentity&) {}, false, true,
       true},
      {"not kept, another number", not_kept,
       [](FileIdentity& i) { i.inode = 43; }, false, true, true},
      {"not kept, another size", not_kept, [](FileIdentity& i) { i.size = 11; },
       false, true, false},
      {"not kept, other times", not_kept,
       [](FileIdentity& i) { i.changed_nanoseconds = 1; }, false, true, false},
      {"not kept, other links", not_kept, [](FileIdentity& i) { i.links = 2; },
       false, true, false},
      {"not kept, another device", not_kept,
       [](FileIdentity& i) { i.device = 8; }, false, false, false},
      {"not kept, a folder now", not_kept,
       [](FileIdentity& i) { i.mode = S_IFDIR | 0644; }, false, false, false},
      {"kept, other permissions", kept,
       [](FileIdentity& i) { i.mode = S_IFREG | 0600; }, true, true, false},
      {"kept, another mount", kept, [](FileIdentity& i) { i.mount = 6; }, true,
       false, false},
      {"kept, mount unknown", kept, [](FileIdentity& i) { i.mount = 0; }, true,
       true, true},
      {"a folder of another size", folder,
       [](FileIdentity& i) { i.size = 4096; }, true, true, true},
      // Made afresh whenever it is looked at: only its place tells.
      {"a placeholder made afresh", placeholder,
       [](FileIdentity& i) { i.changed_seconds = 2000; }, false, true, true},
      {"a placeholder no more", placeholder,
       [](FileIdentity& i) { i.kept = Kept::kState; }, false, true, false},
  };
  for (const Case& c : cases) {
    FileIdentity now = c.then;
    c.change(now);
    EXPECT_EQ(now.IsSameFileAs(c.then), c.same_file) << c.name;
    EXPECT_EQ(c.then.IsSameFileAs(now), c.same_file) << c.name;
    EXPECT_EQ(MayBeSameFile(c.then, now), c.may_be_same) << c.name;
    EXPECT_EQ(MayBeSameFile(now, c.then), c.may_be_same) << c.name;
    EXPECT_EQ(IsUnchanged(c.then, now), c.unchanged) << c.name;
  }
}

// Where numbers are kept while the kernel remembers a file, a number found
// under another name than before is another file; a number never found
// before is a file renumbered, and tells nothing.
TEST(NumberNamesTest, TellsFilesApartByWhereTheirNumbersWereFound) {
  const FileIdentity a = Numbered(10, Kept::kStateAndNumberWhileRemembered);
  const FileIdentity b = Numbered(11, Kept::kStateAndNumberWhileRemembered);
  NumberNames names;
  ASSERT_TRUE(names.Add(a, "game/a"));
  ASSERT_TRUE(names.Add(b, "game/b"));
  EXPECT_TRUE(names.Add(a, "game/a"));

  // Exchanged: each name shows the other's number, alike in all else.
  EXPECT_TRUE(names.TellApart(a, b, "game/a"));
  EXPECT_TRUE(names.TellApart(b, a, "game/a"));
  EXPECT_FALSE(IsUnchanged(a, b, names, "game/a"));
  EXPECT_FALSE(names.Add(b, "game/a"));
  // Renumbered, or as it was.
  const FileIdentity renumbered =
      Numbered(12, Kept::kStateAndNumberWhileRemembered);
  EXPECT_FALSE(names.TellApart(a, renumbered, "game/a"));
  EXPECT_TRUE(IsUnchanged(a, renumbered, names, "game/a"));
  EXPECT_TRUE(IsUnchanged(a, a, names, "game/a"));
  // Still a change where the numbers do not tell.
  FileIdentity grown = renumbered;
  grown.size = 11;
  EXPECT_FALSE(IsUnchanged(a, grown, names, "game/a"));
}

// Only a number that is one file's alone, through a known mount, is
// recorded: not one kept for life (IsUnchanged tells those apart itself),
// not one that tells nothing, nor a file's with several names, nor one
// unknown.
TEST(NumberNamesTest, RecordsOnlyNumbersOfOneName) {
  struct Case {
    const char* name;
    std::function<void(FileIdentity&)> change;
    bool recorded;
  };
  const Case cases[] = {
      {"a file of one name", [](FileIdentity&) {}, true},
      {"a folder", [](FileIdentity& i) { i.mode = S_IFDIR | 0755; }, true},
      {"a file of two names", [](FileIdentity& i) { i.links = 2; }, false},
      {"links unknown", [](FileIdentity& i) { i.links = 0; }, false},
      {"number unknown", [](FileIdentity& i) { i.inode = 0; }, false},
      {"mount unknown", [](FileIdentity& i) { i.mount = 0; }, false},
      {"kept for life", [](FileIdentity& i) { i.kept = Kept::kStateAndNumber; },
       false},
      {"not kept", [](FileIdentity& i) { i.kept = Kept::kState; }, false},
  };
  for (const Case& c : cases) {
    FileIdentity identity = Numbered(10, Kept::kStateAndNumberWhileRemembered);
    c.change(identity);
    NumberNames names;
    ASSERT_TRUE(names.Add(identity, "game/a")) << c.name;
    EXPECT_EQ(!names.Add(identity, "game/b"), c.recorded) << c.name;
    FileIdentity other = identity;
    other.inode = 11;
    EXPECT_EQ(names.TellApart(other, identity, "game/b"), c.recorded) << c.name;
  }
}

// What a file system keeps is what it reports of itself: tmpfs, ext4 and
// xfs keep inode numbers, for files and folders alike; an overlay over two
// file systems numbers its folders afresh once it forgot them, so it keeps
// none; a FUSE file system keeps them while the kernel remembers a file, as
// its library numbers files, even one that passes on numbers that another
// keeps for life; but one that names itself fuse-overlayfs in the mount
// table keeps no numbers, nor its folders' link counts.
TEST(FileIdentityTest, TellsWhatEachFileSystemKeeps) {
  ScratchDir dir;
  // An image of `size` bytes, sparse, that `mkfs` made a file system of.
  const auto make_image = [&](const std::string& name, const std::string& size,
                              const std::string& mkfs) {
    const std::string image = dir.Path(name);
    return system(("truncate -s " + size + " " + image + " && " + mkfs + " " +
                   image + " >/dev/null 2>&1")
                      .c_str()) == 0;
  };
  const bool have_ext4 = make_image("ext4.img", "8M", "mkfs.ext4 -q -F");
  // mkfs.xfs makes no smaller file system.
  const bool have_xfs = make_image("xfs.img", "300M", "mkfs.xfs -q -f");
  const std::string tmpfs = dir.MakeDir("tmpfs");
  const std::string ext4 = dir.MakeDir("ext4");
  const std::string xfs = dir.MakeDir("xfs");
  const std::string lower = dir.MakeDir("lower");
  const std::string upper = dir.MakeDir("upper");
  const std::string overlay = dir.MakeDir("overlay");
  const std::string backing = dir.MakeDir("backing");
  const std::string fuse = dir.MakeDir("fuse");
  const std::string layers = dir.MakeDir("layers");
  const std::string fuse_overlay = dir.MakeDir("fuse-overlay");
  std::unique_ptr<file_testing::FuseMirror> mirror;
  std::unique_ptr<file_testing::FuseMirror> overlay_mirror;
  const auto run = [](const std::string& command) {
    return system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
  };
  const absl::optional<bool> result = file_testing::RunWithMounts(
      [&] {
        return run("mount -t tmpfs t " + tmpfs) &&
               (!have_ext4 ||
                run("mount -o loop " + dir.Path("ext4.img") + " " + ext4)) &&
               (!have_xfs ||
                run("mount -o loop " + dir.Path("xfs.img") + " " + xfs)) &&
               run("mount -t tmpfs l " + lower) &&
               run("mount -t tmpfs u " + upper) &&
               run("mkdir " + upper + "/u " + upper + "/w " + lower + "/d") &&
               run("mount -t overlay o -o lowerdir=" + lower + ",upperdir=" +
                   upper + "/u,workdir=" + upper + "/w " + overlay) &&
               (mirror =
                    file_testing::FuseMirror::Mount(
                        backing, fuse,
                        {.numbering = file_testing::FuseNumbering::kBacking})
                        .value_or(nullptr)) != nullptr &&
               (overlay_mirror =
                    file_testing::FuseMirror::Mount(
                        layers, fuse_overlay,
                        {.numbering = file_testing::FuseNumbering::kBacking,
                         .subtype = "fuse-overlayfs"})
                        .value_or(nullptr)) != nullptr;
      },
      [&] {
        struct Case {
          // Where the files are made, and where they are looked at.
          std::string written;
          std::string folder;
          Kept kept;
        };
        std::vector<Case> cases = {
            {tmpfs, tmpfs, Kept::kStateAndNumber},
            {overlay, overlay, Kept::kState},
            {backing, fuse, Kept::kStateAndNumberWhileRemembered},
            {layers, fuse_overlay, Kept::kStateButFolderLinks}};
        if (have_ext4) cases.push_back({ext4, ext4, Kept::kStateAndNumber});
        if (have_xfs) cases.push_back({xfs, xfs, Kept::kStateAndNumber});
        for (const Case& c : cases) {
          const std::string sub = c.written + "/sub";
          if (!file::SetContents(c.written + "/f", "f").ok() ||
              mkdir(sub.c_str(), 0755)) {
            return false;
          }
          for (const std::string& path :
               {c.folder, c.folder + "/f", c.folder + "/sub"}) {
            const FileIdentity identity = IdentifyPath(path).value();
            if (identity.kept != c.kept ||
                identity.HasKeptInode() != (c.kept == Kept::kStateAndNumber)) {
              ADD_FAILURE() << path;
              return false;
            }
          }
        }
        return true;
      });
  if (!result.has_value()) GTEST_SKIP() << "cannot mount here";
  EXPECT_TRUE(*result);
}

// Mounts a fresh tmpfs at `folder`: a device that the process never met.
bool MountTmpfs(const std::string& folder) {
  return mount("t", folder.c_str(), "tmpfs", 0, nullptr) == 0;
}

// The first file met on a file system is what the process learns it from,
// whatever that file is and however it is reached.
TEST(FileIdentityTest, TheFirstFileMetTellsWhatItsFileSystemKeeps) {
  struct Case {
    const char* name;
    // Makes a file in `folder` and identifies it.
    std::function<FileIdentity(const std::string& folder)> make_and_identify;
    mode_t type;
  };
  const Case cases[] = {
      {"a file, through its descriptor",
       [](const std::string& folder) {
         const int fd =
             open((folder + "/f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
         const FileIdentity identity = IdentifyFd(fd).value();
         close(fd);
         return identity;
       },
       S_IFREG},
      {"a link that leads nowhere",
       [](const std::string& folder) {
         const std::string link = folder + "/link";
         EXPECT_EQ(symlink("missing", link.c_str()), 0);
         return IdentifyPath(link).value();
       },
       S_IFLNK},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string tmpfs = dir.MakeDir("tmpfs");
    const absl::optional<bool> result = file_testing::RunWithMounts(
        [&] { return MountTmpfs(tmpfs); },
        [&] {
          const FileIdentity identity = c.make_and_identify(tmpfs);
          return (identity.mode & S_IFMT) == c.type &&
                 identity.kept == Kept::kStateAndNumber;
        });
    if (!result.has_value()) GTEST_SKIP() << "cannot mount here";
    EXPECT_TRUE(*result) << c.name;
  }
}

// What one thread learnt of a file system serves every other, even one
// that has no descriptor left to ask it with.
TEST(FileIdentityTest, WhatOneThreadLearntServesTheOthers) {
  ScratchDir dir;
  const std::string tmpfs = dir.MakeDir("tmpfs");
  const absl::optional<bool> result = file_testing::RunWithMounts(
      [&] {
        return MountTmpfs(tmpfs) && file::SetContents(tmpfs + "/a", "a").ok() &&
               file::SetContents(tmpfs + "/b", "b").ok();
      },
      [&] {
        const Kept learnt = IdentifyPath(tmpfs + "/a").value().kept;
        Kept told = Kept::kPlace;
        std::thread([&] {
          const file_testing::ScopedNoFreeDescriptors no_descriptor_left;
          told = IdentifyPath(tmpfs + "/b").value().kept;
        }).join();
        return learnt == Kept::kStateAndNumber && told == learnt;
      });
  if (!result.has_value()) GTEST_SKIP() << "cannot mount here";
  EXPECT_TRUE(*result);
}

// A FUSE file system that the mount table does not show, as once it was
// unmounted lazily while a folder of it stays open, cannot tell what it
// keeps: its files keep no numbers, and it is asked once, not again for
// each file.
TEST(FileIdentityTest, AFuseFileSystemTheMountTableDoesNotShowIsAskedOnce) {
  ScratchDir dir;
  const std::string backing = dir.MakeDir("backing");
  const std::string fuse = dir.MakeDir("fuse");
  ASSERT_TRUE(file::SetContents(backing + "/f", "f").ok());
  ASSERT_TRUE(file::SetContents(backing + "/g", "g").ok());
  std::unique_ptr<file_testing::FuseMirror> mirror;
  const absl::optional<bool> result = file_testing::RunWithMounts(
      [&] {
        mirror = file_testing::FuseMirror::Mount(backing, fuse, {})
                     .value_or(nullptr);
        return mirror != nullptr;
      },
      [&] {
        const int folder = open(fuse.c_str(), O_PATH | O_DIRECTORY);
        if (folder < 0 || umount2(fuse.c_str(), MNT_DETACH) != 0) return false;
        int questions = 0;
        const ScopedFileSystemQuestionHookForTesting count(
            [&](uint64_t) { ++questions; });
        FileIdentity f;
        FileIdentity g;
        const bool identified =
            IdentifyAt(folder, "f", AT_SYMLINK_NOFOLLOW, &f) == 0 &&
            IdentifyAt(folder, "g", AT_SYMLINK_NOFOLLOW, &g) == 0;
        close(folder);
        return identified && f.kept == Kept::kState && g.kept == Kept::kState &&
               questions == 1;
      });
  if (!result.has_value()) GTEST_SKIP() << "cannot mount a FUSE file system";
  EXPECT_TRUE(*result);
}

// Where what a file system keeps cannot be learnt, an identity keeps no
// number, and the file system is asked again by the next one: it was not
// taken for one that keeps none.
TEST(FileIdentityTest, AFileSystemThatCouldNotBeAskedIsAskedAgain) {
  struct Case {
    const char* name;
    // Identifies `path` such that its file system cannot be asked; `other`
    // is a file of another file system.
    std::function<FileIdentity(const std::string& path,
                               const std::string& other)>
        identify;
  };
  const Case cases[] = {
      {"no descriptor left",
       [](const std::string& path, const std::string&) {
         const file_testing::ScopedNoFreeDescriptors no_descriptor_left;
         return IdentifyPath(path).value();
       }},
      {"the name covered meanwhile by another file system's file",
       [](const std::string& path, const std::string& other) {
         const ScopedFileSystemQuestionHookForTesting cover([&](uint64_t) {
           EXPECT_EQ(
               mount(other.c_str(), path.c_str(), nullptr, MS_BIND, nullptr),
               0);
         });
         return IdentifyPath(path).value();
       }},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string first = dir.MakeDir("first");
    const std::string second = dir.MakeDir("second");
    const absl::optional<bool> result = file_testing::RunWithMounts(
        [&] {
          return MountTmpfs(first) && MountTmpfs(second) &&
                 file::SetContents(first + "/f", "f").ok() &&
                 file::SetContents(second + "/g", "g").ok();
        },
        [&] {
          const FileIdentity unasked = c.identify(first + "/f", second + "/g");
          const FileIdentity asked = IdentifyPath(first).value();
          return unasked.device == asked.device &&
                 unasked.kept == Kept::kState &&
                 asked.kept == Kept::kStateAndNumber;
        });
    if (!result.has_value()) GTEST_SKIP() << "cannot mount here";
    EXPECT_TRUE(*result) << c.name;
  }
}

TEST(FileIdentityTest, TheTestHookSeesEveryIdentity) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("a.bin", "12345");
  const ScopedIdentityHookForTesting hook(
      [](FileIdentity& identity) { identity.inode = 0; });
  EXPECT_EQ(IdentifyPath(path)->inode, 0u);
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_EQ(IdentifyFd(fd)->inode, 0u);
  close(fd);
}

}  // namespace
}  // namespace torv_kestrane_packaging
