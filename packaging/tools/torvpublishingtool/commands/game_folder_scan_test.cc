#include "packaging/tools/torvpublishingtool/commands/game_folder_scan.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/torvpublishingtool/commands/command_test_util.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"
#include "portable/core/fuse_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;

constexpr char kFolderChanged[] =
    "the folder changed while the game folder was scanned";
constexpr char kFileChanged[] =
    "the file changed while the game folder was scanned";

RecordedEvent ChangedEvent(const std::string &path, const char *message) {
  return {EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
          {{"FILE_PATH", path}, {"ERROR_MESSAGE", message}}};
}

// The event of a run that ran out of descriptors, which blames its output
// rather than any game file.
RecordedEvent OutOfDescriptorsEvent(const std::string &output_path) {
  return {
      EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
      {{"FILE_PATH", output_path}, {"ERROR_MESSAGE", "Too many open files"}}};
}

// Sets the times of `path` long back, so that any change made to it now
// shows in them, however coarse the file system's clock.
void MakeOld(const std::string &path) {
  const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, AT_SYMLINK_NOFOLLOW),
            0);
}

void Exchange(const std::string &a, const std::string &b) {
  ASSERT_EQ(
      renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0);
}

uint64_t InodeOf(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Holds the calling thread, and so the scan's work, to one core while it
// lives: the scan then lists folders and identifies files one after
// another, in order, and hooks can stage a race step by step.
class ScopedOneCore {
 public:
  ScopedOneCore() {
    EXPECT_EQ(sched_getaffinity(0, sizeof(saved_), &saved_), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    EXPECT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  }
  ~ScopedOneCore() { sched_setaffinity(0, sizeof(saved_), &saved_); }

 private:
  cpu_set_t saved_;
};

// Runs `command` with the shell, its own output dropped: whether it
// succeeded.
bool Shell(const std::string &command) {
  return system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
}

// The root-relative paths of the files a scan kept, each followed by " ?"
// where it could not be identified.
std::vector<std::string> IdentifiedFiles(const GameFolderScan &scan) {
  std::vector<std::string> files;
  for (size_t i = 0; i < scan.found.size(); ++i) {
    if (!scan.identities[i].has_value()) continue;
    files.push_back(absl::StrCat(scan.found[i].relative(),
                                 scan.identities[i]->ok() ? "" : " ?"));
  }
  return files;
}

// The scan of a folder nobody changes finds every file.
TEST(ScanGameFolderTest, IdentifiesEveryFileOfAFolderLeftAlone) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string file = WriteNestedFile(dir, "game/a/f.txt", "a");
  WriteNestedFile(dir, "game/b/c/g.txt", "g");
  WriteNestedFile(dir, "game/b/c/d/e.txt", "e");
  // A real hard link is one file under two names, as the game holds it.
  ASSERT_EQ(link(file.c_str(), dir.Path("game/b/h.txt").c_str()), 0);

  const absl::StatusOr<GameFolderScan> scan =
      ScanGameFolder(root, GameFolderScanOptions());

  ASSERT_TRUE(scan.ok()) << scan.status();
  EXPECT_THAT(
      IdentifiedFiles(*scan),
      UnorderedElementsAre("a/f.txt", "b/c/g.txt", "b/c/d/e.txt", "b/h.txt"));
  EXPECT_EQ(scan->folder->path(), root);
}

// The events of a scan of `root` during which the folders `a` and `b` are
// exchanged between the lookups of their parents' listings, so that both
// lookups see one folder: a state the game folder never was in. Each name is
// then made to hold that folder whenever the scan opens it, and times are
// read as whole seconds, so that only meeting it twice can tell, by its
// number kept for life or, where `remembered`, while the kernel remembers
// it. `second` receives the path looked up second.
std::vector<RecordedEvent> ScanMeetingAFolderTwice(const std::string &root,
                                                   const std::string &a,
                                                   const std::string &b,
                                                   bool remembered,
                                                   std::string *second) {
  const ScopedOneCore one_core;
  absl::optional<ScopedWholeSecondTimes> one_second;
  absl::optional<ScopedNumbersKeptWhileRemembered> numbers_remembered;
  if (remembered) {
    numbers_remembered.emplace();
  } else {
    one_second.emplace();
  }
  // The folder that the first lookup saw.
  uint64_t seen = 0;
  const auto hold_seen = [&](const std::string &name) {
    if (seen != 0 && (name == a || name == b) && InodeOf(name) != seen) {
      Exchange(a, b);
    }
  };
  GameScanHooksForTesting hooks;
  hooks.before_looking_up = [&](const std::string &entry) {
    if (entry != a && entry != b) return;
    if (seen == 0) {
      seen = InodeOf(entry);
    } else {
      *second = entry;
      Exchange(a, b);
    }
  };
  hooks.before_listing = hold_seen;
  hooks.before_identifying = hold_seen;
  const ScopedGameScanHooksForTesting scoped(hooks);
  return EventsOf(ScanGameFolder(root, GameFolderScanOptions()).status());
}

// Two folders exchanged between the lookups of their parents' listings,
// siblings or not, fail the scan naming the second path of the one folder
// met twice, whether their file system keeps numbers for life or while the
// kernel remembers a file.
TEST(ScanGameFolderTest, AFolderMetUnderTwoPathsFails) {
  for (const bool remembered : {false, true}) {
    for (const bool siblings : {true, false}) {
      const file_testing::ScratchDir dir;
      const std::string root = MakeNestedDir(dir, "game");
      const std::string a = MakeNestedDir(dir, "game/a");
      const std::string b =
          MakeNestedDir(dir, siblings ? "game/b" : "game/other/b");
      WriteNestedFile(dir, "game/a/f.txt", "a");
      WriteNestedFile(dir, siblings ? "game/b/f.txt" : "game/other/b/f.txt",
                      "b");
      std::string second;

      const std::vector<RecordedEvent> events =
          ScanMeetingAFolderTwice(root, a, b, remembered, &second);

      ASSERT_FALSE(second.empty());
      EXPECT_THAT(events, ElementsAre(ChangedEvent(second, kFolderChanged)))
          << (siblings ? "siblings" : "cousins")
          << (remembered ? ", remembered" : "");
    }
  }
}

// The events of a scan of `root`, on one core, during which `change` is
// made just before the second file is identified; `identified` receives the
// files in the order they were identified.
std::vector<RecordedEvent> ScanChangingBeforeTheSecondFile(
    const std::string &root, const std::function<void()> &change,
    std::vector<std::string> *identified) {
  const ScopedOneCore one_core;
  GameScanHooksForTesting hooks;
  hooks.before_identifying_file = [&](const std::string &file) {
    identified->push_back(file);
    if (identified->size() == 2) change();
  };
  const ScopedGameScanHooksForTesting scoped(hooks);
  return EventsOf(ScanGameFolder(root, GameFolderScanOptions()).status());
}

// Two files of one folder exchanged between their identifications are one
// file met under two names, though it has one link: whatever the folder's
// times show, the scan fails naming the second name, whether the file
// system keeps numbers for life or while the kernel remembers a file.
TEST(ScanGameFolderTest, AFileMetUnderMoreNamesThanItsLinksFails) {
  for (const bool remembered : {false, true}) {
    const file_testing::ScratchDir dir;
    const std::string root = MakeNestedDir(dir, "game");
    const std::string p = WriteNestedFile(dir, "game/d/p.txt", "p");
    const std::string q = WriteNestedFile(dir, "game/d/q.txt", "q");
    absl::optional<ScopedNumbersKeptWhileRemembered> numbers_remembered;
    if (remembered) numbers_remembered.emplace();
    std::vector<std::string> identified;

    const std::vector<RecordedEvent> events = ScanChangingBeforeTheSecondFile(
        root, [&] { Exchange(p, q); }, &identified);

    ASSERT_EQ(identified.size(), 2u);
    EXPECT_THAT(events, ElementsAre(ChangedEvent(identified[1], kFileChanged)))
        << (remembered ? "remembered" : "for life");
  }
}

// Where numbers are kept while the kernel remembers a file and times are
// whole seconds, two folders alike exchanged once the last file was
// identified change no time: the number found under the other's name
// tells, and the scan fails naming one of them.
TEST(ScanGameFolderTest, FoldersExchangedWhereNumbersMoveWithNamesFail) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string a = MakeNestedDir(dir, "game/a");
  const std::string b = MakeNestedDir(dir, "game/b");
  WriteNestedFile(dir, "game/a/f.txt", "a");
  WriteNestedFile(dir, "game/b/f.txt", "b");
  const ScopedNumbersKeptWhileRemembered numbers_remembered;
  const ScopedGameScanHooksForTesting hooks(
      GameScanHooksForTesting{.before_checking = [&] { Exchange(a, b); }});

  const std::vector<RecordedEvent> events =
      EventsOf(ScanGameFolder(root, GameFolderScanOptions()).status());

  EXPECT_THAT(events,
              testing::AnyOf(ElementsAre(ChangedEvent(a, kFolderChanged)),
                             ElementsAre(ChangedEvent(b, kFolderChanged))));
}

