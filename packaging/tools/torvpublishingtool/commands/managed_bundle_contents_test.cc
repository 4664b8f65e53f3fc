#include "packaging/tools/torvpublishingtool/commands/managed_bundle_contents.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/torvpublishingtool/commands/command_test_util.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"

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
// spelled: with a final separator, or through a link to the folder.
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
  }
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

TEST(CollectGameFilesTest, LeavesOutTheOutputAndItsTemporaryFiles) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string kept = WriteNestedFile(dir, "game/game.wab.txt", "x");
  const std::string output = WriteNestedFile(dir, "game/game.wab", "old");
  WriteNestedFile(dir, "game/.wab-0123456789abcdef.tmp", "partial");
  // Another name of the same file is the output too.
  ASSERT_EQ(link(output.c_str(), dir.Path("game/hard.wab").c_str()), 0);
  // The output spelled unlike the scan's paths.
  MakeNestedDir(dir, "game/bin");
  // A temporary name in another folder, and a name that only looks like
  // one, are game files.
  const std::string elsewhere =
      WriteNestedFile(dir, "game/bin/.wab-0123456789abcdef.tmp", "x");
  const std::string similar =
      WriteNestedFile(dir, "game/.wab-0123456789abcdef.tmp.txt", "x");
  const std::string relative_root = std::filesystem::relative(root).string();
  const std::string new_output = WriteNestedFile(dir, "game/new.wab", "x");

  for (const auto& [output_path, expected] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{
           {output, {kept, elsewhere, similar, new_output}},
           {relative_root + "/./bin/../game.wab",
            {kept, elsewhere, similar, new_output}},
           // The temporary names of a folder belong to any output there.
           {relative_root + "/missing.wab",
            {kept, elsewhere, similar, new_output, output,
             dir.Path("game/hard.wab")}},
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

TEST(CollectGameFilesTest, AVerifiedFileMustStayAsItWasVerified) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  const std::string setup = WriteNestedFile(dir, "game/bin/setup.exe", "MZ");
  const std::string data = WriteNestedFile(dir, "game/data.bin", "data");
  GameFileScanOptions options;
  // What the signature check saw, before the file was replaced.
  FileIdentity verified = IdentifyPath(setup).value();
  verified.inode += 1;
  options.verified["bin/setup.exe"] = verified;
  std::vector<FileIdentity> identities;

  const absl::StatusOr<GameFileList> files =
      CollectGameFiles(ConfigWithRoot(root), FileRules(), options, &identities);

  ASSERT_TRUE(files.ok());
  ASSERT_EQ(identities.size(), files->size());
  std::vector<std::pair<std::string, FileIdentity>> packed;
  for (size_t i = 0; i < files->size(); ++i) {
    packed.emplace_back((*files)[i].first, identities[i]);
  }
  EXPECT_THAT(packed,
              UnorderedElementsAre(Pair(setup, verified),
                                   Pair(data, IdentifyPath(data).value())));
}

TEST(CollectGameFilesTest, NamesTheCauseOfAFileItCannotReach) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  // A folder whose path fits, holding a file whose full path does not.
  std::string folder = root;
  while (folder.size() < PATH_MAX - 240) {
    folder += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  }
  const std::string name(250, 'f');
  const int parent = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(parent, 0);
  const int fd = openat(parent, name.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  close(fd);
  close(parent);
  const std::string path = folder + "/" + name;
  ASSERT_GT(path.size(), static_cast<size_t>(PATH_MAX));

  const absl::StatusOr<GameFileList> files =
      CollectGameFiles(ConfigWithRoot(root), FileRules());

  EXPECT_THAT(
      EventsOf(files.status()),
      ElementsAre(RecordedEvent{
          EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
          {{"FILE_PATH", path}, {"ERROR_MESSAGE", "File name too long"}}}));
  // The scratch folder's own clean-up cannot reach it either.
  const int again = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  EXPECT_EQ(unlinkat(again, name.c_str(), 0), 0);
  close(again);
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
