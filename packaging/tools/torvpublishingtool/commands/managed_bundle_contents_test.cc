#include "packaging/tools/torvpublishingtool/commands/managed_bundle_contents.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/types/optional.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/io/zip/zip_sources.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "packaging/tools/torvpublishingtool/commands/command_test_util.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::torv::kestrane::packaging::format::proto::upload::FileAttribute;
using ::torv::kestrane::packaging::format::proto::upload::
    ManagedInstallUploadConfig;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;

constexpr FileAttributeValue kSkipUpdate =
    FileAttribute::FILE_ATTRIBUTE_SKIP_UPDATE;
constexpr FileAttributeValue kModifiedOnDevice =
    FileAttribute::FILE_ATTRIBUTE_MODIFIED_ON_DEVICE;

ZebTorvPublishingConfig ConfigWithRoot(const std::string& root) {
  ZebTorvPublishingConfig config;
  config.root_folder_path = root;
  return config;
}

RecordedEvent SymlinkEvent(const std::string& path) {
  return {EventCode::GAME_FILE_IS_SYMLINK, {{"GAME_FILE_PATH", path}}};
}

TEST(CollectGameFilesTest, ListsTheIncludedRegularFiles) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string game = WriteNestedFile(dir, "game/bin/game.exe", "x");
  const std::string save = WriteNestedFile(dir, "game/saves/a/b.sav", "x");
  WriteNestedFile(dir, "game/logs/a.log", "x");
  MakeNestedDir(dir, "game/empty");
  dir.MakeFifo("game/pipe");
  FileRules rules;
  rules.excluded_regexes.push_back(std::make_unique<RE2>("logs/.*"));

  const absl::StatusOr<GameFileList> files =
      CollectGameFiles(ConfigWithRoot(root), rules);

  ASSERT_TRUE(files.ok()) << files.status();
  EXPECT_THAT(*files, UnorderedElementsAre(Pair(game, "base/bin/game.exe"),
                                           Pair(save, "base/saves/a/b.sav")));
}

// Entry names are the files' paths below the root however the root is
// spelled: with a final separator, or through a link to the folder. The
// paths reported are the root's as given, then one "/" and the names below.
TEST(CollectGameFilesTest, EntryNamesDoNotDependOnHowTheRootIsNamed) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  WriteNestedFile(dir, "game/bin/game.exe", "x");
  const std::string link = dir.MakeSymlink("link", "game");
  for (const std::string& named : {root + "/", link, link + "/"}) {
    const absl::StatusOr<GameFileList> files =
        CollectGameFiles(ConfigWithRoot(named), FileRules());
    ASSERT_TRUE(files.ok()) << named << ": " << files.status();
    ASSERT_EQ(files->size(), 1u) << named;
    EXPECT_EQ((*files)[0].second, "base/bin/game.exe") << named;
    EXPECT_EQ((*files)[0].first,
              absl::StrCat(absl::StripSuffix(named, "/"), "/bin/game.exe"));
  }
  dir.MakeSymlink("game/bin/linked.exe", "game.exe");
  EXPECT_THAT(
      EventsOf(
          CollectGameFiles(ConfigWithRoot(root + "/"), FileRules()).status()),
      ElementsAre(SymlinkEvent(root + "/bin/linked.exe")));
}

TEST(CollectGameFilesTest, ReportsSymlinksWithoutFollowingThem) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  WriteNestedFile(dir, "game/data/level.dat", "x");
  const std::string file_link =
      dir.MakeSymlink("game/data/link.dat", "level.dat");
  // Following this one would meet the other link a second time.
  const std::string folder_link = dir.MakeSymlink("game/again", "data");
  const std::string dangling = dir.MakeSymlink("game/gone", "nothing");

  EXPECT_THAT(
      EventsOf(CollectGameFiles(ConfigWithRoot(root), FileRules()).status()),
      UnorderedElementsAre(SymlinkEvent(file_link), SymlinkEvent(folder_link),
                           SymlinkEvent(dangling)));
}

TEST(CollectGameFilesTest, RejectsBackslashesInNamesUnlessExcluded) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  WriteNestedFile(dir, "game/data\\level.dat", "x");
  WriteNestedFile(dir, "game/logs/a\\b.log", "x");
  FileRules rules;
  rules.excluded_regexes.push_back(std::make_unique<RE2>("logs/.*"));

  EXPECT_THAT(EventsOf(CollectGameFiles(ConfigWithRoot(root), rules).status()),
              ElementsAre(RecordedEvent{
                  EventCode::INVALID_RELATIVE_PATH,
                  {{"PATH", "data\\level.dat"}, {"ROOT_FOLDER_PATH", root}}}));
}