// A file under two names, rewritten in place at its size between their
// identifications, was met in two states: the first name no longer names it
// as it was met there.
TEST(ScanGameFolderTest, AFileOfTwoNamesRewrittenBetweenThemFails) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string p = WriteNestedFile(dir, "game/d/p.txt", "p");
  MakeNestedDir(dir, "game/e");
  ASSERT_EQ(link(p.c_str(), dir.Path("game/e/p.txt").c_str()), 0);
  MakeOld(p);
  std::vector<std::string> identified;

  const std::vector<RecordedEvent> events = ScanChangingBeforeTheSecondFile(
      root, [&] { OverwriteInPlace(p, 0, "P"); }, &identified);

  ASSERT_EQ(identified.size(), 2u);
  EXPECT_THAT(events, ElementsAre(ChangedEvent(identified[0], kFileChanged)));
}

// A folder swapped for another while its files are about to be identified,
// and back before the next folder's, fails the scan naming it: its files
// are identified only in the folder that was listed.
TEST(ScanGameFolderTest, AFolderSwappedWhileItsFilesAreIdentifiedFails) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string a = MakeNestedDir(dir, "game/a");
  const std::string b = MakeNestedDir(dir, "game/b");
  WriteNestedFile(dir, "game/a/f.txt", "a");
  WriteNestedFile(dir, "game/b/g.txt", "b");
  const ScopedOneCore one_core;
  std::string first;
  GameScanHooksForTesting hooks;
  hooks.before_identifying = [&](const std::string &folder) {
    if (first.empty()) first = folder;
    Exchange(a, b);
  };
  const ScopedGameScanHooksForTesting scoped(hooks);

  const absl::StatusOr<GameFolderScan> scan =
      ScanGameFolder(root, GameFolderScanOptions());

  ASSERT_FALSE(first.empty());
  EXPECT_THAT(EventsOf(scan.status()),
              ElementsAre(ChangedEvent(first, kFolderChanged)));
}

// A folder that moves from a folder not yet listed into one listed already
// is in neither listing: the folder it moved into is no longer what was
// listed, even once it moved back where times tell it. Where they cannot
// (one second of a whole-second clock), the link counts do: of the folder
// it moved into, or once it moved back, of the one it left.
TEST(ScanGameFolderTest, AFolderMovedIntoAListedFolderFails) {
  for (const bool whole_seconds : {false, true}) {
    for (const bool back : {false, true}) {
      const file_testing::ScratchDir dir;
      const std::string root = MakeNestedDir(dir, "game");
      const std::string b = MakeNestedDir(dir, "game/b");
      const std::string a = MakeNestedDir(dir, "game/deep/a");
      WriteNestedFile(dir, "game/deep/a/C/f.txt", "f");
      for (const std::string &folder : {root, b, a, dir.Path("game/deep")}) {
        MakeOld(folder);
      }
      absl::optional<ScopedWholeSecondTimes> one_second;
      if (whole_seconds) one_second.emplace();
      GameScanHooksForTesting hooks;
      // The folders of each depth are listed before those of the next: b
      // before deep/a.
      hooks.before_listing = [&](const std::string &folder) {
        if (folder != a) return;
        ASSERT_EQ(rename((a + "/C").c_str(), (b + "/C").c_str()), 0);
      };
      hooks.before_checking = [&] {
        if (!back) return;
        ASSERT_EQ(rename((b + "/C").c_str(), (a + "/C").c_str()), 0);
      };
      const ScopedGameScanHooksForTesting scoped(hooks);

      const absl::StatusOr<GameFolderScan> scan =
          ScanGameFolder(root, GameFolderScanOptions());

      // Within one second only the link counts tell: moved back, b holds
      // what it held, and deep/a, listed without C, holds it again.
      const std::string &changed = whole_seconds && back ? a : b;
      EXPECT_THAT(EventsOf(scan.status()),
                  ElementsAre(ChangedEvent(changed, kFolderChanged)))
          << (back ? "and back" : "there")
          << (whole_seconds ? ", whole seconds" : "");
    }
  }
}

// The events of a scan of `root` during which, once the last file was
// identified, a file is added to `folder` and the folder's times are put
// back as they were.
std::vector<RecordedEvent> ScanAddingAFileUnseen(const std::string &root,
                                                 const std::string &folder) {
  GameScanHooksForTesting hooks;
  hooks.before_checking = [&] {
    struct stat before;
    ASSERT_EQ(stat(folder.c_str(), &before), 0);
    ASSERT_TRUE(file_util::SetContents(folder + "/new.txt", "new").ok());
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
  };
  const ScopedGameScanHooksForTesting scoped(hooks);
  return EventsOf(ScanGameFolder(root, GameFolderScanOptions()).status());
}

// A file added to a folder whose modification time is then put back fails
// the scan, naming the folder: its change time tells.
TEST(ScanGameFolderTest, AFileAddedWithItsFoldersTimePutBackFails) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  WriteNestedFile(dir, "game/sub/f.txt", "f");

  EXPECT_THAT(ScanAddingAFileUnseen(root, root),
              ElementsAre(ChangedEvent(root, kFolderChanged)));
}

