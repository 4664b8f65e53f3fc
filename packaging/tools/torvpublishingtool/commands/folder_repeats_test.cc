#include "packaging/tools/torvpublishingtool/commands/folder_repeats.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/types/optional.h"
#include "gtest/gtest.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::ScratchDir;

// Identities whose times all read as one moment, as of folders unpacked
// from one archive onto a file system with a coarse clock; `on_each`, if
// any, runs as each is taken.
class ScopedOneMoment {
 public:
  explicit ScopedOneMoment(std::function<void()> on_each = nullptr)
      : hook_([on_each = std::move(on_each)](FileIdentity& identity) {
          identity.modified_seconds = identity.changed_seconds = 1000;
          identity.modified_nanoseconds = identity.changed_nanoseconds = 0;
          if (on_each) on_each();
        }) {}

 private:
  const ScopedIdentityHookForTesting hook_;
};

// A chain of `depth` folders named "x", each in the one before, below the
// folder at `top`, made through descriptors so that it may reach deeper
// than a path can name; removed the same way when the object goes.
class FolderChain {
 public:
  FolderChain(const std::string& top, int depth) : top_(top), depth_(depth) {
    int fd = open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < depth && fd >= 0; ++i) {
      const bool made = mkdirat(fd, "x", 0755) == 0;
      const int next =
          made ? openat(fd, "x", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
      close(fd);
      fd = next;
    }
    made_ = fd >= 0;
    if (fd >= 0) close(fd);
  }
  FolderChain(const FolderChain&) = delete;
  FolderChain& operator=(const FolderChain&) = delete;
  ~FolderChain() {
    // From the top down, each folder's sub-folder moved up in its place
    // first, so that no path grows long.
    const std::string top = top_ + "/x";
    const std::string below = top + "/x";
    const std::string moved = top_ + "/moved";
    for (int i = 0; i < depth_; ++i) {
      const bool has_below = i + 1 < depth_;
      if ((has_below && rename(below.c_str(), moved.c_str()) != 0) ||
          rmdir(top.c_str()) != 0 ||
          (has_below && rename(moved.c_str(), top.c_str()) != 0)) {
        return;
      }
    }
  }

  bool made() const { return made_; }

 private:
  const std::string top_;
  const int depth_;
  bool made_ = false;
};

// The game folder at `path`, held open.
ConfinedFolder OpenGame(const std::string& path) {
  return ConfinedFolder(path, open(path.c_str(), O_PATH | O_DIRECTORY));
}

// The depth of a chain below `game` that reaches deeper than paths do.
int DepthBeyondPaths(const std::string& game) {
  return (PATH_MAX - static_cast<int>(game.size())) / 2 + 2;
}

// A chain of alike folders as deep as paths reach, and deeper: no scan
// could list it whole, whether it is a folder met again or not, and every
// way down it repeats, whether a step is one folder or two.
TEST(FolderRepeatsTest, AChainAlikeToWherePathsEndShowsItsTopAgain) {
  ScratchDir dir;
  const std::string game = dir.MakeDir("game");
  const FolderChain chain(game, DepthBeyondPaths(game));
  ASSERT_TRUE(chain.made());
  const ScopedOneMoment one_moment;
  const ConfinedFolder folder = OpenGame(game);

  EXPECT_TRUE(ShowsAgainWithoutEnd(folder, game, game + "/x"));
  EXPECT_TRUE(ShowsAgainWithoutEnd(folder, game, game + "/x/x"));
  EXPECT_TRUE(ShowsAgainWithoutEnd(folder, game + "/x", game + "/x/x/x"));
}

// A chain that ends before paths do is no folder met again, however alike
// its folders: a real game's chain of folders unpacked with one time.
TEST(FolderRepeatsTest, AChainThatEndsShowsNothingAgain) {
  ScratchDir dir;
  const std::string game = dir.MakeDir("game");
  const FolderChain chain(game, 6);
  ASSERT_TRUE(chain.made());
  const ScopedOneMoment one_moment;
  const ConfinedFolder folder = OpenGame(game);

  EXPECT_FALSE(ShowsAgainWithoutEnd(folder, game, game + "/x"));
  EXPECT_FALSE(ShowsAgainWithoutEnd(folder, game + "/x", game + "/x/x/x"));
  // Two steps of one folder each from the second folder, the fifth lists
  // otherwise than the third (its sub-folder, the last, holds none); from
  // the fourth, the sixth, which is empty, otherwise than the fourth.
  size_t end_below = 0;
  EXPECT_FALSE(ShowsAgainWithoutEnd(folder, game, game + "/x/x", &end_below));
  EXPECT_EQ(end_below, 3u);
  EXPECT_FALSE(ShowsAgainWithoutEnd(folder, game + "/x/x", game + "/x/x/x/x",
                                    &end_below));
  EXPECT_EQ(end_below, 2u);
}

