#include "portable/core/confined_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::OpenDescriptors;
using file_testing::ScratchDir;

// A game folder beside a folder outside it, with links of every kind out of
// it and within it.
class ConfinedFolderTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_.MakeDir("game");
    dir_.MakeDir("game/bin");
    dir_.WriteFile("game/bin/game.exe", "inside");
    dir_.WriteFile("game/top.txt", "top");
    dir_.MakeDir("outside");
    dir_.WriteFile("outside/game.exe", "outside");
    dir_.MakeSymlink("game/out", dir_.Path("outside"));
    dir_.MakeSymlink("game/bin/linked.exe", "game.exe");
    dir_.MakeSymlink("game/within", "bin");
  }

  // A folder for the game folder, as the scan holds it.
  int OpenGame() const {
    return open(dir_.Path("game").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }

  ScratchDir dir_;
};

struct OpenCase {
  const char* relative;
  // What the open gives: the bytes of the file it opened, or the errno of
  // its failure; any of `errors` will do where the two routes name the same
  // refusal differently.
  const char* contents;
  int error = 0;
  int other_error = 0;
};

const OpenCase kOpenCases[] = {
    {"bin/game.exe", "inside"},
    {"top.txt", "top"},
    {"./bin//game.exe", "inside"},
    {"missing.txt", nullptr, ENOENT},
    // A link is never followed, wherever it is on the way.
    {"bin/linked.exe", nullptr, ELOOP},
    {"out/game.exe", nullptr, ELOOP, ENOTDIR},
    {"within/game.exe", nullptr, ELOOP, ENOTDIR},
    {"../outside/game.exe", nullptr, EXDEV},
    {"bin/../../outside/game.exe", nullptr, EXDEV},
    {"", nullptr, ENOENT},
};