// What takes a listed folder's place, or an entry gone before it is looked
// at, fails the scan as changed, naming the folder that is not what it was;
// a FIFO in a folder's place is not opened, and nothing that a link in its
// place leads to is listed.
TEST(ScanGameFolderTest, WhatTakesAListedFoldersPlaceFails) {
  struct Case {
    const char *name;
    // Whether the change comes before the folder "sub" is listed, or before
    // its parent's listing looks it up.
    bool before_lookup;
    // Replaces "sub"; `outside` is a folder beside the game folder.
    std::function<void(const std::string &sub, const std::string &outside)>
        replace;
    // Whether the event names the root rather than "sub".
    bool names_root;
  };
  const Case cases[] = {
      {"removed", false,
       [](const std::string &sub, const std::string &) {
         ASSERT_EQ(rmdir(sub.c_str()), 0);
       },
       false},
      {"a file in its place", false,
       [](const std::string &sub, const std::string &) {
         ASSERT_EQ(rmdir(sub.c_str()), 0);
         ASSERT_TRUE(file_util::SetContents(sub, "file").ok());
       },
       false},
      {"a FIFO in its place", false,
       [](const std::string &sub, const std::string &) {
         ASSERT_EQ(rmdir(sub.c_str()), 0);
         ASSERT_EQ(mkfifo(sub.c_str(), 0644), 0);
       },
       false},
      {"another folder moved into its place", false,
       [](const std::string &sub, const std::string &outside) {
         ASSERT_EQ(rmdir(sub.c_str()), 0);
         ASSERT_EQ(rename(outside.c_str(), sub.c_str()), 0);
       },
       false},
      {"gone before its lookup", true,
       [](const std::string &sub, const std::string &) {
         ASSERT_EQ(rmdir(sub.c_str()), 0);
       },
       true},
      // Met as a link, never followed: the root changed meanwhile.
      {"a link to outside in its place before its lookup", true,
       [](const std::string &sub, const std::string &outside) {
         ASSERT_EQ(rmdir(sub.c_str()), 0);
         ASSERT_EQ(symlink(outside.c_str(), sub.c_str()), 0);
       },
       true},
  };
  for (const Case &c : cases) {
    const file_testing::ScratchDir dir;
    const std::string root = MakeNestedDir(dir, "game");
    const std::string sub = MakeNestedDir(dir, "game/sub");
    WriteNestedFile(dir, "game/f.txt", "f");
    const std::string outside = MakeNestedDir(dir, "outside");
    WriteNestedFile(dir, "outside/secret.txt", "secret");
    std::vector<std::string> met;
    GameScanHooksForTesting hooks;
    (c.before_lookup ? hooks.before_looking_up
                     : hooks.before_listing) = [&](const std::string &path) {
      if (path == sub) c.replace(sub, outside);
    };
    hooks.before_identifying_file = [&](const std::string &file) {
      met.push_back(file);
    };
    const ScopedGameScanHooksForTesting scoped(hooks);
    absl::Status status;

    EXPECT_TRUE(file_testing::ReturnsWithoutBlocking(sub, [&] {
      status = ScanGameFolder(root, GameFolderScanOptions()).status();
    })) << c.name;

    EXPECT_THAT(
        EventsOf(status),
        ElementsAre(ChangedEvent(c.names_root ? root : sub, kFolderChanged)))
        << c.name;
    EXPECT_THAT(met, testing::Each(testing::Not(testing::HasSubstr("secret"))))
        << c.name;
  }
}

// A listed folder that a bind mount covers with itself once the last file
// was identified hides what was mounted below it: the folder now at its
// path is reached through another mount, and the scan fails naming it.
TEST(ScanGameFolderTest, AFolderBoundOverItselfFails) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string folder = MakeNestedDir(dir, "game/f");
  const std::string mounted = MakeNestedDir(dir, "game/f/m");
  WriteNestedFile(dir, "game/f/g.txt", "g");
  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        return Shell("mount -t tmpfs m " + mounted) &&
               file_util::SetContents(mounted + "/x.txt", "x").ok();
      },
      [&] {
        GameScanHooksForTesting hooks;
        hooks.before_checking = [&] {
          ASSERT_TRUE(Shell("mount --bind " + folder + " " + folder));
        };
        const ScopedGameScanHooksForTesting scoped(hooks);
        return testing::Value(
            EventsOf(ScanGameFolder(root, GameFolderScanOptions()).status()),
            ElementsAre(ChangedEvent(folder, kFolderChanged)));
      });
  if (!passed.has_value()) GTEST_SKIP() << "cannot mount here";
  EXPECT_TRUE(*passed);
}

// Runs `scan` in a child process in which a fresh file system whose
// listings give no entry types (ext4 without its "filetype" feature) is
// mounted at `mount_point`. Skips where no such file system can be made or
// mounted here.
void RunOnFileSystemWithoutTypes(const std::string &image,
                                 const std::string &mount_point,
                                 const std::function<bool()> &scan) {
  const std::string make = absl::StrCat("truncate -s 8M ", image,
                                        " && mkfs.ext4 -q -F -O ^filetype ",
                                        image, " >/dev/null 2>&1");
  if (system(make.c_str()) != 0) {
    GTEST_SKIP() << "cannot make an ext4 image here";
  }
  const std::string mount_it = absl::StrCat("mount -o loop ", image, " ",
                                            mount_point, " >/dev/null 2>&1");
  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] { return system(mount_it.c_str()) == 0; }, scan);
  if (!passed.has_value()) {
    GTEST_SKIP() << "cannot mount a loop file system here";
  }
  EXPECT_TRUE(*passed);
}

// On a file system whose listings give no types, each entry is looked at to
// tell what it is: one gone by then is a change of its folder, never an
// entry silently skipped.
TEST(ScanGameFolderTest, AnUntypedEntryGoneBeforeItsLookupFails) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  RunOnFileSystemWithoutTypes(dir.Path("image"), root, [&] {
    const std::string file = root + "/f.txt";
    if (!file_util::SetContents(file, "f").ok()) return false;
    const absl::StatusOr<GameFolderScan> untouched =
        ScanGameFolder(root, GameFolderScanOptions());
    if (!untouched.ok() ||
        IdentifiedFiles(*untouched) != std::vector<std::string>{"f.txt"}) {
      return false;
    }
    GameScanHooksForTesting hooks;
    hooks.before_looking_up = [&](const std::string &entry) {
      if (entry == file) unlink(file.c_str());
    };
    const ScopedGameScanHooksForTesting scoped(hooks);
    return EventsOf(ScanGameFolder(root, GameFolderScanOptions()).status()) ==
           std::vector<RecordedEvent>{ChangedEvent(root, kFolderChanged)};
  });
}

