#include "portable/core/fuse_testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/types/optional.h"
#include "gtest/gtest.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::FuseMirror;
using file_testing::FuseMirrorOptions;
using file_testing::FuseNumbering;
using file_testing::ListDir;
using file_testing::ScratchDir;

constexpr char kCannotMount[] = "cannot mount a FUSE file system here";

// A check for RunWithMounts's child that holds when `expectations` fail
// nothing there; failures of the test before the child began do not count.
std::function<bool()> NothingFails(std::function<void()> expectations) {
  return [expectations = std::move(expectations)] {
    const testing::TestResult& result =
        *testing::UnitTest::GetInstance()->current_test_info()->result();
    const int failures_before = result.total_part_count();
    expectations();
    return result.total_part_count() == failures_before;
  };
}

// Mounts the mirror in RunWithMounts's child, for its check.
bool MountMirror(const std::string& backing, const std::string& mount_point,
                 const FuseMirrorOptions& options,
                 std::unique_ptr<FuseMirror>* mirror) {
  absl::StatusOr<std::unique_ptr<FuseMirror>> mounted =
      FuseMirror::Mount(backing, mount_point, options);
  if (!mounted.ok()) {
    std::cerr << "no mirror: " << mounted.status() << "\n";
    return false;
  }
  *mirror = std::move(*mounted);
  return true;
}

// The result of `check` while a mirror of `backing` made with `options` is
// mounted at `mount_point`; nothing where it cannot be mounted.
absl::optional<bool> RunWithMirror(const std::string& backing,
                                   const std::string& mount_point,
                                   const FuseMirrorOptions& options,
                                   const std::function<bool()>& check) {
  std::unique_ptr<FuseMirror> mirror;
  return file_testing::RunWithMounts(
      [&] { return MountMirror(backing, mount_point, options, &mirror); },
      check);
}

struct stat LstatOf(const std::string& path) {
  struct stat info = {};
  EXPECT_EQ(lstat(path.c_str(), &info), 0) << path << ": " << strerror(errno);
  return info;
}

ino_t InodeOf(const std::string& path) { return LstatOf(path).st_ino; }

std::string ContentsOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string LinkTarget(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t length = readlink(path.c_str(), target, sizeof(target));
  return length < 0 ? "" : std::string(target, length);
}

// The names in `folder` and its sub-folders, sorted, each with its contents
// or "/" after a folder's: "a.bin=1,sub/,sub/b.bin=2".
std::string TreeOf(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    names.insert(entry.is_directory() ? name + "/"
                                      : name + "=" + ContentsOf(entry.path()));
  }
  return absl::StrJoin(names, ",");
}

// An entry of a folder as readdir(3) lists it.
struct Listed {
  unsigned char type;
  ino_t inode;
};

std::map<std::string, Listed> ListingOf(const std::string& folder) {
  std::map<std::string, Listed> listing;
  DIR* listed = opendir(folder.c_str());
  if (listed == nullptr) return listing;
  while (const dirent* entry = readdir(listed)) {
    listing[entry->d_name] = {entry->d_type, entry->d_ino};
  }
  closedir(listed);
  return listing;
}

// The access, modification and status-change times in `info`.
std::string TimesOf(const struct stat& info) {
  return absl::StrCat(info.st_atim.tv_sec, ".", info.st_atim.tv_nsec, ",",
                      info.st_mtim.tv_sec, ".", info.st_mtim.tv_nsec, ",",
                      info.st_ctim.tv_sec, ".", info.st_ctim.tv_nsec);
}

// What the shell command `command` writes to its standard output.
std::string ProgramOutput(const std::string& command) {
  FILE* program = popen(command.c_str(), "r");
  if (program == nullptr) return "";
  std::string output;
  char buffer[256];
  while (const size_t length = fread(buffer, 1, sizeof(buffer), program)) {
    output.append(buffer, length);
  }
  pclose(program);
  return output;
}

// Makes the kernel forget every file that nothing holds open, as far as a
// pass over its caches goes: it frees a name used again since the last
// pass only at the next.
bool ForgetUnusedFiles() {
  std::ofstream drop_caches("/proc/sys/vm/drop_caches");
  drop_caches << "2" << std::endl;
  return drop_caches.good();
}