// The files are checked on all cores, yet the list and the events follow
// the order in which the folder listing gives the entries.
TEST(CollectGameFilesTest, KeepsTheOrderOfTheFolderListing) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  // Folders at several depths, each beside files and other folders: the
  // walk lists the folders of each depth at once, and must still report in
  // the listing's order.
  const std::vector<std::string> folders = {
      "game/", "game/sub/", "game/sub/deep/", "game/sub/deep/er/",
      "game/other/", "game/other/more/"};
  for (const std::string& folder : folders) MakeNestedDir(dir, folder);
  for (int i = 0; i < 400; ++i) {
    const std::string name =
        absl::StrCat(folders[(i / 4 + i) % folders.size()], i);
    switch (i % 4) {
      case 0:
        WriteNestedFile(dir, name + ".dat", "x");
        break;
      case 1:
        dir.MakeSymlink(name + ".lnk", "nothing");
        break;
      case 2:
        WriteNestedFile(dir, name + "\\x.dat", "x");
        break;
      case 3:
        ASSERT_EQ(chmod(WriteNestedFile(dir, name + ".dat", "x").c_str(), 0),
                  0);
        break;
    }
  }
  // The oracle: the same listing, read here entry by entry.
  std::vector<RecordedEvent> expected_events;
  GameFileList expected_files;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = entry.path().string();
    const std::string relative = path.substr(root.size() + 1);
    if (entry.is_symlink()) {
      expected_events.push_back(SymlinkEvent(path));
    } else if (relative.find('\\') != std::string::npos) {
      expected_events.push_back(
          {EventCode::INVALID_RELATIVE_PATH,
           {{"PATH", relative}, {"ROOT_FOLDER_PATH", root}}});
    } else if (entry.is_regular_file()) {
      if ((entry.status().permissions() & std::filesystem::perms::owner_read) ==
          std::filesystem::perms::none) {
        expected_events.push_back(
            {EventCode::GAME_FILE_NOT_READABLE, {{"GAME_FILE_PATH", path}}});
      }
      expected_files.emplace_back(path, "base/" + relative);
    }
  }

  EXPECT_TRUE(file_testing::RunUnprivileged([&] {
    return EventsOf(
               CollectGameFiles(ConfigWithRoot(root), FileRules()).status()) ==
           expected_events;
  }));

  // Without the entries that have events, the list is the listing's files.
  for (const auto& [path, name] : expected_files) {
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  }
  for (const auto& event : expected_events) {
    if (event.code != EventCode::GAME_FILE_NOT_READABLE) {
      const std::string path = event.code == EventCode::GAME_FILE_IS_SYMLINK
                                   ? event.arguments.at("GAME_FILE_PATH")
                                   : root + "/" + event.arguments.at("PATH");
      ASSERT_EQ(unlink(path.c_str()), 0) << path;
    }
  }
  const absl::StatusOr<GameFileList> files =
      CollectGameFiles(ConfigWithRoot(root), FileRules());
  ASSERT_TRUE(files.ok()) << files.status();
  EXPECT_EQ(*files, expected_files);
}

TEST(CollectGameFilesTest, ScanErrorIsTheOnlyEvent) {
  const file_testing::ScratchDir dir;
  const std::string missing = dir.Path("lost");
  EXPECT_THAT(
      EventsOf(CollectGameFiles(ConfigWithRoot(missing), FileRules()).status()),
      ElementsAre(RecordedEvent{EventCode::ROOT_FOLDER_PATH_NOT_SCANNABLE,
                                {{"ROOT_FOLDER_PATH", missing}}}));

  // A folder that cannot be opened, beside a link that is reported when the
  // scan meets it first.
  const std::string root = MakeNestedDir(dir, "game");
  WriteNestedFile(dir, "game/locked/a.dat", "x");
  dir.MakeSymlink("game/link", "locked");
  ASSERT_EQ(chmod(dir.Path("game/locked").c_str(), 0), 0);
  const std::vector<RecordedEvent> expected = {
      {EventCode::ROOT_FOLDER_PATH_PERMISSION_DENIED,
       {{"ROOT_FOLDER_PATH", root}}}};
  EXPECT_TRUE(file_testing::RunUnprivileged([&] {
    return EventsOf(
               CollectGameFiles(ConfigWithRoot(root), FileRules()).status()) ==
           expected;
  }));
  ASSERT_EQ(chmod(dir.Path("game/locked").c_str(), 0755), 0);
}

// Running out of descriptors says nothing about the game's files: the one
// event names the system's error and the bundle that could not be made.
// Identifying a file takes no descriptor: it is asked whether it may be
// read, and opened only to be packed.
TEST(CollectGameFilesTest, RunningOutOfDescriptorsBlamesNoFile) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string file = WriteNestedFile(dir, "game/a.dat", "x");
  GameFileScanOptions options;
  options.output_path = dir.Path("out.wab");
  absl::StatusOr<GameFileList> files;
  absl::StatusOr<FileIdentity> identity;
  {
    const file_testing::ScopedNoFreeDescriptors none_left;
    files = CollectGameFiles(ConfigWithRoot(root), FileRules(), options);
    identity = IdentifyGameFile(file);
  }

  EXPECT_THAT(EventsOf(files.status()),
              ElementsAre(RecordedEvent{
                  EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
                  {{"FILE_PATH", options.output_path},
                   {"ERROR_MESSAGE", "Too many open files"}}}));
  EXPECT_EQ(identity.status(), absl::OkStatus());
  EXPECT_EQ(identity.value(), IdentifyPath(file).value());
}

