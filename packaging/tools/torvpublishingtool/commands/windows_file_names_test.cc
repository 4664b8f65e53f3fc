#include "packaging/tools/torvpublishingtool/commands/windows_file_names.h"

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/torvpublishingtool/commands/command_test_util.h"
#include "packaging/tools/torvpublishingtool/commands/managed_bundle_contents.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Pair;
using ::testing::UnorderedElementsAreArray;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using ::torv_kestrane_packaging::events_testing::EventsOf;
using ::torv_kestrane_packaging::events_testing::RecordedEvent;

// Names no Windows file system can hold, one of each kind.
const char* const kUnholdableNames[] = {
    // Device names, in any case, with or without an extension, with spaces
    // before the extension, and with the superscript digits of Latin-1.
    "CON", "con", "Prn.txt", "aux.tar.gz", "NUL", "nul .txt", "COM1",
    "com9.log", "LPT1", "Lpt7.dat", "COM\xC2\xB9", "lpt\xC2\xB3.txt",
    // Characters Windows refuses.
    "a<b", "a>b", "a:b", "a\"b", "a|b", "a?b", "a*b", "a\\b",
    // Control characters.
    "bell\x07", "tab\there", "line\nfeed", "\x1F",
    // A trailing dot or space.
    "name.", "name ", "...",
    // Bytes that are not UTF-8: Latin-1, an overlong "/", a surrogate, a
    // code point above U+10FFFF, a cut-off character, a stray continuation.
    "caf\xE9", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "euro\xE2\x82",
    "\x80"};

// Names that look close but are fine on Windows.
const char* const kHoldableNames[] = {
    // Not device names: COM0 and LPT0 are ordinary names, as are longer
    // names, device names as extensions and other superscripts.
    "COM0", "lpt0.txt", "COM10", "LPT1x", "CONSOLE", "NULL.txt", "x.CON", "COM",
    "COM\xE2\x81\xB4", "con_",
    // Dots and spaces anywhere but at the end.
    ".hidden", "..data", "a b", " leading", "v1.2.txt",
    // Non-ASCII UTF-8, up to four bytes a character; DEL is no control
    // character to Windows.
    "spiel-\xC3\xBC\xE2\x82\xAC.exe", "\xF0\x9F\x8E\xAE",
    "\xE6\x97\xA5\xE6\x9C\xAC", "del\x7F",
    // Letters without an upper-case form in Windows' case table, each beside
    // the capital that Unicode gives it: dotless i and I, long s and S, final
    // and capital sigma, micro sign and capital mu, and the title-case
    // digraphs Dž, Lj, Nj and Dz beside DŽ, LJ, NJ and DZ.
    "\xC4\xB1.txt", "I.txt", "\xC5\xBF.txt", "S.txt", "\xCF\x82", "\xCE\xA3",
    "\xC2\xB5", "\xCE\x9C", "\xC7\x85", "\xC7\x84", "\xC7\x88", "\xC7\x87",
    "\xC7\x8B", "\xC7\x8A", "\xC7\xB2", "\xC7\xB1",
    // Deseret long I, small and capital: above the Basic Multilingual Plane
    // every character compares as itself.
    "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"};

TEST(IsWindowsFileNameTest, RefusesWhatWindowsCannotHold) {
  for (const char* name : kUnholdableNames) {
    EXPECT_FALSE(IsWindowsFileName(name)) << testing::PrintToString(name);
  }
  EXPECT_FALSE(IsWindowsFileName(""));
}

TEST(IsWindowsFileNameTest, AcceptsWhatWindowsCanHold) {
  for (const char* name : kHoldableNames) {
    EXPECT_TRUE(IsWindowsFileName(name)) << testing::PrintToString(name);
  }
}

TEST(WindowsNameKeyTest, EqualsForNamesWindowsTakesForOne) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"Readme.TXT", "README.txt", true},
      {"Data", "data", true},
      {"\xC3\x84rger", "\xC3\xA4rger", true},  // Ärger, ärger
      {"\xCE\xA3", "\xCF\x83", true},          // capital and small sigma
      {"\xD0\x96", "\xD0\xB6", true},          // Cyrillic zhe
      {"\xEF\xBC\xA1", "\xEF\xBD\x81", true},  // fullwidth A and a
      {"a", "b", false},
      // Letters that Windows' case table leaves as they are, though Unicode
      // gives them a capital: dotless i, long s, final sigma, micro sign and
      // the title-case digraphs Dž, Lj, Nj and Dz.
      {"\xC4\xB1.txt", "I.txt", false},
      {"\xC5\xBF.txt", "S.txt", false},
      {"\xCF\x82", "\xCE\xA3", false},
      {"\xCF\x82", "\xCF\x83", false},
      {"\xC2\xB5", "\xCE\x9C", false},
      {"\xC7\x85", "\xC7\x84", false},
      {"\xC7\x88", "\xC7\x87", false},
      {"\xC7\x8B", "\xC7\x8A", false},
      {"\xC7\xB2", "\xC7\xB1", false},
      // Simple mappings only: sharp s has no single uppercase letter.
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false},
      // No normalisation: precomposed and decomposed e acute differ.
      {"\xC3\xA9", "e\xCC\x81", false},
      // Above the Basic Multilingual Plane: Deseret long I, capital and
      // small.
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", false},
      // Bytes that are not UTF-8 stay as they are.
      {"\xE9", "\xC9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(c.a) << " "
                                    << testing::PrintToString(c.b));
    EXPECT_EQ(WindowsNameKey(c.a) == WindowsNameKey(c.b), c.same);
  }
}