// Whether the file at `path` has another number once the kernel forgot it.
// Forgets again a few times where it has not: other processes that drop
// the caches at the same moment can leave a pass nothing to do.
bool RenumberedOnceForgotten(const std::string& path) {
  constexpr int kPasses = 5;
  const ino_t before = InodeOf(path);
  for (int pass = 0; pass < kPasses; ++pass) {
    if (!ForgetUnusedFiles()) ADD_FAILURE() << "cannot drop the caches";
    if (InodeOf(path) != before) return true;
  }
  return false;
}

// The type that the mount table gives the mount at `mount_point`, as
// /proc/self/mountinfo lists it: "<id> <parent> <device> <root>
// <mount point> <options> [<optional fields>] - <type> <source> ...".
std::string MountType(const std::string& mount_point) {
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5; ++i) fields >> field;
    if (field != mount_point) continue;
    // Past the optional fields, which end at "-".
    while (fields >> field && field != "-") {
    }
    fields >> field;
    return field;
  }
  return "";
}

// The link count of the folder at `path` once the kernel forgot every
// folder in it that nothing holds, as the mirror counts them with
// folder_links_held: `expected` where it did. Forgets again a few times
// where the count is another, as RenumberedOnceForgotten does.
nlink_t LinksOnceForgotten(const std::string& path, nlink_t expected) {
  constexpr int kPasses = 5;
  nlink_t links = 0;
  for (int pass = 0; pass < kPasses && links != expected; ++pass) {
    if (!ForgetUnusedFiles()) ADD_FAILURE() << "cannot drop the caches";
    links = LstatOf(path).st_nlink;
  }
  return links;
}

int ThreadCount() {
  const std::filesystem::directory_iterator threads("/proc/self/task");
  return static_cast<int>(std::distance(begin(threads), end(threads)));
}

// Names with their types, bytes, sizes, permissions, link counts and times,
// and every change made behind the mirror at once.
TEST(FuseMirrorTest, ShowsTheBackingFolderAsItIsNow) {
  const ScratchDir backing;
  backing.WriteFile("a.bin", "12345", 0640);
  backing.MakeDir("sub");
  backing.WriteFile("sub/b.txt", "b");
  backing.MakeSymlink("link", "a.bin");
  const ScratchDir mounted;

  const absl::optional<bool> passed = RunWithMirror(
      backing.path(), mounted.path(), {}, NothingFails([&] {
        EXPECT_EQ(ListDir(mounted.path()), "a.bin,link,sub");
        EXPECT_EQ(ListDir(mounted.Path("sub")), "b.txt");
        for (const char* name : {"", "a.bin", "link", "sub", "sub/b.txt"}) {
          const struct stat original = LstatOf(backing.Path(name));
          const struct stat mirrored = LstatOf(mounted.Path(name));
          EXPECT_EQ(mirrored.st_mode, original.st_mode) << name;
          EXPECT_EQ(mirrored.st_size, original.st_size) << name;
          EXPECT_EQ(mirrored.st_nlink, original.st_nlink) << name;
          EXPECT_EQ(mirrored.st_uid, original.st_uid) << name;
          EXPECT_EQ(mirrored.st_mtim.tv_sec, original.st_mtim.tv_sec) << name;
          EXPECT_EQ(mirrored.st_mtim.tv_nsec, original.st_mtim.tv_nsec) << name;
          EXPECT_EQ(mirrored.st_ctim.tv_sec, original.st_ctim.tv_sec) << name;
          EXPECT_EQ(mirrored.st_ctim.tv_nsec, original.st_ctim.tv_nsec) << name;
        }
        EXPECT_EQ(ContentsOf(mounted.Path("a.bin")), "12345");
        // As the program asks: statx(2), which this kernel may first ask
        // the file system with a request the mirror does not know.
        const absl::StatusOr<FileIdentity> identity =
            IdentifyPath(mounted.Path("a.bin"));
        EXPECT_TRUE(identity.ok()) << identity.status();
        EXPECT_EQ(identity->size, 5);
        EXPECT_EQ(LinkTarget(mounted.Path("link")), "a.bin");
        EXPECT_EQ(ContentsOf(mounted.Path("link")), "12345");
        // Another program, of another user, is served too.
        EXPECT_TRUE(file_testing::RunUnprivileged([&] {
          return ProgramOutput("cat " + mounted.Path("sub/b.txt")) == "b";
        }));

        backing.WriteFile("a.bin", "other bytes", 0600);
        backing.WriteFile("new.txt", "new");
        EXPECT_EQ(unlink(backing.Path("sub/b.txt").c_str()), 0);

        EXPECT_EQ(ListDir(mounted.path()), "a.bin,link,new.txt,sub");
        EXPECT_EQ(ListDir(mounted.Path("sub")), "");
        EXPECT_EQ(ContentsOf(mounted.Path("a.bin")), "other bytes");
        EXPECT_EQ(LstatOf(mounted.Path("a.bin")).st_size, 11);
        EXPECT_EQ(LstatOf(mounted.Path("a.bin")).st_mode, S_IFREG | 0600);
        EXPECT_EQ(LstatOf(mounted.Path("sub")).st_mtim.tv_nsec,
                  LstatOf(backing.Path("sub")).st_mtim.tv_nsec);
      }));

  if (!passed.has_value()) GTEST_SKIP() << kCannotMount;
  EXPECT_TRUE(*passed);
}