TEST(CollectGameFilesTest, LeavesOutTheOutputAndTemporaryFiles) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string kept = WriteNestedFile(dir, "game/game.wab.txt", "x");
  const std::string output = WriteNestedFile(dir, "game/game.wab", "old");
  WriteNestedFile(dir, "game/.wab-0123456789abcdef.tmp", "partial");
  // Another name of the same file is the output too.
  ASSERT_EQ(link(output.c_str(), dir.Path("game/hard.wab").c_str()), 0);
  // The output spelled unlike the scan's paths.
  MakeNestedDir(dir, "game/bin");
  // A temporary name is the bundle writer's wherever it is, whatever the
  // output; a name that only looks like one is a game file's.
  WriteNestedFile(dir, "game/bin/.wab-0123456789abcdef.tmp", "x");
  const std::string similar =
      WriteNestedFile(dir, "game/.wab-0123456789abcdef.tmp.txt", "x");
  const std::string relative_root = std::filesystem::relative(root).string();
  const std::string new_output = WriteNestedFile(dir, "game/new.wab", "x");

  for (const auto& [output_path, expected] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {output, {kept, similar, new_output}},
           {relative_root + "/./bin/../game.wab", {kept, similar, new_output}},
           {relative_root + "/missing.wab",
            {kept, similar, new_output, output, dir.Path("game/hard.wab")}},
           {dir.Path("elsewhere.wab"),
            {kept, similar, new_output, output, dir.Path("game/hard.wab")}},
       }) {
    GameFileScanOptions options;
    options.output_path = output_path;
    const absl::StatusOr<GameFileList> files =
        CollectGameFiles(ConfigWithRoot(root), FileRules(), options);
    ASSERT_TRUE(files.ok()) << files.status();
    std::vector<std::string> paths;
    for (const auto& [path, name] : *files) paths.push_back(path);
    EXPECT_THAT(paths, ::testing::UnorderedElementsAreArray(expected))
        << output_path;
  }
}

// Each file the config names must be among the files found under its name,
// but for case, as its check found it: one gone since, or found only under
// another name, gives its check's event for a missing file, and one
// changed, or another file at its path, fails as changed.
TEST(CollectGameFilesTest, FindsEachNamedFileAsItWasChecked) {
  struct Case {
    const char* name;
    // Changes the game after the check of "bin/setup.exe".
    std::function<void(const std::string& setup)> change;
    // The path the config spells it with, below the root.
    const char* spelled;
    // The event expected, naming "bin/setup.exe" with the message, or none.
    absl::optional<EventCode> event;
    const char* message;
  };
  constexpr char kChanged[] =
      "the file changed while the game folder was scanned";
  // Another file takes its name.
  const auto replace = [](const std::string& setup) {
    const std::string copy = setup + ".new";
    ASSERT_TRUE(file_util::SetContents(copy, "MZ").ok());
    ASSERT_EQ(rename(copy.c_str(), setup.c_str()), 0);
  };
  const Case cases[] = {
      {"unchanged", [](const std::string&) {}, "bin/setup.exe", absl::nullopt,
       ""},
      {"spelled otherwise", [](const std::string&) {}, "Bin/SETUP.exe",
       absl::nullopt, ""},
      {"gone",
       [](const std::string& setup) { ASSERT_EQ(unlink(setup.c_str()), 0); },
       "bin/setup.exe", EventCode::LAUNCH_COMMAND_PATH_NOT_FOUND, ""},
      // Under another name the bundle does not hold it where the config
      // says, whatever the clock shows of the rename.
      {"renamed",
       [](const std::string& setup) {
         ASSERT_EQ(rename(setup.c_str(), (setup + ".old").c_str()), 0);
       },
       "bin/setup.exe", EventCode::LAUNCH_COMMAND_PATH_NOT_FOUND, ""},
      {"replaced", replace, "bin/setup.exe",
       EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR, kChanged},
      // The event names the file as the folder spells it.
      {"replaced, spelled otherwise", replace, "Bin/SETUP.exe",
       EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR, kChanged},
      {"rewritten",
       [](const std::string& setup) {
         ASSERT_TRUE(file_util::SetContents(setup, "MZ!").ok());
       },
       "bin/setup.exe", EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
       kChanged},
  };
  for (const Case& c : cases) {
    const file_testing::ScratchDir dir;
    const std::string root = MakeNestedDir(dir, "game");
    const std::string setup =
        WriteNestedFile(dir, "game/bin/setup.exe", "MZ");
    WriteNestedFile(dir, "game/data.bin", "data");
    // Written long ago, so that a change now shows in its times.
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, setup.c_str(), long_ago, 0), 0);
    const std::string spelled = absl::StrCat(root, "/", c.spelled);
    GameFileScanOptions options;
    options.named.push_back(
        {spelled, IdentifyPath(setup).value(),
         RecordEvent(EventCode::LAUNCH_COMMAND_PATH_NOT_FOUND,
                     {{"LAUNCH_COMMAND_PATH", spelled}})});
    c.change(setup);

    const absl::StatusOr<GameFileList> files =
        CollectGameFiles(ConfigWithRoot(root), FileRules(), options);

    if (!c.event.has_value()) {
      EXPECT_TRUE(files.ok()) << c.name << ": " << files.status();
    } else if (*c.event == EventCode::LAUNCH_COMMAND_PATH_NOT_FOUND) {
      EXPECT_THAT(EventsOf(files.status()),
                  ElementsAre(RecordedEvent{
                      *c.event, {{"LAUNCH_COMMAND_PATH", spelled}}}))
          << c.name;
    } else {
      EXPECT_THAT(EventsOf(files.status()),
                  ElementsAre(RecordedEvent{
                      *c.event,
                      {{"FILE_PATH", setup}, {"ERROR_MESSAGE", c.message}}}))
          << c.name;
    }
  }
}