// Running out of descriptors while a folder is opened for its files to be
// identified blames no file, and never falls back on naming the files by
// their paths. A folder is looked up by its name, which takes none.
TEST(ScanGameFolderTest, RunningOutWhileOpeningAFolderBlamesNoFile) {
  for (const bool while_identifying : {true, false}) {
    const file_testing::ScratchDir dir;
    const std::string root = MakeNestedDir(dir, "game");
    WriteNestedFile(dir, "game/a/f.txt", "a");
    WriteNestedFile(dir, "game/b/g.txt", "b");
    const ScopedOneCore one_core;
    // None left while the first folder is opened or looked up; all back for
    // the second, and for everything after.
    std::optional<file_testing::ScopedNoFreeDescriptors> none_left;
    int moments = 0;
    const auto first_without_descriptors = [&](const std::string &) {
      if (++moments == 1) {
        none_left.emplace();
      } else {
        none_left.reset();
      }
    };
    GameScanHooksForTesting hooks;
    (while_identifying ? hooks.before_identifying : hooks.before_looking_up) =
        first_without_descriptors;
    const ScopedGameScanHooksForTesting scoped(hooks);
    GameFolderScanOptions options;
    options.output_path = dir.Path("out.wab");

    const absl::StatusOr<GameFolderScan> scan = ScanGameFolder(root, options);
    none_left.reset();

    EXPECT_EQ(moments, 2);
    if (while_identifying) {
      EXPECT_THAT(EventsOf(scan.status()),
                  ElementsAre(OutOfDescriptorsEvent(options.output_path)));
      continue;
    }
    ASSERT_TRUE(scan.ok()) << scan.status();
    EXPECT_THAT(IdentifiedFiles(*scan),
                UnorderedElementsAre("a/f.txt", "b/g.txt"));
  }
}

// A root that is a file by the time it is scanned is reported as a root
// that was a file from the start.
TEST(ScanGameFolderTest, ARootThatIsAFileIsNoFolder) {
  const file_testing::ScratchDir dir;
  const std::string root = dir.WriteFile("game", "not a folder");

  EXPECT_THAT(
      EventsOf(ScanGameFolder(root, GameFolderScanOptions()).status()),
      ElementsAre(RecordedEvent{EventCode::ROOT_FOLDER_PATH_NOT_A_DIRECTORY,
                                {{"ROOT_FOLDER_PATH", root}}}));
}

// Makes the folder `name` in the folder open as `parent`, and opens it.
int MakeAndOpenFolder(int parent, const std::string &name) {
  EXPECT_EQ(mkdirat(parent, name.c_str(), 0755), 0) << name.size();
  return openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A folder whose path the system cannot take whole, PATH_MAX bytes or more,
// cannot be scanned: one event for it, not one for each of its files.
TEST(ScanGameFolderTest, AFolderPathTooLongIsOneScanError) {
  for (const size_t length : {size_t{PATH_MAX}, size_t{PATH_MAX} + 1}) {
    const file_testing::ScratchDir dir;
    const std::string root = MakeNestedDir(dir, "game");
    // Folders of 200-byte names, then one whose name ends the path at
    // `length` bytes, holding two files.
    std::vector<std::pair<int, std::string>> made;  // (parent, name)
    int parent = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    size_t path_length = root.size();
    while (path_length < length) {
      const size_t rest = length - path_length - 1;
      const std::string name(rest > 400 ? 200 : rest, 'd');
      const int folder = MakeAndOpenFolder(parent, name);
      ASSERT_GE(folder, 0);
      made.emplace_back(parent, name);
      parent = folder;
      path_length += 1 + name.size();
    }
    ASSERT_EQ(path_length, length);
    for (const char *file : {"f.txt", "g.txt"}) {
      const int fd = openat(parent, file, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      close(fd);
    }

    EXPECT_THAT(
        EventsOf(ScanGameFolder(root, GameFolderScanOptions()).status()),
        ElementsAre(RecordedEvent{EventCode::ROOT_FOLDER_PATH_NOT_SCANNABLE,
                                  {{"ROOT_FOLDER_PATH", root}}}))
        << length;

    // The scratch folder's own clean-up cannot reach that deep.
    EXPECT_EQ(unlinkat(parent, "f.txt", 0), 0);
    EXPECT_EQ(unlinkat(parent, "g.txt", 0), 0);
    close(parent);
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      EXPECT_EQ(unlinkat(it->first, it->second.c_str(), AT_REMOVEDIR), 0);
      close(it->first);
    }
  }
}

// The bundle's output is left out wherever it is in the game folder, and
// whatever its permissions; a game file of its name elsewhere is the
// game's.
TEST(ScanGameFolderTest, LeavesOutTheOutputOnly) {
  for (const bool numbers_known : {true, false}) {
    const file_testing::ScratchDir dir;
    const std::string root = MakeNestedDir(dir, "game");
    const std::string output = WriteNestedFile(dir, "game/out.wab", "old");
    WriteNestedFile(dir, "game/sub/out.wab", "a game file");
    WriteNestedFile(dir, "game/f.txt", "f");
    // This user cannot read it: it is replaced, never read. Another name of
    // it is the output too, where inode numbers tell; where they do not,
    // only its path does, and that other name is a game file this user
    // cannot read.
    ASSERT_EQ(chmod(output.c_str(), 0), 0);
    ASSERT_EQ(link(output.c_str(), dir.Path("game/hard.wab").c_str()), 0);
    GameFolderScanOptions options;
    options.output_path = output;
    absl::optional<ScopedIdentityHookForTesting> no_numbers;
    if (!numbers_known) {
      no_numbers.emplace([](FileIdentity &identity) { identity.inode = 0; });
    }

    EXPECT_TRUE(file_testing::RunUnprivileged([&] {
      const absl::StatusOr<GameFolderScan> scan = ScanGameFolder(root, options);
      std::vector<std::string> expected = {"sub/out.wab", "f.txt"};
      if (!numbers_known) expected.push_back("hard.wab ?");
      return scan.ok() &&
             testing::Value(IdentifiedFiles(*scan),
                            testing::UnorderedElementsAreArray(expected));
    })) << (numbers_known ? "numbers known" : "no numbers known");
  }
}

// What appears at the output's path while the folder is scanned is another
// run's bundle, never a game file: whether the output was there before or
// not.
TEST(ScanGameFolderTest, WhatAppearsAtTheOutputsPathIsLeftOut) {
  for (const bool existed : {false, true}) {
    const file_testing::ScratchDir dir;
    const std::string root = MakeNestedDir(dir, "game");
    WriteNestedFile(dir, "game/f.txt", "f");
    const std::string output = dir.Path("game/out.wab");
    if (existed) {
      ASSERT_TRUE(file_util::SetContents(output, "old").ok());
    }
    GameFolderScanOptions options;
    options.output_path = output;
    GameScanHooksForTesting hooks;
    hooks.before_listing = [&](const std::string &folder) {
      if (folder != root) return;
      const std::string other = root + "/other.tmp";
      ASSERT_TRUE(file_util::SetContents(other, "new").ok());
      ASSERT_EQ(rename(other.c_str(), output.c_str()), 0);
    };
    const ScopedGameScanHooksForTesting scoped(hooks);

    const absl::StatusOr<GameFolderScan> scan = ScanGameFolder(root, options);

    ASSERT_TRUE(scan.ok()) << scan.status();
    EXPECT_THAT(IdentifiedFiles(*scan), ElementsAre("f.txt"))
        << (existed ? "replaced" : "new");
  }
}

// The output's file system unmounted while the game folder is scanned, and
// another mounted in it whose first file takes the output's number: the
// output, held open, keeps its file system's device, so that file is no
// output, and is kept.
TEST(ScanGameFolderTest, AFileNumberedAsAnUnmountedOutputIsKept) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string sub = MakeNestedDir(dir, "game/sub");
  const std::string out = dir.MakeDir("out");
  GameFolderScanOptions options;
  options.output_path = out + "/bundle.wab";
  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        return Shell("mount -t tmpfs o " + out) &&
               file_util::SetContents(options.output_path, "old").ok();
      },
      [&] {
        const ScopedGameScanHooksForTesting hooks(GameScanHooksForTesting{
            .before_listing = [&](const std::string &folder) {
              if (folder != root) return;
              EXPECT_TRUE(Shell("umount -l " + out));
              EXPECT_TRUE(Shell("mount -t tmpfs g " + sub));
              EXPECT_TRUE(file_util::SetContents(sub + "/level.dat", "1").ok());
            }});
        const absl::StatusOr<GameFolderScan> scan =
            ScanGameFolder(root, options);
        return scan.ok() && testing::Value(IdentifiedFiles(*scan),
                                           ElementsAre("sub/level.dat"));
      });
  if (!passed.has_value()) GTEST_SKIP() << "cannot mount here";
  EXPECT_TRUE(*passed);
}