// A number changes with each path walk only where each lookup makes one up,
// and once the kernel forgot the file where the mirror makes numbers up at
// all. A file held open is not forgotten, and its descriptor keeps the
// number that its open found.
TEST(FuseMirrorTest, NumbersFilesAsItsOptionSays) {
  struct Case {
    FuseNumbering numbering;
    const char* name;
    bool renumbered_by_a_path_walk;
    bool renumbered_once_forgotten;
  };
  const Case cases[] = {
      {FuseNumbering::kBacking, "backing numbers", false, false},
      {FuseNumbering::kUntilForgotten, "kept until forgotten", false, true},
      {FuseNumbering::kEachLookup, "new at each lookup", true, true},
  };
  for (const Case& c : cases) {
    const ScratchDir backing;
    backing.WriteFile("a.bin", "a");
    backing.WriteFile("held.bin", "held");
    const ScratchDir mounted;
    const std::string file = mounted.Path("a.bin");
    const std::string held_file = mounted.Path("held.bin");
    std::unique_ptr<FuseMirror> mirror;

    const absl::optional<bool> passed = file_testing::RunWithMounts(
        [&] {
          return MountMirror(backing.path(), mounted.path(),
                             {.numbering = c.numbering}, &mirror) &&
                 ForgetUnusedFiles();
        },
        NothingFails([&] {
          // Held open, so that nothing makes the kernel forget it.
          const int held = open(held_file.c_str(), O_RDONLY | O_CLOEXEC);
          struct stat opened;
          EXPECT_EQ(fstat(held, &opened), 0);
          const ino_t walked = InodeOf(held_file);
          const ino_t walked_again = InodeOf(held_file);

          EXPECT_NE(opened.st_ino, 0u);
          EXPECT_EQ(walked != opened.st_ino, c.renumbered_by_a_path_walk);
          EXPECT_EQ(walked_again != walked, c.renumbered_by_a_path_walk);
          EXPECT_EQ(RenumberedOnceForgotten(file), c.renumbered_once_forgotten);
          EXPECT_EQ(InodeOf(held_file) != opened.st_ino,
                    c.renumbered_by_a_path_walk);
          struct stat still_opened;
          EXPECT_EQ(fstat(held, &still_opened), 0);
          EXPECT_EQ(still_opened.st_ino, opened.st_ino);
          if (c.numbering == FuseNumbering::kBacking) {
            EXPECT_EQ(InodeOf(file), InodeOf(backing.Path("a.bin")));
          }
          close(held);
        }));

    if (!passed.has_value()) {
      GTEST_SKIP() << kCannotMount << ", or make the kernel forget files";
    }
    EXPECT_TRUE(*passed) << c.name;
  }
}