// Names that Windows cannot hold are reported when a named file changed
// too, after the events of the named files that are missing: a file named
// but for case may be taken for another of its names, and the names must be
// fixed first.
TEST(CollectGameFilesTest, NamesWindowsCannotHoldComeBeforeAChangedFile) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string upper = WriteNestedFile(dir, "game/Setup.exe", "MZ upper");
  const std::string lower = WriteNestedFile(dir, "game/setup.exe", "MZ lower");
  const std::string lost = root + "/lost.exe";
  const EventArguments lost_arguments = {{"LAUNCH_COMMAND_PATH", lost}};
  GameFileScanOptions options;
  // As its check found it, before it was replaced.
  options.named.push_back(
      {upper, IdentifyPath(upper).value(), absl::OkStatus()});
  options.named.push_back(
      {lost, IdentifyPath(lower).value(),
       RecordEvent(EventCode::LAUNCH_COMMAND_PATH_NOT_FOUND, lost_arguments)});
  const std::string copy = WriteNestedFile(dir, "copy.exe", "MZ upper");
  ASSERT_EQ(rename(copy.c_str(), upper.c_str()), 0);

  const absl::StatusOr<GameFileList> files =
      CollectGameFiles(ConfigWithRoot(root), FileRules(), options);

  const std::vector<RecordedEvent> events = EventsOf(files.status());
  ASSERT_EQ(events.size(), 3u) << files.status();
  EXPECT_EQ(events[0], (RecordedEvent{EventCode::LAUNCH_COMMAND_PATH_NOT_FOUND,
                                      {{"LAUNCH_COMMAND_PATH", lost}}}));
  const auto invalid = [&root](const char* path) {
    return RecordedEvent{EventCode::INVALID_RELATIVE_PATH,
                         {{"PATH", path}, {"ROOT_FOLDER_PATH", root}}};
  };
  EXPECT_THAT(std::vector<RecordedEvent>(events.begin() + 1, events.end()),
              UnorderedElementsAre(invalid("Setup.exe"), invalid("setup.exe")));
}

// What the checks of a named file read goes with it, by its position in the
// list; a file named twice carries what both checks read.
TEST(CollectGameFilesTest, ANamedFileCarriesWhatItsChecksRead) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string bytes = "MZ, then the rest of the program";
  const std::string setup = WriteNestedFile(dir, "game/setup.exe", bytes);
  WriteNestedFile(dir, "game/data.bin", "data");
  const FileIdentity identity = IdentifyPath(setup).value();
  GameFileScanOptions options;
  for (const size_t offset : {size_t{0}, size_t{20}}) {
    auto reads = std::make_shared<ReadDigests>();
    reads->Record(offset, absl::string_view(bytes).substr(offset, 5));
    options.named.push_back({setup, identity, absl::OkStatus(), reads});
  }
  GameFileScan scan;

  const absl::StatusOr<GameFileList> files =
      CollectGameFiles(ConfigWithRoot(root), FileRules(), options, &scan);

  ASSERT_TRUE(files.ok()) << files.status();
  ASSERT_EQ(scan.checked_reads.size(), 1u);
  const auto& [position, reads] = *scan.checked_reads.begin();
  EXPECT_EQ((*files)[position].first, setup);
  EXPECT_TRUE(reads->Matches(0, bytes, 0, ReadDigests::kNoEnd));
  for (const size_t at : {size_t{2}, size_t{22}}) {
    std::string changed = bytes;
    changed[at] = '!';
    EXPECT_FALSE(reads->Matches(0, changed, 0, ReadDigests::kNoEnd)) << at;
  }
}