// One folder that a bind mount shows at a second path, and one file bound
// onto another name, are the game folder's real state, not a change: each
// is listed, and kept, at each path. The game folder bound below itself
// shows, through that mount, the folder it covers there: the walk ends.
TEST(ScanGameFolderTest, WhatABindMountShowsTwiceIsListedAtEachPath) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  WriteNestedFile(dir, "game/assets/a.txt", "a");
  WriteNestedFile(dir, "game/b.txt", "b");
  WriteNestedFile(dir, "game/c.txt", "c");
  MakeNestedDir(dir, "game/more");
  MakeNestedDir(dir, "game/self");
  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        return Shell("mount --bind " + root + "/assets " + root + "/more") &&
               Shell("mount --bind " + root + "/b.txt " + root + "/c.txt") &&
               Shell("mount --bind " + root + " " + root + "/self");
      },
      [&] {
        const absl::StatusOr<GameFolderScan> scan =
            ScanGameFolder(root, GameFolderScanOptions());
        return scan.ok() &&
               testing::Value(
                   IdentifiedFiles(*scan),
                   UnorderedElementsAre("assets/a.txt", "more/a.txt", "b.txt",
                                        "c.txt", "self/assets/a.txt",
                                        "self/b.txt", "self/c.txt"));
      });
  if (!passed.has_value()) GTEST_SKIP() << "cannot bind-mount here";
  EXPECT_TRUE(*passed);
}

// A name of a file met under several that no longer names it once the last
// file was identified fails the scan, naming a file, whatever the folders'
// times show: two files exchanged between the identifications of their
// names, so that one was met under both, or a name renamed away after it was
// met. With a third name outside the game folder, the link counts cannot
// tell either.
TEST(ScanGameFolderTest, ANameThatNoLongerNamesItsFileFails) {
  for (const bool outside : {false, true}) {
    for (const bool exchanged : {false, true}) {
      const file_testing::ScratchDir dir;
      const std::string root = MakeNestedDir(dir, "game");
      const std::string p = WriteNestedFile(dir, "game/d/p.txt", "p");
      const std::string q = WriteNestedFile(dir, "game/d/q.txt", "q");
      MakeNestedDir(dir, "game/e");
      const std::string outside_folder = dir.MakeDir("outside");
      std::vector<std::string> names = {p, q};
      for (const std::string &file : {p, q}) {
        const std::string name(file_util::Basename(file));
        names.push_back(root + "/e/" + name);
        ASSERT_EQ(link(file.c_str(), names.back().c_str()), 0);
        if (outside) {
          ASSERT_EQ(link(file.c_str(), (outside_folder + "/" + name).c_str()),
                    0);
        }
      }
      GameScanHooksForTesting hooks;
      int identified_in_d = 0;
      hooks.before_identifying_file = [&](const std::string &file) {
        if ((file == p || file == q) && ++identified_in_d == 2 && exchanged) {
          Exchange(p, q);
        }
      };
      hooks.before_checking = [&] {
        if (!exchanged) {
          ASSERT_EQ(rename(p.c_str(), (outside_folder + "/away").c_str()), 0);
        }
      };
      const ScopedGameScanHooksForTesting scoped(hooks);

      const absl::StatusOr<GameFolderScan> scan =
          ScanGameFolder(root, GameFolderScanOptions());

      // The walk meets the names in the order the listings give them: the
      // first that no longer names its file as it was is the one named.
      std::vector<RecordedEvent> changed;
      for (const std::string &name : names) {
        changed.push_back(ChangedEvent(name, kFileChanged));
      }
      EXPECT_THAT(EventsOf(scan.status()),
                  ElementsAre(testing::AnyOfArray(changed)))
          << (exchanged ? "exchanged" : "renamed away")
          << (outside ? ", with names outside" : "");
    }
  }
}

// Where the file system tells no inode numbers or link counts (0), a folder
// nobody changes is scanned whole: unknown is no sign of a change, nor of
// one file or folder met twice.
TEST(ScanGameFolderTest, UnknownInodesAndLinksAreNoChange) {
  for (const bool inodes_known : {false, true}) {
    for (const bool links_known : {false, true}) {
      if (inodes_known && links_known) continue;
      const file_testing::ScratchDir dir;
      const std::string root = MakeNestedDir(dir, "game");
      const std::string file = WriteNestedFile(dir, "game/a/f.txt", "a");
      WriteNestedFile(dir, "game/b/c/g.txt", "g");
      ASSERT_EQ(link(file.c_str(), dir.Path("game/b/h.txt").c_str()), 0);
      const ScopedIdentityHookForTesting unknown([&](FileIdentity &identity) {
        if (!inodes_known) identity.inode = 0;
        if (!links_known) identity.links = 0;
      });

      const absl::StatusOr<GameFolderScan> scan =
          ScanGameFolder(root, GameFolderScanOptions());

      ASSERT_TRUE(scan.ok()) << scan.status();
      EXPECT_THAT(IdentifiedFiles(*scan),
                  UnorderedElementsAre("a/f.txt", "b/c/g.txt", "b/h.txt"))
          << inodes_known << links_known;
    }
  }
}