TEST(FuseMirrorTest, ReportsLinksInodesAndFolderSizesAsItsOptionsSay) {
  const std::pair<const char*, FuseMirrorOptions> cases[] = {
      {"as the backing files", {}},
      {"zero links", {.zero_links = true}},
      {"zero inodes", {.zero_inodes = true}},
      {"folder sizes change", {.folder_sizes_change = true}},
  };
  for (const auto& [name, options] : cases) {
    const ScratchDir backing;
    backing.WriteFile("a.bin", "12345");
    backing.MakeDir("sub");
    const ScratchDir mounted;

    const absl::optional<bool> passed = RunWithMirror(
        backing.path(), mounted.path(), options, NothingFails([&] {
          for (const char* entry : {"a.bin", "sub"}) {
            const struct stat original = LstatOf(backing.Path(entry));
            const struct stat asked = LstatOf(mounted.Path(entry));
            const struct stat asked_again = LstatOf(mounted.Path(entry));
            const bool size_changes =
                options.folder_sizes_change && S_ISDIR(original.st_mode);

            EXPECT_EQ(asked.st_nlink,
                      options.zero_links ? 0 : original.st_nlink)
                << entry;
            EXPECT_EQ(asked.st_ino == 0, options.zero_inodes) << entry;
            EXPECT_EQ(asked.st_size == original.st_size, !size_changes)
                << entry;
            EXPECT_EQ(asked_again.st_size != asked.st_size, size_changes)
                << entry;
            EXPECT_EQ(asked_again.st_mtim.tv_nsec, asked.st_mtim.tv_nsec)
                << entry;
          }
          EXPECT_EQ(ListDir(mounted.path()), "a.bin,sub");
        }));

    if (!passed.has_value()) GTEST_SKIP() << kCannotMount;
    EXPECT_TRUE(*passed) << name;
  }
}

// As "fuse.<subtype>", by which a program tells FUSE file systems apart, or
// as plain "fuse" without a subtype.
TEST(FuseMirrorTest, NamesItsTypeInTheMountTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "fuse"},
      {"sshfs", "fuse.sshfs"},
      {"fuse-overlayfs", "fuse.fuse-overlayfs"},
  };
  for (const auto& [subtype, type] : cases) {
    const ScratchDir backing;
    const ScratchDir mounted;

    const absl::optional<bool> passed = RunWithMirror(
        backing.path(), mounted.path(), {.subtype = subtype},
        NothingFails([&] { EXPECT_EQ(MountType(mounted.path()), type); }));

    if (!passed.has_value()) GTEST_SKIP() << kCannotMount;
    EXPECT_TRUE(*passed) << subtype;
  }
}