// A file whose path the system cannot take whole, PATH_MAX bytes or more, is
// reported when the folder is scanned; one byte shorter, it is a game file.
TEST(CollectGameFilesTest, NamesTheCauseOfAFileItCannotReach) {
  for (const size_t length : {size_t{PATH_MAX} - 1, size_t{PATH_MAX}}) {
    const file_testing::ScratchDir dir;
    const std::string root = MakeNestedDir(dir, "game");
    // A folder whose path fits, holding a file whose full path is `length`
    // bytes long.
    std::string folder = root;
    while (folder.size() < PATH_MAX - 240) {
      folder += "/" + std::string(200, 'd');
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    }
    const std::string name(length - folder.size() - 1, 'f');
    ASSERT_LT(name.size(), 256u);
    const int parent = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(parent, 0);
    const int fd = openat(parent, name.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string path = folder + "/" + name;
    ASSERT_EQ(path.size(), length);

    const absl::StatusOr<GameFileList> files =
        CollectGameFiles(ConfigWithRoot(root), FileRules());

    if (length < PATH_MAX) {
      ASSERT_TRUE(files.ok()) << files.status();
      EXPECT_THAT(*files, ElementsAre(Pair(path, testing::_)));
    } else {
      EXPECT_THAT(EventsOf(files.status()),
                  ElementsAre(RecordedEvent{
                      EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                      {{"FILE_PATH", path},
                       {"ERROR_MESSAGE", "File name too long"}}}));
    }
    // The scratch folder's own clean-up cannot reach it.
    const int again = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(unlinkat(again, name.c_str(), 0), 0);
    close(again);
  }
}

// ---- A game folder that others change while it is scanned ----

// When a folder of the game is swapped for something else.
enum class Moment {
  kBeforeItsListing,
  kBeforeItsFilesAreIdentified,
  kBeforeItsFileIsCompressed,
};

// What takes its place.
enum class Swap {
  // A link to a folder outside the game that holds a file of the same name.
  kLinkToOutside,
  // Its sibling, which takes its name as it takes the sibling's.
  kSibling,
};

struct SwapCase {
  const char* name;
  Moment moment;
  Swap swap;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

// A game of "sub/f.txt" and "other/f.txt" beside a folder "outside" holding
// an "f.txt" of its own, one of whose folders is swapped once, at one moment
// of a build of its bundle.
class GameFolderSwapTest : public testing::TestWithParam<SwapCase> {
 protected:
  void SetUp() override {
    root_ = MakeNestedDir(dir_, "game");
    WriteNestedFile(dir_, "game/sub/f.txt", "sub");
    WriteNestedFile(dir_, "game/other/f.txt", "other");
    WriteNestedFile(dir_, "outside/f.txt", "OUTSIDE");
    dir_.MakeSymlink("link", dir_.Path("outside"));
  }

  // Swaps game/sub, the first time it is called.
  void SwapOnce() {
    if (swapped_.exchange(true)) return;
    const std::string other = GetParam().swap == Swap::kSibling
                                  ? dir_.Path("game/other")
                                  : dir_.Path("link");
    ASSERT_EQ(renameat2(AT_FDCWD, dir_.Path("game/sub").c_str(), AT_FDCWD,
                        other.c_str(), RENAME_EXCHANGE),
              0);
  }

  // Builds the bundle, its files compressed as early as they may be.
  absl::Status Build() {
    const std::string sub = dir_.Path("game/sub");
    GameScanHooksForTesting scan_hooks;
    ZipReadHooksForTesting read_hooks;
    const auto swap_at = [this, sub](const std::string& path) {
      if (path == sub || path == sub + "/f.txt") SwapOnce();
    };
    switch (GetParam().moment) {
      case Moment::kBeforeItsListing:
        scan_hooks.before_listing = swap_at;
        break;
      case Moment::kBeforeItsFilesAreIdentified:
        scan_hooks.before_identifying = swap_at;
        break;
      case Moment::kBeforeItsFileIsCompressed:
        read_hooks.before_open = swap_at;
        break;
    }
    const ScopedGameScanHooksForTesting scan(scan_hooks);
    const ScopedZipReadHooksForTesting read(read_hooks);
    GameFileScanOptions options;
    options.may_compress_early = [] { return true; };
    absl::StatusOr<ManagedInstallBundle> bundle =
        CreateManagedInstallBundle(ConfigWithRoot(root_), FileRules(), options);
    if (!bundle.ok()) return bundle.status();
    return bundle->Write(output(), nullptr);
  }

  std::string output() const { return dir_.Path("out.wab"); }

  file_testing::ScratchDir dir_;
  std::string root_;
  std::atomic<bool> swapped_{false};
};

// No build packs what the game folder does not hold, or one of its files
// under two names: a folder that is not the one listed ends the scan naming
// it, and a file reached through a folder swapped since is refused as
// changed.
TEST_P(GameFolderSwapTest, NeverPacksWhatTheFolderDoesNotHold) {
  const absl::Status status = Build();

  ASSERT_TRUE(swapped_);
  const std::string changed_folder = "the folder changed while the game "
                                     "folder was scanned";
  const std::string changed_file =
      "the file changed while the bundle was being written";
  std::vector<RecordedEvent> expected;
  for (const char* folder : {"sub", "other"}) {
    const bool listed_or_identified =
        GetParam().moment != Moment::kBeforeItsFileIsCompressed;
    expected.push_back(
        {EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
         {{"FILE_PATH", listed_or_identified
                            ? dir_.Path(absl::StrCat("game/", folder))
                            : dir_.Path(absl::StrCat("game/", folder, "/f.txt"))},
          {"ERROR_MESSAGE",
           listed_or_identified ? changed_folder : changed_file}}});
  }
  // The folder swapped is named; when two swapped names, either may come
  // first.
  const std::vector<RecordedEvent> events = EventsOf(status);
  ASSERT_EQ(events.size(), 1u) << status;
  if (GetParam().swap == Swap::kLinkToOutside) {
    EXPECT_EQ(events[0], expected[0]);
  } else {
    EXPECT_THAT(events[0], testing::AnyOfArray(expected));
  }
  EXPECT_FALSE(file_util::Exists(output()));
}

INSTANTIATE_TEST_SUITE_P(
    Moments, GameFolderSwapTest,
    testing::Values(
        SwapCase{"LinkBeforeItsListing", Moment::kBeforeItsListing,
                 Swap::kLinkToOutside},
        SwapCase{"LinkBeforeItsFilesAreIdentified",
                 Moment::kBeforeItsFilesAreIdentified, Swap::kLinkToOutside},
        SwapCase{"LinkBeforeItsFileIsCompressed",
                 Moment::kBeforeItsFileIsCompressed, Swap::kLinkToOutside},
        SwapCase{"SiblingBeforeItsListing", Moment::kBeforeItsListing,
                 Swap::kSibling},
        SwapCase{"SiblingBeforeItsFilesAreIdentified",
                 Moment::kBeforeItsFilesAreIdentified, Swap::kSibling},
        SwapCase{"SiblingBeforeItsFileIsCompressed",
                 Moment::kBeforeItsFileIsCompressed, Swap::kSibling}),
    [](const testing::TestParamInfo<SwapCase>& info) {
      return info.param.name;
    });

// One file under two names is fine when the game holds it so.
TEST(GameFolderTest, AFileHardLinkedUnderTwoNamesIsPackedUnderBoth) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string file = WriteNestedFile(dir, "game/a/f.txt", "shared");
  MakeNestedDir(dir, "game/b");
  ASSERT_EQ(link(file.c_str(), dir.Path("game/b/g.txt").c_str()), 0);
  const std::string output = dir.Path("out.wab");
  GameFileScanOptions options;
  options.may_compress_early = [] { return true; };

  absl::StatusOr<ManagedInstallBundle> bundle =
      CreateManagedInstallBundle(ConfigWithRoot(root), FileRules(), options);
  ASSERT_TRUE(bundle.ok()) << bundle.status();
  ASSERT_TRUE(bundle->Write(output, nullptr).ok());

  const std::map<std::string, std::string> archive =
      zip_testing::ReadZipArchive(output);
  EXPECT_EQ(archive.at("base/a/f.txt"), "shared");
  EXPECT_EQ(archive.at("base/b/g.txt"), "shared");
}

// A file that gives more bytes than its size says, as a file of /proc bound
// into the game folder does (as files of FUSE and network file systems
// can), fails the build naming it, rather than being packed cut short.
TEST(GameFolderTest, AFileLongerThanItsSizeFailsTheBuild) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string path = WriteNestedFile(dir, "game/version.txt", "");
  const std::string output = dir.Path("out.wab");

  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        return mount("/proc/version", path.c_str(), nullptr, MS_BIND,
                     nullptr) == 0;
      },
      [&] {
        GameFileScanOptions options;
        options.may_compress_early = [] { return true; };
        absl::StatusOr<ManagedInstallBundle> bundle = CreateManagedInstallBundle(
            ConfigWithRoot(root), FileRules(), options);
        const absl::Status status =
            bundle.ok() ? bundle->Write(output, nullptr) : bundle.status();
        const std::vector<RecordedEvent> expected = {
            {EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
             {{"FILE_PATH", path},
              {"ERROR_MESSAGE",
               "the file changed while the bundle was being written"}}}};
        return EventsOf(status) == expected && !file_util::Exists(output);
      });

  if (!passed.has_value()) {
    GTEST_SKIP() << "cannot bind a file of /proc into the game folder here";
  }
  EXPECT_TRUE(*passed);
}