// A chain that ends, whose walk runs out of descriptors more than one step
// down, is no folder met again: the want of descriptors is the scan's to
// tell.
TEST(FolderRepeatsTest, AWalkOutOfDescriptorsProvesNothing) {
  ScratchDir dir;
  const std::string game = dir.MakeDir("game");
  const FolderChain chain(game, 6);
  ASSERT_TRUE(chain.made());
  int listed = 0;
  absl::optional<file_testing::ScopedNoFreeDescriptors> none_free;
  // As the third folder is listed, so that the walk cannot enter the next.
  const ScopedOneMoment one_moment([&] {
    if (++listed == 3) none_free.emplace();
  });
  const ConfinedFolder folder = OpenGame(game);

  size_t end_below = 1;
  const bool shows_again =
      ShowsAgainWithoutEnd(folder, game, game + "/x", &end_below);
  none_free.reset();

  EXPECT_EQ(listed, 3);
  EXPECT_FALSE(shows_again);
  EXPECT_EQ(end_below, 0u);
}

// Alike names are not enough: a folder whose entries differ from the one a
// step before it, in a name, a type, or a folder's state, ends the
// repetition.
TEST(FolderRepeatsTest, EachFolderMustListAsTheOneAStepBefore) {
  struct Case {
    const char* name;
    // Makes the folder at the second step differ from the first.
    void (*change)(const std::string& second);
  };
  const Case cases[] = {
      {"another name",
       [](const std::string& second) {
         ASSERT_EQ(mkdir((second + "/y").c_str(), 0755), 0);
       }},
      {"a file for a folder",
       [](const std::string& second) {
         ASSERT_EQ(
             close(open((second + "/y").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
       }},
      {"a folder's permissions",
       [](const std::string& second) {
         ASSERT_EQ(chmod((second + "/x").c_str(), 0700), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const std::string game = dir.MakeDir("game");
    const FolderChain chain(game, DepthBeyondPaths(game));
    ASSERT_TRUE(chain.made());
    c.change(game + "/x/x");
    const ScopedOneMoment one_moment;
    const ConfinedFolder folder = OpenGame(game);

    EXPECT_FALSE(ShowsAgainWithoutEnd(folder, game, game + "/x"));
  }
}

// What a listing prints does not depend on the order of its entries, and
// differs where a name, a type or a folder's state does.
TEST(FolderRepeatsTest, APrintIsOfTheEntriesWhateverTheirOrder) {
  FileIdentity folder;
  folder.mode = S_IFDIR | 0755;
  folder.links = 2;
  FileIdentity other_folder = folder;
  other_folder.modified_nanoseconds = 1;
  const auto print = [](const std::vector<std::string>& names,
                        unsigned char last_type, const FileIdentity& last) {
    ListingPrint print;
    for (const std::string& name : names) print.Add(name, DT_REG, nullptr);
    print.Add("last", last_type, last_type == DT_DIR ? &last : nullptr);
    return print.value();
  };
  const uint64_t first = print({"a", "b"}, DT_DIR, folder);
  EXPECT_EQ(print({"b", "a"}, DT_DIR, folder), first);
  EXPECT_NE(print({"a", "c"}, DT_DIR, folder), first);
  EXPECT_NE(print({"a", "b"}, DT_REG, folder), first);
  EXPECT_NE(print({"a", "b"}, DT_DIR, other_folder), first);
  // A count of sub-folders that only tells what is held in memory is left
  // out.
  FileIdentity overlay = folder;
  overlay.kept = Kept::kStateButFolderLinks;
  FileIdentity overlay_more_links = overlay;
  overlay_more_links.links = 7;
  EXPECT_EQ(print({"a"}, DT_DIR, overlay),
            print({"a"}, DT_DIR, overlay_more_links));
}

}  // namespace
}  // namespace torv_kestrane_packaging