// What opening `relative` below `game` gives: the bytes of the file it
// opened, or "errno <n>".
std::string OpenedContents(const ConfinedFolder& game, const char* relative) {
  errno = 0;
  const int fd = game.Open(relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return absl::StrCat("errno ", errno);
  char buffer[32];
  const ssize_t count = read(fd, buffer, sizeof(buffer));
  close(fd);
  return std::string(buffer, count > 0 ? count : 0);
}

// Whether every case opens what it says, on this process's route.
bool OpensEveryCaseAsItSays(const ConfinedFolder& game) {
  bool all = true;
  for (const OpenCase& c : kOpenCases) {
    const std::string opened = OpenedContents(game, c.relative);
    const bool as_said =
        c.contents != nullptr
            ? opened == c.contents
            : opened == absl::StrCat("errno ", c.error) ||
                  (c.other_error != 0 &&
                   opened == absl::StrCat("errno ", c.other_error));
    EXPECT_TRUE(as_said) << c.relative << ": " << opened;
    all = all && as_said;
  }
  return all;
}

TEST_F(ConfinedFolderTest, OpensOnlyWhatLiesBelowWithoutLinks) {
  const ConfinedFolder game(dir_.Path("game"), OpenGame());
  EXPECT_TRUE(OpensEveryCaseAsItSays(game));
}

// Where the system refuses the confined lookup, walking name by name gives
// the same answers.
TEST_F(ConfinedFolderTest, WalksNameByNameWhereTheLookupIsRefused) {
  for (const int refusal : {ENOSYS, EPERM}) {
    EXPECT_TRUE(file_testing::RunRefusingSystemCall(SYS_openat2, refusal, [&] {
      const ConfinedFolder game(dir_.Path("game"), OpenGame());
      return OpensEveryCaseAsItSays(game);
    })) << "errno " << refusal;
  }
}

// Walking name by name opens each folder on the way and must close it again,
// whether the open succeeds or fails part of the way down: after many opens
// of nested paths, only the descriptors that the opens returned remain.
TEST_F(ConfinedFolderTest, WalkingNameByNameClosesEveryFolderOnTheWay) {
  dir_.MakeDir("game/bin/a");
  dir_.MakeDir("game/bin/a/b");
  dir_.WriteFile("game/bin/a/b/deep.txt", "deep");
  dir_.MakeSymlink("game/bin/a/b/linked.txt", "deep.txt");
  dir_.MakeSymlink("game/bin/a/to-b", "b");
  struct WalkCase {
    const char* relative;
    int flags;
    // The errno of the open's failure on this route; 0 when it succeeds.
    int error;
  };
  const WalkCase cases[] = {
      {"bin/a/b/deep.txt", O_RDONLY, 0},
      {"./bin//a/b/", O_RDONLY | O_DIRECTORY, 0},
      {"bin/a/to-b/deep.txt", O_RDONLY, ENOTDIR},
      {"bin/a/b/linked.txt", O_RDONLY, ELOOP},
      {"bin/a/missing/deep.txt", O_RDONLY, ENOENT},
      {"bin/a/b/missing.txt", O_RDONLY, ENOENT},
      {"bin/a/b/deep.txt/x", O_RDONLY, ENOTDIR},
      {"bin/a/b/../deep.txt", O_RDONLY, EXDEV},
  };
  constexpr int kRounds = 16;

  EXPECT_TRUE(file_testing::RunRefusingSystemCall(SYS_openat2, ENOSYS, [&] {
    const ConfinedFolder game(dir_.Path("game"), OpenGame());
    const std::set<int> before = OpenDescriptors();
    std::set<int> returned;
    for (int round = 0; round < kRounds; ++round) {
      for (const WalkCase& c : cases) {
        errno = 0;
        const int fd = game.Open(c.relative, c.flags);
        if (fd >= 0) returned.insert(fd);
        EXPECT_EQ(fd >= 0 ? 0 : errno, c.error) << c.relative;
      }
    }

    std::set<int> expected = before;
    expected.insert(returned.begin(), returned.end());
    EXPECT_EQ(OpenDescriptors(), expected);
    for (const int fd : returned) close(fd);
    EXPECT_EQ(OpenDescriptors(), before);
    return !testing::Test::HasFailure();
  }));
}

// By a relative path, or by the path that starts with the folder's own.
TEST_F(ConfinedFolderTest, ReachesTheFolderItselfAndFoldersBelow) {
  const ConfinedFolder game(dir_.Path("game"), OpenGame());
  const std::pair<const char*, std::string> cases[] = {
      {".", dir_.Path("game")}, {"bin", dir_.Path("game/bin")}};
  for (const auto& [relative, path] : cases) {
    const uint64_t inode = IdentifyPath(path)->inode;
    for (const int fd : {game.Open(relative, O_RDONLY | O_DIRECTORY),
                         game.OpenPath(path, O_RDONLY | O_DIRECTORY)}) {
      ASSERT_GE(fd, 0) << path;
      EXPECT_EQ(IdentifyFd(fd)->inode, inode) << path;
      close(fd);
    }
  }
}

// The folder is the one opened, whatever its path names later.
TEST_F(ConfinedFolderTest, KeepsToTheFolderItOpened) {
  const ConfinedFolder game(dir_.Path("game"), OpenGame());
  ASSERT_EQ(rename(dir_.Path("game").c_str(), dir_.Path("moved").c_str()), 0);
  ASSERT_EQ(symlink(dir_.Path("outside").c_str(), dir_.Path("game").c_str()),
            0);

  const int fd = game.OpenPath(dir_.Path("game/bin/game.exe"), O_RDONLY);

  ASSERT_GE(fd, 0);
  char buffer[16] = {};
  EXPECT_EQ(read(fd, buffer, sizeof(buffer)), 6);
  EXPECT_STREQ(buffer, "inside");
  close(fd);
}

TEST_F(ConfinedFolderTest, RefusesANulByte) {
  const ConfinedFolder game(dir_.Path("game"), OpenGame());
  errno = 0;
  EXPECT_EQ(game.OpenPath(dir_.Path("game/top.txt") + std::string("\0/x", 3),
                          O_RDONLY),
            -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(ConfinedFolderPathTest, RelativePathFollowsTheFoldersPath) {
  struct Case {
    const char* folder;
    const char* path;
    const char* relative;
  };
  const Case cases[] = {
      {"/games/lantern", "/games/lantern/bin/game.exe", "bin/game.exe"},
      {"/games/lantern/", "/games/lantern/bin/game.exe", "bin/game.exe"},
      {"game", "game/a.txt", "a.txt"},
      {"/", "/a.txt", "a.txt"},
      {"/games/lantern", "/games/lantern", ""},
      {"/games/lantern", "/games/lanterns/a.txt", ""},
      {"/games/lantern", "/games/other/a.txt", ""},
  };
  for (const Case& c : cases) {
    const ConfinedFolder folder(c.folder, -1);
    EXPECT_EQ(folder.RelativePath(c.path), c.relative) << c.path;
  }
  const ConfinedFolder folder("/games/lantern", -1);
  errno = 0;
  EXPECT_EQ(folder.OpenPath("/games/other/a.txt", O_RDONLY), -1);
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
}  // namespace torv_kestrane_packaging