TEST(ValidateGameFileTest, NeedsAReadableFile) {
  const file_testing::ScratchDir dir;
  const std::string file = dir.WriteFile("a.dat", "x");
  const std::string missing = dir.Path("b.dat");
  EXPECT_TRUE(ValidateGameFile(file).ok());
  EXPECT_THAT(EventsOf(ValidateGameFile(missing)),
              ElementsAre(RecordedEvent{EventCode::GAME_FILE_NOT_FOUND,
                                        {{"GAME_FILE_PATH", missing}}}));
  const std::string unreadable = dir.WriteFile("c.dat", "x", /*mode=*/0);
  const std::vector<RecordedEvent> expected = {
      {EventCode::GAME_FILE_NOT_READABLE, {{"GAME_FILE_PATH", unreadable}}}};
  EXPECT_TRUE(file_testing::RunUnprivileged(
      [&] { return EventsOf(ValidateGameFile(unreadable)) == expected; }));
}

// Only a regular file is a game file: a folder or a FIFO at its path is
// not identified as one (nor opened: the FIFO's reader would wait for a
// writer), and a path holding a NUL byte is refused rather than taken for
// the file its first part names.
TEST(ValidateGameFileTest, RefusesWhatIsNoRegularFileOrNoWholePath) {
  const file_testing::ScratchDir dir;
  const std::string folder = dir.MakeDir("folder");
  const std::string fifo = dir.MakeFifo("pipe");
  const std::string file = dir.WriteFile("a.dat", "x");
  const std::string cut = file + std::string("\0/b.dat", 7);
  const std::vector<std::pair<std::string, RecordedEvent>> cases = {
      {folder,
       {EventCode::GAME_FILE_NOT_READABLE, {{"GAME_FILE_PATH", folder}}}},
      {fifo, {EventCode::GAME_FILE_NOT_READABLE, {{"GAME_FILE_PATH", fifo}}}},
      {cut,
       {EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
        {{"FILE_PATH", cut}, {"ERROR_MESSAGE", "Invalid argument"}}}},
  };
  for (const auto& [path, event] : cases) {
    absl::StatusOr<FileIdentity> identity;
    EXPECT_TRUE(file_testing::ReturnsWithoutBlocking(
        fifo, [&] { identity = IdentifyGameFile(path); }));
    EXPECT_THAT(EventsOf(identity.status()), ElementsAre(event));
  }
}