// As the backing file's times, or in whole seconds with the modification
// time for the status-change time, which a rename then leaves as it was.
TEST(FuseMirrorTest, ReportsTimesAsItsOptionSays) {
  const std::pair<const char*, FuseMirrorOptions> cases[] = {
      {"as the backing files", {}},
      {"in whole seconds", {.whole_second_times = true}},
  };
  for (const auto& [name, options] : cases) {
    const ScratchDir backing;
    const std::string file = backing.WriteFile("a.bin", "a");
    // Unlike the status-change time, which is now.
    const timespec times[] = {{1000000000, 123456789}, {1100000000, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const ScratchDir mounted;
    const auto as_reported = [&](struct stat info) {
      if (options.whole_second_times) {
        info.st_atim.tv_nsec = 0;
        info.st_mtim.tv_nsec = 0;
        info.st_ctim = info.st_mtim;
      }
      return TimesOf(info);
    };

    const absl::optional<bool> passed = RunWithMirror(
        backing.path(), mounted.path(), options, NothingFails([&] {
          const struct stat before = LstatOf(mounted.Path("a.bin"));
          EXPECT_EQ(TimesOf(before), as_reported(LstatOf(file)));

          EXPECT_EQ(rename(mounted.Path("a.bin").c_str(),
                           mounted.Path("b.bin").c_str()),
                    0);

          const struct stat after = LstatOf(mounted.Path("b.bin"));
          EXPECT_EQ(TimesOf(after),
                    as_reported(LstatOf(backing.Path("b.bin"))));
          if (options.whole_second_times) {
            EXPECT_EQ(TimesOf(after), TimesOf(before));
          }
        }));

    if (!passed.has_value()) GTEST_SKIP() << kCannotMount;
    EXPECT_TRUE(*passed) << name;
  }
}

// 2 and the sub-folders that the kernel remembers: those it looked up since
// it last forgot what nothing holds, and those held open.
TEST(FuseMirrorTest, CountsRememberedSubFoldersAsLinks) {
  const ScratchDir backing;
  backing.MakeDir("game");
  backing.WriteFile("game/a.bin", "a");
  for (int i = 0; i < 8; ++i) backing.MakeDir(absl::StrCat("game/", i));
  const ScratchDir mounted;
  const std::string game = mounted.Path("game");
  const auto open_folder = [&](int i) {
    return open(absl::StrCat(game, "/", i).c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  };
  std::unique_ptr<FuseMirror> mirror;

  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        return MountMirror(backing.path(), mounted.path(),
                           {.numbering = FuseNumbering::kUntilForgotten,
                            .folder_links_held = true},
                           &mirror) &&
               ForgetUnusedFiles();
      },
      NothingFails([&] {
        EXPECT_EQ(LstatOf(game).st_nlink, 2u);
        const int held = open_folder(0);
        const int held_too = open_folder(1);
        // Looked up, and then held by nothing.
        for (int i = 2; i < 8; ++i) InodeOf(absl::StrCat(game, "/", i));
        InodeOf(game + "/a.bin");

        EXPECT_EQ(LstatOf(game).st_nlink, 10u);
        EXPECT_EQ(LinksOnceForgotten(game, 4), 4u);
        close(held_too);
        EXPECT_EQ(LinksOnceForgotten(game, 3), 3u);
        EXPECT_EQ(LstatOf(mounted.path()).st_nlink, 3u);
        close(held);
      }));

  if (!passed.has_value()) {
    GTEST_SKIP() << kCannotMount << ", or make the kernel forget files";
  }
  EXPECT_TRUE(*passed);
}

// As what it names, in lookups, attributes and listings, with follow_links;
// as a link without, or where it names nothing or a file on another mount.
// The mirror's own is one, which the server would wait on itself to find:
// its test would hang for good where another mount's fails.
TEST(FuseMirrorTest, FollowsLinksAsItsOptionSays) {
  const ScratchDir backing;
  backing.WriteFile("a.bin", "a");
  backing.MakeDir("sub");
  backing.WriteFile("sub/b.bin", "b");
  const ScratchDir mounted;
  struct Case {
    const char* name;
    const char* target;
    mode_t followed;
  };
  const Case cases[] = {
      {"to_file", "a.bin", S_IFREG},
      {"to_folder", "sub", S_IFDIR},
      {"dangling", "nowhere", S_IFLNK},
      {"looping", "looping", S_IFLNK},
      {"to_another_mount", "/proc/version", S_IFLNK},
  };
  for (const Case& c : cases) backing.MakeSymlink(c.name, c.target);
  for (const bool follow_links : {false, true}) {
    const absl::optional<bool> passed = RunWithMirror(
        backing.path(), mounted.path(),
        {.numbering = FuseNumbering::kBacking, .follow_links = follow_links},
        NothingFails([&] {
          const std::map<std::string, Listed> listing =
              ListingOf(mounted.path());
          for (const Case& c : cases) {
            const struct stat info = LstatOf(mounted.Path(c.name));
            const mode_t type = follow_links ? c.followed : S_IFLNK;
            EXPECT_EQ(info.st_mode & S_IFMT, type) << c.name;
            EXPECT_EQ(listing.at(c.name).type, IFTODT(type)) << c.name;
            EXPECT_EQ(listing.at(c.name).inode, info.st_ino) << c.name;
          }
          EXPECT_EQ(ContentsOf(mounted.Path("to_file")), "a");
          EXPECT_EQ(ListDir(mounted.Path("to_folder")), "b.bin");
          struct stat info;
          errno = 0;
          EXPECT_EQ(stat(mounted.Path("dangling").c_str(), &info), -1);
          EXPECT_EQ(errno, ENOENT);
          errno = 0;
          EXPECT_EQ(stat(mounted.Path("looping").c_str(), &info), -1);
          EXPECT_EQ(errno, ELOOP);
        }));

    if (!passed.has_value()) GTEST_SKIP() << kCannotMount;
    EXPECT_TRUE(*passed) << follow_links;
  }
}

// Two links to "." in a folder, followed, make an endless tree of folders,
// which a path walks as deep as PATH_MAX lets it: through far more links
// than the 40 that one lookup follows.
TEST(FuseMirrorTest, WalksAnEndlessTreeOfFollowedLinks) {
  const ScratchDir backing;
  backing.WriteFile("a.bin", "a");
  backing.MakeSymlink("here", ".");
  backing.MakeSymlink("also", ".");
  const ScratchDir mounted;
  std::string deep = mounted.path();
  int links = 0;
  while (deep.size() + strlen("/here/a.bin") < PATH_MAX) {
    deep += ++links % 2 == 0 ? "/here" : "/also";
  }
  const ino_t root = InodeOf(backing.path());

  for (const FuseNumbering numbering :
       {FuseNumbering::kBacking, FuseNumbering::kUntilForgotten,
        FuseNumbering::kEachLookup}) {
    const absl::optional<bool> passed = RunWithMirror(
        backing.path(), mounted.path(),
        {.numbering = numbering, .follow_links = true}, NothingFails([&] {
          EXPECT_TRUE(S_ISDIR(LstatOf(deep).st_mode));
          EXPECT_EQ(ListDir(deep), "a.bin,also,here");
          EXPECT_EQ(ContentsOf(deep + "/a.bin"), "a");
          EXPECT_EQ(InodeOf(deep) == root,
                    numbering == FuseNumbering::kBacking);
        }));

    if (!passed.has_value()) GTEST_SKIP() << kCannotMount;
    EXPECT_TRUE(*passed) << static_cast<int>(numbering) << ", " << links
                         << " links";
  }
}

// Through the mount, with any flag of renameat(2) that the kernel passes on,
// or refused as the backing folder refuses it.
TEST(FuseMirrorTest, RenamesInTheBackingFolder) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    unsigned flags;
    int error;
    const char* tree;
  };
  const Case cases[] = {
      {"to a new name", "a.bin", "c.bin", 0, 0, "b.bin=b,c.bin=a,sub/"},
      {"into a folder", "a.bin", "sub/a.bin", 0, 0, "b.bin=b,sub/,sub/a.bin=a"},
      {"a folder", "sub", "moved", 0, 0, "a.bin=a,b.bin=b,moved/"},
      {"replacing", "a.bin", "b.bin", 0, 0, "b.bin=a,sub/"},
      {"not replacing", "a.bin", "b.bin", RENAME_NOREPLACE, EEXIST,
       "a.bin=a,b.bin=b,sub/"},
      {"not replacing, to a new name", "a.bin", "c.bin", RENAME_NOREPLACE, 0,
       "b.bin=b,c.bin=a,sub/"},
      {"exchanged", "a.bin", "b.bin", RENAME_EXCHANGE, 0,
       "a.bin=b,b.bin=a,sub/"},
      {"exchanged with a folder", "a.bin", "sub", RENAME_EXCHANGE, 0,
       "a.bin/,b.bin=b,sub=a"},
      {"leaving a whiteout", "a.bin", "c.bin", RENAME_WHITEOUT, EINVAL,
       "a.bin=a,b.bin=b,sub/"},
  };
  for (const Case& c : cases) {
    const ScratchDir backing;
    backing.WriteFile("a.bin", "a");
    backing.WriteFile("b.bin", "b");
    backing.MakeDir("sub");
    const ScratchDir mounted;

    const absl::optional<bool> passed = RunWithMirror(
        backing.path(), mounted.path(), {}, NothingFails([&] {
          errno = 0;
          EXPECT_EQ(renameat2(AT_FDCWD, mounted.Path(c.from).c_str(), AT_FDCWD,
                              mounted.Path(c.to).c_str(), c.flags),
                    c.error == 0 ? 0 : -1);
          EXPECT_EQ(errno, c.error);
          EXPECT_EQ(TreeOf(backing.path()), c.tree);
          EXPECT_EQ(TreeOf(mounted.path()), c.tree);
        }));

    if (!passed.has_value()) GTEST_SKIP() << kCannotMount;
    EXPECT_TRUE(*passed) << c.name;
  }
}

