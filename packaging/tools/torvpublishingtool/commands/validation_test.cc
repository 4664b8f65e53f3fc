/*
 * Tests each check of validation.h against the exact single event it returns, using EventsOf and
 * RecordedEvent. The output-path tests also show that probing creates, changes and leaves nothing.
 * IsExecutableFile is driven through ImageFile::Open on files from the testdata folder.
 */
#include "packaging/tools/torvpublishingtool/commands/validation.h"

#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/events_testing.h"
#include "portable/core/file_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;

// Fixture files such as game.exe, dos.exe, library.dll and notes.exe live here, below the source
// tree.
const std::string kTestData =
    TORV_SOURCE_DIR "/packaging/tools/torvpublishingtool/commands/testdata";

std::string TestFile(absl::string_view name) {
  return absl::StrCat(kTestData, "/", name);
}

TEST(ValidateRequiredArgumentTest, NamesTheMissingOption) {
  const absl::flat_hash_set<std::string> given = {"input"};
  EXPECT_TRUE(ValidateRequiredArgument(given, "input").ok());
  // Only presence in the set matters, and the missing name is reported as passed.
  EXPECT_THAT(EventsOf(ValidateRequiredArgument(given, "output")),
              ElementsAre(RecordedEvent{EventCode::MISSING_COMMAND_ARGUMENT,
                                        {{"COMMAND_ARGUMENT", "output"}}}));
}

TEST(ValidateConfigFilePathTest, NeedsTheExactXmlExtension) {
  struct Case {
    const char* path;
    bool ok;
  };
  // Only an exact lowercase ".xml" ending of the whole path passes. Another case, a later suffix,
  // no extension, or ".xml" on a folder element all fail.
  const Case cases[] = {
      {"missing.xml", true},  // existence is the reader's business
      {"/configs/game.xml", true}, {"game.XML", false},
      {"game.xml.bak", false},     {"game", false},
      {"configs.xml/game", false},
  };
  for (const Case& c : cases) {
    const absl::Status status = ValidateConfigFilePath(c.path);
    if (c.ok) {
      EXPECT_TRUE(status.ok()) << c.path << ": " << status;
    } else {
      EXPECT_THAT(EventsOf(status),
                  ElementsAre(RecordedEvent{
                      EventCode::PUBLISHING_CONFIG_INVALID_FILE_TYPE,
                      {{"FILE_PATH", c.path}}}))
          << c.path;
    }
  }
}

// The one event a case expects of ValidateOutputPath, or none.
struct OutputCase {
  // Shown by SCOPED_TRACE; an empty `events` means the case expects OK.
  const char* name;
  std::string path;
  bool force;
  std::vector<RecordedEvent> events;
};