// What takes a listed file's place before it is identified is never taken
// for the file: its folder changed since its listing, and the scan says so,
// without opening a FIFO.
TEST(CollectGameFilesTest, AFolderOrFifoInAFilesPlaceIsNoGameFile) {
  for (const bool folder : {true, false}) {
    const file_testing::ScratchDir dir;
    const std::string root = MakeNestedDir(dir, "game");
    const std::string path = WriteNestedFile(dir, "game/a.dat", "x");
    // Changed long ago, so that the change shows whatever the clock.
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, root.c_str(), long_ago, 0), 0);
    GameScanHooksForTesting hooks;
    hooks.before_identifying = [&](const std::string&) {
      ASSERT_EQ(unlink(path.c_str()), 0);
      ASSERT_EQ(folder ? mkdir(path.c_str(), 0755) : mkfifo(path.c_str(), 0644),
                0);
    };
    const ScopedGameScanHooksForTesting scoped(hooks);
    absl::Status status;

    EXPECT_TRUE(file_testing::ReturnsWithoutBlocking(path, [&] {
      status = CollectGameFiles(ConfigWithRoot(root), FileRules()).status();
    }));

    EXPECT_THAT(EventsOf(status),
                ElementsAre(RecordedEvent{
                    EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
                    {{"FILE_PATH", root},
                     {"ERROR_MESSAGE",
                      "the folder changed while the game folder was "
                      "scanned"}}}))
        << (folder ? "folder" : "FIFO");
  }
}

// Where a sandbox refuses to say whether a file may be read, the file is
// opened to find out: a readable file is never reported otherwise.
TEST(ValidateGameFileTest, OpensTheFileWhereAskingIsRefused) {
  const file_testing::ScratchDir dir;
  const std::string readable = dir.WriteFile("a.dat", "x");
  const std::string unreadable = dir.WriteFile("c.dat", "x", /*mode=*/0);
  const std::vector<RecordedEvent> expected = {
      {EventCode::GAME_FILE_NOT_READABLE, {{"GAME_FILE_PATH", unreadable}}}};

  EXPECT_TRUE(file_testing::RunRefusingSystemCall(SYS_faccessat2, EPERM, [&] {
    return ValidateGameFile(readable).ok() &&
           EventsOf(ValidateGameFile(unreadable)) == expected;
  }));
}