// As the FUSE library does, while the kernel remembers the files: each
// number shows under the other name once two files traded names, and the
// files of a folder keep theirs when the folder moves. Files held open are
// remembered.
TEST(FuseMirrorTest, MovesNumbersWithNames) {
  struct Case {
    FuseNumbering numbering;
    bool exchange;
  };
  const Case cases[] = {
      {FuseNumbering::kUntilForgotten, false},
      {FuseNumbering::kUntilForgotten, true},
      {FuseNumbering::kBacking, false},
      {FuseNumbering::kBacking, true},
  };
  for (const Case& c : cases) {
    const ScratchDir backing;
    backing.WriteFile("a.bin", "a");
    backing.WriteFile("b.bin", "b");
    backing.MakeDir("sub");
    backing.WriteFile("sub/c.bin", "c");
    const ScratchDir mounted;
    const auto rename_in_mount = [&](const char* from, const char* to,
                                     unsigned flags) {
      EXPECT_EQ(renameat2(AT_FDCWD, mounted.Path(from).c_str(), AT_FDCWD,
                          mounted.Path(to).c_str(), flags),
                0)
          << from << ": " << strerror(errno);
    };

    const absl::optional<bool> passed = RunWithMirror(
        backing.path(), mounted.path(), {.numbering = c.numbering},
        NothingFails([&] {
          const int held_a =
              open(mounted.Path("a.bin").c_str(), O_RDONLY | O_CLOEXEC);
          const int held_b =
              open(mounted.Path("b.bin").c_str(), O_RDONLY | O_CLOEXEC);
          const int held_c =
              open(mounted.Path("sub/c.bin").c_str(), O_RDONLY | O_CLOEXEC);
          const ino_t a = InodeOf(mounted.Path("a.bin"));
          const ino_t b = InodeOf(mounted.Path("b.bin"));
          const ino_t in_folder = InodeOf(mounted.Path("sub/c.bin"));

          if (c.exchange) {
            rename_in_mount("a.bin", "b.bin", RENAME_EXCHANGE);
          } else {
            rename_in_mount("a.bin", "t.bin", 0);
            rename_in_mount("b.bin", "a.bin", 0);
            rename_in_mount("t.bin", "b.bin", 0);
          }
          rename_in_mount("sub", "moved", 0);

          EXPECT_EQ(InodeOf(mounted.Path("a.bin")), b);
          EXPECT_EQ(InodeOf(mounted.Path("b.bin")), a);
          EXPECT_EQ(InodeOf(mounted.Path("moved/c.bin")), in_folder);
          EXPECT_EQ(ContentsOf(mounted.Path("a.bin")), "b");
          EXPECT_EQ(ListDir(backing.path()), "a.bin,b.bin,moved");
          for (const int held : {held_a, held_b, held_c}) close(held);
        }));

    if (!passed.has_value()) GTEST_SKIP() << kCannotMount;
    EXPECT_TRUE(*passed) << static_cast<int>(c.numbering) << c.exchange;
  }
}