TEST(ValidateOutputPathTest, ReportsTheFirstProblemInOrder) {
  const file_testing::ScratchDir folder;
  const std::string old_bundle = folder.WriteFile("old.wab", "old bundle");
  const std::string old_program = folder.WriteFile("game.exe", "old program");
  const std::string plain_file = folder.WriteFile("plain", "not a folder");
  // Named with ".wab" so that, with force, only writability can fail for this folder, and likewise
  // for the FIFO below.
  const std::string subfolder = folder.MakeDir("sub.wab");
  const std::string fifo = folder.MakeFifo("pipe.wab");
  // Two levels are missing, yet the event names the whole directory part "missing/deeper", not its
  // first missing element.
  const std::string missing_folder = folder.Path("missing/deeper");
  const std::string in_missing = missing_folder + "/b.wab";
  const std::string under_file = plain_file + "/b.wab";
  const std::string new_bundle = folder.Path("new.wab");
  const std::string new_text = folder.Path("new.txt");

  auto event = [](EventCode code, absl::string_view name,
                  absl::string_view value) {
    return std::vector<RecordedEvent>{
        {code, {{std::string(name), std::string(value)}}}};
  };
  // The order shows in pairs. Without force, game.exe stops at the existence check before the
  // extension; with force it passes writability and fails on its extension. A plain file as parent
  // passes the directory check because it exists, then fails writability.
  const OutputCase cases[] = {
      {"new bundle", new_bundle, false, {}},
      {"existing file, no force, wrong extension", old_program, false,
       event(EventCode::OUTPUT_WAB_FILE_ALREADY_EXISTS, "FILE_PATH",
             old_program)},
      {"existing folder, no force", subfolder, false,
       event(EventCode::OUTPUT_WAB_FILE_ALREADY_EXISTS, "FILE_PATH",
             subfolder)},
      {"existing bundle, force", old_bundle, true, {}},
      {"existing file, force, wrong extension", old_program, true,
       event(EventCode::INCORRECT_OUTPUT_WAB_FILE_EXTENSION, "FILE_PATH",
             old_program)},
      {"existing folder, force", subfolder, true,
       event(EventCode::OUTPUT_FILE_NOT_WRITABLE, "FILE_PATH", subfolder)},
      {"FIFO, force", fifo, true,
       event(EventCode::OUTPUT_FILE_NOT_WRITABLE, "FILE_PATH", fifo)},
      {"missing folder", in_missing, false,
       event(EventCode::OUTPUT_DIR_DOES_NOT_EXIST, "DIRECTORY",
             missing_folder)},
      // Holds as root too: nothing can be created below a plain file.
      {"parent is a file", under_file, false,
       event(EventCode::OUTPUT_FILE_NOT_WRITABLE, "FILE_PATH", under_file)},
      {"wrong extension", new_text, false,
       event(EventCode::INCORRECT_OUTPUT_WAB_FILE_EXTENSION, "FILE_PATH",
             new_text)},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EventsOf(ValidateOutputPath(c.path, c.force)), c.events);
  }
  // The probes changed nothing and left nothing behind.
  EXPECT_EQ(*file_util::GetContents(old_bundle), "old bundle");
  // Together with old_bundle above, these show that even forced probes kept each old file's
  // contents and created no file at a new name.
  EXPECT_EQ(*file_util::GetContents(old_program), "old program");
  EXPECT_FALSE(file_util::Exists(new_bundle));
  EXPECT_FALSE(file_util::Exists(new_text));
}

// Out of descriptors, the probe can tell nothing of the path: the event
// names the system's error, never the path as not writable.
TEST(ValidateOutputPathTest, RunningOutOfDescriptorsBlamesNotThePath) {
  const file_testing::ScratchDir folder;
  const std::string output = folder.Path("b.wab");
  absl::Status status;
  {
    // While no descriptor is free, the probe fails with EMFILE, which std::generic_category words
    // as "Too many open files".
    const file_testing::ScopedNoFreeDescriptors none_left;
    status = ValidateOutputPath(output, false);
  }

  // Checked after the block, once descriptors are free again.
  EXPECT_THAT(EventsOf(status),
              ElementsAre(RecordedEvent{
                  EventCode::INTERNAL_ZIP_FILE_CREATION_ERROR,
                  {{"FILE_PATH", output},
                   {"ERROR_MESSAGE", "Too many open files"}}}));
  // An empty listing shows that the probe left no file in the folder.
  EXPECT_EQ(file_testing::ListDir(folder.path()), "");
}

TEST(ValidateOutputPathTest, BareNameIsProbedInTheWorkingDirectory) {
  const file_testing::ScratchDir folder;
  const std::string previous = std::filesystem::current_path().string();
  ASSERT_EQ(chdir(folder.path().c_str()), 0);
  // A bare name has an empty directory part, so the directory check is skipped and the probe works
  // in the current directory.
  const absl::Status status = ValidateOutputPath("bundle.wab", false);
  // Read before changing back, since the relative name means the scratch file only while the
  // scratch folder is current.
  const bool left_behind = file_util::Exists("bundle.wab");
  ASSERT_EQ(chdir(previous.c_str()), 0);
  EXPECT_TRUE(status.ok()) << status;
  EXPECT_FALSE(left_behind);
}