// Each file system numbers its own files: two mounted in the game folder
// each number their root, and the folders below it, alike, and are still
// two.
TEST(ScanGameFolderTest, FileSystemsNumberingAlikeAreScannedWhole) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string one = MakeNestedDir(dir, "game/one");
  const std::string two = MakeNestedDir(dir, "game/two");
  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        for (const std::string &mount_point : {one, two}) {
          if (!Shell("mount -t tmpfs game " + mount_point) ||
              !Shell("mkdir " + mount_point + "/s && echo f > " + mount_point +
                     "/s/f.txt && echo g > " + mount_point + "/g.txt")) {
            return false;
          }
        }
        return InodeOf(one) == InodeOf(two) &&
               InodeOf(one + "/s") == InodeOf(two + "/s");
      },
      [&] {
        const absl::StatusOr<GameFolderScan> scan =
            ScanGameFolder(root, GameFolderScanOptions());
        return scan.ok() &&
               testing::Value(IdentifiedFiles(*scan),
                              UnorderedElementsAre("one/g.txt", "one/s/f.txt",
                                                   "two/g.txt", "two/s/f.txt"));
      });
  if (!passed.has_value()) {
    GTEST_SKIP() << "cannot mount two tmpfs numbered alike here";
  }
  EXPECT_TRUE(*passed);
}

// The scan of `root`, out of descriptors once the last file was
// identified, that gives `output_path` as the output's.
absl::StatusOr<GameFolderScan> ScanOutOfDescriptorsBeforeTheFinalCheck(
    const std::string &root, const std::string &output_path) {
  std::optional<file_testing::ScopedNoFreeDescriptors> none_left;
  GameScanHooksForTesting hooks;
  hooks.before_checking = [&] { none_left.emplace(); };
  const ScopedGameScanHooksForTesting scoped(hooks);
  GameFolderScanOptions options;
  options.output_path = output_path;
  absl::StatusOr<GameFolderScan> scan = ScanGameFolder(root, options);
  EXPECT_TRUE(none_left.has_value());
  return scan;
}

// Running out of descriptors once the last file was identified blames
// neither a file nor a folder: a folder that the final check must open
// again by its path cannot be checked, which fails the run, never passes
// it.
TEST(ScanGameFolderTest, RunningOutBeforeTheFinalCheckBlamesNoFolder) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  WriteNestedFile(dir, "game/a/f.txt", "a");
  WriteNestedFile(dir, "game/b/g.txt", "b");
  const std::string output = dir.Path("out.wab");

  EXPECT_THAT(
      EventsOf(ScanOutOfDescriptorsBeforeTheFinalCheck(root, output).status()),
      ElementsAre(OutOfDescriptorsEvent(output)));
}

// The final check of a game folder without sub-folders, whose files have one
// name each, opens nothing: the root is held open. Out of descriptors by
// then, the folder still scans.
TEST(ScanGameFolderTest, AFolderWithoutSubFoldersScansWithoutDescriptors) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  WriteNestedFile(dir, "game/f.txt", "f");
  WriteNestedFile(dir, "game/g.txt", "g");

  const absl::StatusOr<GameFolderScan> scan =
      ScanOutOfDescriptorsBeforeTheFinalCheck(root, dir.Path("out.wab"));

  ASSERT_TRUE(scan.ok()) << scan.status();
  EXPECT_THAT(IdentifiedFiles(*scan), UnorderedElementsAre("f.txt", "g.txt"));
}

// On an overlay over two file systems, a folder is forgotten when memory is
// reclaimed, and comes back with another inode number: an overlay keeps no
// numbers, so a folder nobody changes is scanned whole however often it is
// renumbered, and a folder changed during the scan still fails it.
TEST(ScanGameFolderTest, AFolderRenumberedOnAnOverlayIsNoChange) {
  const file_testing::ScratchDir dir;
  const std::string layers = dir.MakeDir("layers");
  const std::string upper = dir.MakeDir("upper");
  const std::string merged = dir.MakeDir("merged");
  const std::string root = merged + "/game";
  const auto forget = [] {
    return Shell("sync && echo 2 > /proc/sys/vm/drop_caches");
  };
  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        if (!Shell("mount -t tmpfs lower " + layers) ||
            !Shell("mount -t tmpfs upper " + upper) ||
            // The folders are in both layers, so that a change to sub
            // copies up nothing above it, which would change that too.
            !Shell("mkdir -p " + layers + "/game/sub/deeper " + upper +
                   "/u/game/sub " + upper + "/w") ||
            !Shell("echo f > " + layers + "/game/sub/f.txt") ||
            !Shell("mount -t overlay overlay -o lowerdir=" + layers +
                   ",upperdir=" + upper + "/u,workdir=" + upper + "/w " +
                   merged)) {
          return false;
        }
        // Only where forgetting does renumber a folder can this be shown.
        const uint64_t before = InodeOf(root + "/sub");
        return forget() && InodeOf(root + "/sub") != before;
      },
      [&] {
        for (const bool changed : {false, true}) {
          GameScanHooksForTesting hooks;
          hooks.before_listing = [&](const std::string &) { forget(); };
          hooks.before_identifying = [&](const std::string &) { forget(); };
          hooks.before_checking = [&] {
            if (changed) mkdir((root + "/sub/new").c_str(), 0755);
            forget();
          };
          const ScopedGameScanHooksForTesting scoped(hooks);
          const absl::StatusOr<GameFolderScan> scan =
              ScanGameFolder(root, GameFolderScanOptions());
          const bool as_expected =
              changed ? testing::Value(EventsOf(scan.status()),
                                       ElementsAre(ChangedEvent(
                                           root + "/sub", kFolderChanged)))
                      : scan.ok() && IdentifiedFiles(*scan) ==
                                         std::vector<std::string>{"sub/f.txt"};
          if (!as_expected) {
            ADD_FAILURE() << (changed ? "changed: " : "unchanged: ")
                          << scan.status();
            return false;
          }
        }
        return true;
      });
  if (!passed.has_value()) {
    GTEST_SKIP() << "cannot mount an overlay here, or it does not renumber "
                    "a forgotten folder";
  }
  EXPECT_TRUE(*passed);
}