// Attribute rules over the game files of a small folder: "game/bin/game.exe",
// "game/config/user.ini", "game/saves/slot.sav" and "game/secret.txt", of
// which only the last is not in the list.
class CollectFileAttributesTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = MakeNestedDir(dir_, "game");
    for (const char* file :
         {"bin/game.exe", "config/user.ini", "saves/slot.sav"}) {
      files_.emplace_back(WriteNestedFile(dir_, std::string("game/") + file),
                          std::string("base/") + file);
    }
    WriteNestedFile(dir_, "game/secret.txt");
  }

  void AddRegexRule(const std::string& pattern, FileAttributeValue value) {
    rules_.attribute_regexes.emplace_back(std::make_unique<RE2>(pattern),
                                          value);
  }

  absl::Status Collect() {
    upload_config_.Clear();
    return CollectFileAttributes(ConfigWithRoot(root_), files_, rules_,
                                 upload_config_);
  }

  // The attributes collected, as (path, attribute) pairs in list order.
  std::vector<std::pair<std::string, FileAttributeValue>> Collected() const {
    std::vector<std::pair<std::string, FileAttributeValue>> collected;
    for (const FileAttribute& a : upload_config_.file_attributes()) {
      collected.emplace_back(a.file_identifier().relative_file_path(),
                             a.attribute());
    }
    return collected;
  }

  file_testing::ScratchDir dir_;
  std::string root_;
  GameFileList files_;
  FileRules rules_;
  ManagedInstallUploadConfig upload_config_;
};

TEST_F(CollectFileAttributesTest, RulesGivingTheSameAttributeCountOnce) {
  rules_.attribute_by_file["config/user.ini"] = kSkipUpdate;
  AddRegexRule("config/.*", kSkipUpdate);
  // Matches the full path only.
  AddRegexRule(".*/game/saves/slot\\.sav", kModifiedOnDevice);

  ASSERT_TRUE(Collect().ok());
  EXPECT_THAT(Collected(),
              ElementsAre(Pair("config/user.ini", kSkipUpdate),
                          Pair("saves/slot.sav", kModifiedOnDevice)));
}

TEST_F(CollectFileAttributesTest, ConflictsHideUnusedRules) {
  rules_.attribute_by_file["config/user.ini"] = kSkipUpdate;
  rules_.attribute_by_file["missing.ini"] = kSkipUpdate;
  AddRegexRule("config/.*", kModifiedOnDevice);
  AddRegexRule("nothing/.*", kSkipUpdate);

  EXPECT_THAT(EventsOf(Collect()),
              ElementsAre(RecordedEvent{
                  EventCode::FILE_MATCHES_MULTIPLE_ATTRIBUTES,
                  {{"FILE_PATH", "config/user.ini"},
                   {"MATCHES", "MODIFIED_ON_DEVICE, SKIP_UPDATE"}}}));
}

// The exact rules by path, then the expressions in the order given.
TEST_F(CollectFileAttributesTest, ReportsEveryRuleThatGaveNoAttribute) {
  rules_.attribute_by_file["secret.txt"] = kSkipUpdate;
  rules_.attribute_by_file["missing.ini"] = kModifiedOnDevice;
  rules_.attribute_by_file["bin/game.exe"] = kSkipUpdate;
  rules_.attribute_by_file["zz/missing.txt"] = kSkipUpdate;
  rules_.attribute_by_file["a/missing.txt"] = kSkipUpdate;
  AddRegexRule("nothing/.*", kSkipUpdate);
  AddRegexRule("saves/.*", kSkipUpdate);
  AddRegexRule("cache/.*", kModifiedOnDevice);

  EXPECT_THAT(EventsOf(Collect()),
              ElementsAre(
                  RecordedEvent{EventCode::ATTRIBUTE_FILE_PATH_NOT_FOUND,
                                {{"FILE_PATH", "a/missing.txt"},
                                 {"ATTRIBUTE", "SKIP_UPDATE"}}},
                  RecordedEvent{EventCode::ATTRIBUTE_FILE_PATH_NOT_FOUND,
                                {{"FILE_PATH", "missing.ini"},
                                 {"ATTRIBUTE", "MODIFIED_ON_DEVICE"}}},
                  RecordedEvent{EventCode::ATTRIBUTE_FOR_EXCLUDED_FILE,
                                {{"FILE_PATH", "secret.txt"},
                                 {"ATTRIBUTE", "SKIP_UPDATE"}}},
                  RecordedEvent{EventCode::ATTRIBUTE_FILE_PATH_NOT_FOUND,
                                {{"FILE_PATH", "zz/missing.txt"},
                                 {"ATTRIBUTE", "SKIP_UPDATE"}}},
                  RecordedEvent{EventCode::UNUSED_ATTRIBUTE_FILE_IDENTIFIER,
                                {{"FILE_IDENTIFIER", "nothing/.*"},
                                 {"ATTRIBUTE", "SKIP_UPDATE"}}},
                  RecordedEvent{EventCode::UNUSED_ATTRIBUTE_FILE_IDENTIFIER,
                                {{"FILE_IDENTIFIER", "cache/.*"},
                                 {"ATTRIBUTE", "MODIFIED_ON_DEVICE"}}}));
}

}  // namespace
}  // namespace torv_kestrane_packaging