TEST(ValidateConfigVersionTest, NeedsTheSameTextByteForByte) {
  EXPECT_TRUE(ValidateConfigVersion("1.0", kSupportedConfigVersion).ok());
  // These are near misses: "1.00" is the same number, " 1.0" has a leading space, and empty text
  // is no version either.
  for (const char* version : {"2.0", "1.00", " 1.0", ""}) {
    EXPECT_THAT(
        EventsOf(ValidateConfigVersion(version, kSupportedConfigVersion)),
        ElementsAre(RecordedEvent{
            EventCode::PUBLISHING_CONFIG_VERSION_NOT_SUPPORTED,
            {{"SPECIFIED_VERSION", version}, {"SUPPORTED_VERSION", "1.0"}}}))
        << "\"" << version << "\"";
  }
}

TEST(ValidatePackageNameTest, NeedsTwoOrMoreIdentifierSegments) {
  // Upper case, digits and "_" after the first letter are all allowed, even "_" at the end.
  for (const char* name : {"com.example.game", "a.b", "A_1.b2_"}) {
    EXPECT_TRUE(ValidatePackageName(name).ok()) << name;
  }
  // Empty segments from leading, trailing or doubled dots fail the pattern, as do a leading digit
  // or "_", a hyphen, non-ASCII bytes and a trailing space.
  for (const char* name :
       {"game", "", "com..game", ".com.game", "com.game.", "com.1game",
        "com._game", "com.my-game", "com.ga\xC3\xA9me", "com.game "}) {
    // One event for the whole name, however many segments are bad.
    EXPECT_THAT(EventsOf(ValidatePackageName(name)),
                ElementsAre(RecordedEvent{EventCode::INVALID_PACKAGE_NAME,
                                          {{"PACKAGE_NAME", name}}}))
        << name;
  }
  // Every segment is bad here, yet the first failing segment already returns the one event.
  EXPECT_THAT(EventsOf(ValidatePackageName("1a.2b.-c")),
              ElementsAre(RecordedEvent{EventCode::INVALID_PACKAGE_NAME,
                                        {{"PACKAGE_NAME", "1a.2b.-c"}}}));
}

// Whether the file at `path`, opened as the checks open it, is an
// executable: false for what cannot be opened, and never blocking.
bool IsExecutableAt(const std::string& path) {
  // A file that cannot be opened, like missing.exe, is not an executable and never reaches
  // IsExecutableFile.
  const absl::StatusOr<ImageFile> file = ImageFile::Open(path);
  return file.ok() && IsExecutableFile(*file);
}

TEST(IsExecutableFileTest, NeedsAProgramImageNamedExe) {
  struct Case {
    const char* file;
    bool expected;
  };
  // The cases separate the conditions: game.bin fails only on its name, notes.exe only on its
  // content, and library.dll on being a DLL.
  const Case cases[] = {
      {"game.exe", true},      // a 64-bit Windows program
      {"dos.exe", true},       // a plain MS-DOS program
      {"game.bin", false},     // the same program under another extension
      {"library.dll", false},  // a DLL is no program
      {"notes.exe", false},    // text named like a program
      {"notes.txt", false},   {"missing.exe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsExecutableAt(TestFile(c.file)), c.expected) << c.file;
  }
}

TEST(IsExecutableFileTest, ExtensionIsExactAndCaseSensitive) {
  const file_testing::ScratchDir folder;
  for (const char* name : {"GAME.EXE", "game.Exe", ".exe", "game.exe.bak"}) {
    const std::string path = folder.Path(name);
    // Each name holds a copy of the valid game.exe, so only the name can make it fail.
    ASSERT_TRUE(std::filesystem::copy_file(TestFile("game.exe"), path));
    EXPECT_FALSE(IsExecutableAt(path)) << name;
  }
}

TEST(IsExecutableFileTest, FifoAndFolderAreNotExecutableAndDoNotBlock) {
  const file_testing::ScratchDir folder;
  // A FIFO with no writer and a folder both end as false, and the test completes only if opening
  // neither blocks.
  EXPECT_FALSE(IsExecutableAt(folder.MakeFifo("pipe.exe")));
  EXPECT_FALSE(IsExecutableAt(folder.MakeDir("folder.exe")));
}

}  // namespace
}  // namespace torv_kestrane_packaging