// On a FUSE file system that makes inode numbers up (as exfat-fuse, sshfs
// or ntfs-3g may), a file or folder looked up again, or forgotten and looked
// up again, has another number, and some tell no links or numbers at all,
// or a folder's size changes when its files are read: a game nobody changes
// is scanned whole, and a file added to a folder, which changes its times,
// still fails the scan naming the folder.
TEST(ScanGameFolderTest, AGameOnFuseIsKnownByWhatFuseKeeps) {
  struct Case {
    const char *name;
    file_testing::FuseMirrorOptions options;
  };
  const Case cases[] = {
      {"numbered afresh at each lookup", {}},
      {"numbered afresh once forgotten",
       {.numbering = file_testing::FuseNumbering::kUntilForgotten}},
      {"no links told", {.zero_links = true}},
      {"no numbers told", {.zero_inodes = true}},
      {"folder sizes changing", {.folder_sizes_change = true}},
  };
  const file_testing::ScratchDir dir;
  const std::string backing = MakeNestedDir(dir, "backing");
  WriteNestedFile(dir, "backing/game/a/f.txt", "a");
  WriteNestedFile(dir, "backing/game/a/g.txt", "g");
  WriteNestedFile(dir, "backing/game/b/c/h.txt", "h");
  for (const std::string &folder :
       {backing + "/game", backing + "/game/a", backing + "/game/b",
        backing + "/game/b/c"}) {
    MakeOld(folder);
  }
  const std::string mounted = dir.MakeDir("mounted");
  const std::string root = mounted + "/game";
  const auto forget = [] { return Shell("echo 2 > /proc/sys/vm/drop_caches"); };
  for (const Case &c : cases) {
    std::unique_ptr<file_testing::FuseMirror> mirror;
    const absl::optional<bool> passed = file_testing::RunWithMounts(
        [&] {
          absl::StatusOr<std::unique_ptr<file_testing::FuseMirror>> mount =
              file_testing::FuseMirror::Mount(backing, mounted, c.options);
          if (mount.ok()) mirror = *std::move(mount);
          return mount.ok();
        },
        [&] {
          for (const bool changed : {false, true}) {
            GameScanHooksForTesting hooks;
            hooks.before_identifying = [&](const std::string &) { forget(); };
            hooks.before_checking = [&] {
              forget();
              if (changed) {
                ASSERT_TRUE(
                    file_util::SetContents(backing + "/game/b/new.txt", "new")
                        .ok());
              }
            };
            const ScopedGameScanHooksForTesting scoped(hooks);
            const absl::StatusOr<GameFolderScan> scan =
                ScanGameFolder(root, GameFolderScanOptions());
            const bool as_expected =
                changed ? testing::Value(EventsOf(scan.status()),
                                         ElementsAre(ChangedEvent(
                                             root + "/b", kFolderChanged)))
                        : scan.ok() && testing::Value(IdentifiedFiles(*scan),
                                                      UnorderedElementsAre(
                                                          "a/f.txt", "a/g.txt",
                                                          "b/c/h.txt"));
            if (!as_expected) {
              ADD_FAILURE() << c.name << (changed ? ", changed: " : ": ")
                            << scan.status();
              return false;
            }
          }
          return true;
        });
    if (!passed.has_value()) GTEST_SKIP() << "cannot mount a FUSE file system";
    EXPECT_TRUE(*passed) << c.name;
    ASSERT_EQ(unlink((backing + "/game/b/new.txt").c_str()), 0);
    MakeOld(backing + "/game/b");
  }
}

// In a btrfs snapshot, each nested sub-volume shows as an empty folder with
// inode 2, all of them alike: the file system's placeholders, not one folder
// met twice. The snapshot builds as its source does.
TEST(ScanGameFolderTest, BtrfsPlaceholdersAreNotOneFolderMetTwice) {
  const file_testing::ScratchDir dir;
  const std::string image = dir.Path("btrfs.img");
  const std::string mounted = dir.MakeDir("mounted");
  if (!Shell("truncate -s 128M " + image + " && mkfs.btrfs -q " + image)) {
    GTEST_SKIP() << "cannot make a btrfs image here (mkfs.btrfs missing?)";
  }
  const std::string game = mounted + "/game";
  const std::string snapshot = mounted + "/snapshot";
  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        return Shell("mount -o loop " + image + " " + mounted) &&
               Shell("btrfs -q subvolume create " + game) &&
               Shell("mkdir " + game + "/data && echo a > " + game +
                     "/data/a.txt") &&
               Shell("btrfs -q subvolume create " + game + "/one") &&
               Shell("btrfs -q subvolume create " + game + "/data/two") &&
               Shell("echo b > " + game + "/one/b.txt") &&
               Shell("btrfs -q subvolume snapshot " + game + " " + snapshot);
      },
      [&] {
        const absl::StatusOr<GameFolderScan> source =
            ScanGameFolder(game, GameFolderScanOptions());
        const absl::StatusOr<GameFolderScan> copy =
            ScanGameFolder(snapshot, GameFolderScanOptions());
        return source.ok() && copy.ok() && InodeOf(snapshot + "/one") == 2 &&
               testing::Value(
                   IdentifiedFiles(*source),
                   UnorderedElementsAre("data/a.txt", "one/b.txt")) &&
               testing::Value(IdentifiedFiles(*copy),
                              ElementsAre("data/a.txt"));
      });
  if (!passed.has_value()) GTEST_SKIP() << "cannot mount a btrfs image here";
  EXPECT_TRUE(*passed);
}

// On btrfs, which keeps inode numbers, two real folders exchanged between
// the lookups of their parents' listings are one folder met twice, as
// anywhere numbers are kept: its placeholders take nothing from that.
TEST(ScanGameFolderTest, AFolderMetTwiceOnBtrfsFails) {
  const file_testing::ScratchDir dir;
  const std::string image = dir.Path("btrfs.img");
  const std::string mounted = dir.MakeDir("mounted");
  if (!Shell("truncate -s 128M " + image + " && mkfs.btrfs -q " + image)) {
    GTEST_SKIP() << "cannot make a btrfs image here (mkfs.btrfs missing?)";
  }
  const std::string root = mounted + "/game";
  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        return Shell("mount -o loop " + image + " " + mounted) &&
               Shell("mkdir -p " + root + "/a " + root + "/other/b") &&
               Shell("echo a > " + root + "/a/f.txt && echo b > " + root +
                     "/other/b/f.txt");
      },
      [&] {
        std::string second;
        return testing::Value(
                   ScanMeetingAFolderTwice(root, root + "/a", root + "/other/b",
                                           /*remembered=*/false, &second),
                   ElementsAre(
                       ChangedEvent(root + "/other/b", kFolderChanged))) &&
               second == root + "/other/b";
      });
  if (!passed.has_value()) GTEST_SKIP() << "cannot mount a btrfs image here";
  EXPECT_TRUE(*passed);
}

// The output's path may be a link to a game file: the write replaces the
// link, so the file it names is the game's, and is kept.
TEST(ScanGameFolderTest, AnOutputThatIsALinkLeavesOutNoGameFile) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string file = WriteNestedFile(dir, "game/data.wab", "game data");
  GameFolderScanOptions options;
  options.output_path = dir.MakeSymlink("out.wab", file);

  const absl::StatusOr<GameFolderScan> scan = ScanGameFolder(root, options);

  ASSERT_TRUE(scan.ok()) << scan.status();
  EXPECT_THAT(IdentifiedFiles(*scan), ElementsAre("data.wab"));
}

// The output is told by what it is, not by its permissions or its links: a
// second name of it in the game folder is left out even when either changes
// while the folder is scanned.
TEST(ScanGameFolderTest, TheOutputChangedDuringTheScanIsStillLeftOut) {
  const std::pair<const char *, std::function<void(const std::string &)>>
      changes[] = {
          {"made unreadable",
           [](const std::string &output) {
             ASSERT_EQ(chmod(output.c_str(), 0), 0);
           }},
          {"given a new name",
           [](const std::string &output) {
             ASSERT_EQ(link(output.c_str(), (output + ".more").c_str()), 0);
           }},
      };
  for (const auto &[name, change] : changes) {
    const file_testing::ScratchDir dir;
    const std::string root = MakeNestedDir(dir, "game");
    const std::string output = WriteNestedFile(dir, "game/out.wab", "old");
    MakeNestedDir(dir, "game/sub");
    ASSERT_EQ(link(output.c_str(), dir.Path("game/sub/copy.wab").c_str()), 0);
    WriteNestedFile(dir, "game/f.txt", "f");
    GameFolderScanOptions options;
    options.output_path = output;
    GameScanHooksForTesting hooks;
    hooks.before_listing = [&](const std::string &folder) {
      if (folder == root) change(output);
    };
    const ScopedGameScanHooksForTesting scoped(hooks);

    const absl::StatusOr<GameFolderScan> scan = ScanGameFolder(root, options);

    ASSERT_TRUE(scan.ok()) << name << ": " << scan.status();
    EXPECT_THAT(IdentifiedFiles(*scan), ElementsAre("f.txt")) << name;
  }
}

