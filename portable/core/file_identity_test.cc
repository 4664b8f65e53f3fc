#include "portable/core/file_identity.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "portable/core/file.h"
#include "portable/core/file_testing.h"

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
    EXPECT_NE(after, before) << c.name;
    EXPECT_EQ(after.IsSameFileAs(before), c.same_file) << c.name;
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