TEST(FindPathsWindowsCannotHoldTest, FindsEveryMemberOfACaseClash) {
  struct Case {
    std::vector<absl::string_view> paths;
    std::vector<size_t> found;
  };
  const Case cases[] = {
      {{"A.txt", "b.txt", "a.txt"}, {0, 2}},
      // Two spellings of a folder: every file below either of them.
      {{"Data/x.dat", "other/x.dat", "data/y.dat", "Data/z.dat"}, {0, 2, 3}},
      // Two files of one folder below the root, apart only in the case of
      // their last letter.
      {{"dir/a", "dir/b", "dir/A"}, {0, 2}},
      // Letters whose capital in Unicode is no capital to Windows.
      {{"\xC4\xB1.txt", "I.txt", "\xCF\x82", "\xCE\xA3", "\xC2\xB5",
        "\xCE\x9C"},
       {}},
      // A file and a folder.
      {{"save", "SAVE/slot.sav"}, {0, 1}},
      // Three spellings of one name, beside a name that only looks alike.
      {{"Stra\xC3\x9F"
        "e",
        "STRASSE", "strasse"},
       {1, 2}},
      // One spelling, met again, is no clash.
      {{"Data/x.dat", "Data/y.dat", "Data/x.dat"}, {}},
      // A path with a name Windows cannot hold, and a clash with its folder.
      {{"ok.txt", "bin/nul.dll", "Docs/a?.txt", "docs/b.txt"}, {1, 2, 3}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.paths));
    EXPECT_THAT(FindPathsWindowsCannotHold(c.paths), ElementsAreArray(c.found));
  }
}

RecordedEvent InvalidPathEvent(const std::string& path,
                               const std::string& root) {
  return {EventCode::INVALID_RELATIVE_PATH,
          {{"PATH", path}, {"ROOT_FOLDER_PATH", root}}};
}

ZebTorvPublishingConfig ConfigWithRoot(const std::string& root) {
  ZebTorvPublishingConfig config;
  config.root_folder_path = root;
  return config;
}

// The game-folder scan reports, in one report, every included game file
// whose name Windows cannot hold, and nothing of names it can hold or of
// excluded files.
TEST(CollectGameFilesTest, RejectsEveryNameWindowsCannotHold) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  std::vector<RecordedEvent> expected;
  for (const char* name : kUnholdableNames) {
    // A "\" is reported by the scan itself, the same way.
    const std::string relative = absl::StrCat("data/", name);
    WriteNestedFile(dir, absl::StrCat("game/", relative), "x");
    expected.push_back(InvalidPathEvent(relative, root));
  }
  WriteNestedFile(dir, "game/CON/readme.txt", "x");
  expected.push_back(InvalidPathEvent("CON/readme.txt", root));
  for (const char* relative :
       {"Saves/a.sav", "saves/b.sav", "A.txt", "a.txt", "dir/a", "dir/A"}) {
    WriteNestedFile(dir, absl::StrCat("game/", relative), "x");
    expected.push_back(InvalidPathEvent(relative, root));
  }
  for (const char* name : kHoldableNames) {
    WriteNestedFile(dir, absl::StrCat("game/fine/", name), "x");
  }
  // Excluded files are skipped before their names are looked at, and do
  // not clash with the files that the bundle holds.
  WriteNestedFile(dir, "game/logs/NUL.log", "x");
  WriteNestedFile(dir, "game/logs/a?.log", "x");
  WriteNestedFile(dir, "game/Logs/readme.txt", "x");
  FileRules rules;
  rules.excluded_regexes.push_back(std::make_unique<RE2>("logs/.*"));

  EXPECT_THAT(EventsOf(CollectGameFiles(ConfigWithRoot(root), rules).status()),
              UnorderedElementsAreArray(expected));
}

TEST(CollectGameFilesTest, ListsNamesWindowsCanHold) {
  const file_testing::ScratchDir dir;
  const std::string root = MakeNestedDir(dir, "game");
  std::vector<testing::Matcher<std::pair<std::string, std::string>>> expected;
  for (const char* name : kHoldableNames) {
    const std::string path = WriteNestedFile(dir, absl::StrCat("game/", name));
    expected.push_back(Pair(path, absl::StrCat("base/", name)));
  }
  const absl::StatusOr<GameFileList> files =
      CollectGameFiles(ConfigWithRoot(root), FileRules());
  ASSERT_TRUE(files.ok()) << files.status();
  EXPECT_THAT(*files, UnorderedElementsAreArray(expected));
}

}  // namespace
}  // namespace torv_kestrane_packaging