// A root given through a symbolic link is the folder that the link named
// when the scan began: the link pointed at a copy of that folder while the
// files are identified changes nothing that the scan gives.
TEST(ScanGameFolderTest, ARootLinkPointedAtACopyMeanwhileChangesNothing) {
  const file_testing::ScratchDir dir;
  const std::string game = MakeNestedDir(dir, "game");
  const std::vector<std::string> files = {"f.txt", "a/g.txt"};
  for (const std::string &file : files) {
    WriteNestedFile(dir, "game/" + file, file);
    WriteNestedFile(dir, "copy/" + file, "a copy of " + file);
  }
  const std::string root = dir.MakeSymlink("root", game);
  const ScopedOneCore one_core;
  bool pointed_at_the_copy = false;
  GameScanHooksForTesting hooks;
  hooks.before_identifying = [&](const std::string &) {
    if (pointed_at_the_copy) return;
    const std::string link = dir.MakeSymlink("to-copy", dir.Path("copy"));
    ASSERT_EQ(rename(link.c_str(), root.c_str()), 0);
    pointed_at_the_copy = true;
  };
  const ScopedGameScanHooksForTesting scoped(hooks);

  const absl::StatusOr<GameFolderScan> scan =
      ScanGameFolder(root, GameFolderScanOptions());

  ASSERT_TRUE(pointed_at_the_copy);
  ASSERT_TRUE(scan.ok()) << scan.status();
  std::map<std::string, uint64_t> identified;
  for (size_t i = 0; i < scan->found.size(); ++i) {
    ASSERT_TRUE(scan->identities[i].has_value() && scan->identities[i]->ok());
    identified[std::string(scan->found[i].relative())] =
        (*scan->identities[i])->inode;
  }
  std::map<std::string, uint64_t> in_game;
  for (const std::string &file : files) {
    in_game[file] = InodeOf(game + "/" + file);
  }
  EXPECT_EQ(identified, in_game);
}

// On a clock of whole seconds, a sub-folder made in a folder before its
// files are identified, and removed before the final check, leaves the
// folder's times, and in the end its links, as they were when it was
// listed: its links while its files are identified tell, and the scan
// fails naming the folder, the root or one below it.
TEST(ScanGameFolderTest, ASubFolderMadeAndRemovedWithinASecondFails) {
  for (const char *changed : {"game", "game/d"}) {
    const file_testing::ScratchDir dir;
    const std::string root = MakeNestedDir(dir, "game");
    WriteNestedFile(dir, "game/f.txt", "f");
    WriteNestedFile(dir, "game/d/g.txt", "g");
    const std::string folder = dir.Path(changed);
    const std::string made = folder + "/new";
    const ScopedWholeSecondTimes one_second;
    GameScanHooksForTesting hooks;
    hooks.before_identifying = [&](const std::string &path) {
      if (path != folder) return;
      ASSERT_EQ(mkdir(made.c_str(), 0755), 0);
    };
    hooks.before_checking = [&] { rmdir(made.c_str()); };
    const ScopedGameScanHooksForTesting scoped(hooks);

    EXPECT_THAT(
        EventsOf(ScanGameFolder(root, GameFolderScanOptions()).status()),
        ElementsAre(ChangedEvent(folder, kFolderChanged)))
        << changed;
  }
}

// A chain of a few hundred alike folders that ends, as if unpacked within
// one second onto a file system without numbers for a file's life, scans
// whole, and what tells that it shows no folder again walks down it once:
// not from each folder for each folder above it, some D^3/6 listings for a
// chain D deep, which over a network file system would take hours.
TEST(ScanGameFolderTest, AChainOfAlikeFoldersScansAtACostOfItsDepth) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  constexpr int kDepth = 300;
  std::string chain = "game";
  for (int i = 0; i < kDepth; ++i) chain += "/x";
  const std::string last = MakeNestedDir(dir, chain);
  WriteNestedFile(dir, chain + "/f.txt", "f");
  std::atomic<int64_t> identities{0};
  const ScopedIdentityHookForTesting numbers_while_remembered(
      [&](FileIdentity &identity) {
        if (identity.kept == Kept::kStateAndNumber) {
          identity.kept = Kept::kStateAndNumberWhileRemembered;
        }
        identity.modified_seconds = identity.changed_seconds = 1000;
        identity.modified_nanoseconds = identity.changed_nanoseconds = 0;
        ++identities;
      });

  const absl::StatusOr<GameFolderScan> scan =
      ScanGameFolder(root, GameFolderScanOptions());

  ASSERT_TRUE(scan.ok()) << scan.status();
  ASSERT_EQ(scan->found.size(), 1u);
  EXPECT_EQ(scan->found[0].source_path, last + "/f.txt");
  // A few identities for each folder: those the scan takes, and one walk
  // down from the top, rather than one from each folder.
  EXPECT_LT(identities, 10 * kDepth);
}

// A folder replaced by a new one before the final check changes its
// parent's times too: the report names the folder no longer at its path,
// not its parent.
TEST(ScanGameFolderTest, AFolderReplacedBeforeTheFinalCheckIsNamedItself) {
  const std::pair<const char *,
                  std::function<void(const std::string &, const std::string &)>>
      replacements[] = {
          {"made again",
           [](const std::string &folder, const std::string &) {
             ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
           }},
          {"another moved into its place",
           [](const std::string &folder, const std::string &other) {
             ASSERT_EQ(rename(other.c_str(), folder.c_str()), 0);
           }},
      };
  for (const auto &[name, replace] : replacements) {
    const file_testing::ScratchDir dir;
    const std::string root = MakeNestedDir(dir, "game");
    const std::string sub = MakeNestedDir(dir, "game/a/sub");
    WriteNestedFile(dir, "game/a/sub/f.txt", "f");
    const std::string other = MakeNestedDir(dir, "other");
    MakeOld(dir.Path("game/a"));
    GameScanHooksForTesting hooks;
    hooks.before_checking = [&] {
      ASSERT_EQ(rename(sub.c_str(), dir.Path("aside").c_str()), 0);
      replace(sub, other);
    };
    const ScopedGameScanHooksForTesting scoped(hooks);

    EXPECT_THAT(
        EventsOf(ScanGameFolder(root, GameFolderScanOptions()).status()),
        ElementsAre(ChangedEvent(sub, kFolderChanged)))
        << name;
  }
}

}  // namespace
}  // namespace torv_kestrane_packaging