// Refused as on a read-only mount, with the backing folder as it was.
TEST(FuseMirrorTest, RefusesEveryChangeButRenames) {
  const ScratchDir backing;
  backing.WriteFile("a.bin", "a");
  backing.MakeDir("sub");
  const ScratchDir mounted;
  const std::string file = mounted.Path("a.bin");
  const std::string new_name = mounted.Path("new");
  const std::pair<const char*, std::function<int()>> changes[] = {
      {"unlink", [&] { return unlink(file.c_str()); }},
      {"rmdir", [&] { return rmdir(mounted.Path("sub").c_str()); }},
      {"mkdir", [&] { return mkdir(new_name.c_str(), 0755); }},
      {"mkfifo", [&] { return mkfifo(new_name.c_str(), 0644); }},
      {"symlink", [&] { return symlink("a.bin", new_name.c_str()); }},
      {"link", [&] { return link(file.c_str(), new_name.c_str()); }},
      {"create",
       [&] { return open(new_name.c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"open to write", [&] { return open(file.c_str(), O_WRONLY); }},
      {"truncate", [&] { return truncate(file.c_str(), 0); }},
      {"chmod", [&] { return chmod(file.c_str(), 0600); }},
      {"utimensat", [&] { return utimensat(AT_FDCWD, file.c_str(), {}, 0); }},
      {"setxattr", [&] { return setxattr(file.c_str(), "user.a", "a", 1, 0); }},
  };
  const std::string tree = TreeOf(backing.path());
  const struct stat before = LstatOf(backing.Path("a.bin"));

  const absl::optional<bool> passed = RunWithMirror(
      backing.path(), mounted.path(), {}, NothingFails([&] {
        for (const auto& [name, change] : changes) {
          errno = 0;
          EXPECT_EQ(change(), -1) << name;
          EXPECT_EQ(errno, EROFS) << name << ": " << strerror(errno);
        }
      }));

  if (!passed.has_value()) GTEST_SKIP() << kCannotMount;
  EXPECT_TRUE(*passed);
  EXPECT_EQ(TreeOf(backing.path()), tree);
  const struct stat after = LstatOf(backing.Path("a.bin"));
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// A child that ends while it holds a file of the mirror open, as one whose
// assertion failed may, ends all the same: its server thread ends with it,
// and closing the file asks the server nothing.
TEST(FuseMirrorTest, LetsAProcessEndWithAFileOfItOpen) {
  const ScratchDir backing;
  backing.WriteFile("a.bin", "a");
  const ScratchDir mounted;

  const absl::optional<bool> passed = RunWithMirror(
      backing.path(), mounted.path(), {},
      [&] { return open(mounted.Path("a.bin").c_str(), O_RDONLY) >= 0; });

  if (!passed.has_value()) GTEST_SKIP() << kCannotMount;
  EXPECT_TRUE(*passed);
}

// Unmounted, with its thread and descriptors gone, those of the files and
// folders that the kernel still holds among them; a file still open on it
// fails from then on rather than wait for a server that is gone.
TEST(FuseMirrorTest, LeavesNothingBehind) {
  const std::pair<const char*, FuseMirrorOptions> cases[] = {
      {"as by default", {}},
      {"with every option",
       {.numbering = FuseNumbering::kUntilForgotten,
        .subtype = "sshfs",
        .whole_second_times = true,
        .folder_links_held = true,
        .follow_links = true}},
  };
  for (const auto& [name, options] : cases) {
    const ScratchDir backing;
    backing.WriteFile("a.bin", "a");
    backing.MakeDir("sub");
    backing.MakeSymlink("here", ".");
    const ScratchDir mounted;
    std::set<int> descriptors;
    int threads = 0;
    std::unique_ptr<FuseMirror> mirror;

    const absl::optional<bool> passed = file_testing::RunWithMounts(
        [&] {
          descriptors = file_testing::OpenDescriptors();
          threads = ThreadCount();
          return MountMirror(backing.path(), mounted.path(), options, &mirror);
        },
        NothingFails([&] {
          const int still_open =
              open(mounted.Path("here/a.bin").c_str(), O_RDONLY | O_CLOEXEC);
          EXPECT_GE(still_open, 0);
          DIR* still_listed = opendir(mounted.Path("here/sub").c_str());
          EXPECT_NE(still_listed, nullptr);
          // A server left running, or a connection left open, would hang
          // what follows: the alarm then ends the child, and the test fails.
          alarm(30);

          mirror.reset();

          struct stat info;
          errno = 0;
          EXPECT_EQ(fstat(still_open, &info), -1);
          EXPECT_EQ(errno, ENOTCONN);
          close(still_open);
          closedir(still_listed);
          EXPECT_EQ(file_testing::OpenDescriptors(), descriptors);
          EXPECT_EQ(ThreadCount(), threads);
          EXPECT_EQ(ListDir(mounted.path()), "");
          alarm(0);
        }));

    if (!passed.has_value()) GTEST_SKIP() << kCannotMount;
    EXPECT_TRUE(*passed) << name;
  }
}

}  // namespace
}  // namespace torv_kestrane_packaging
