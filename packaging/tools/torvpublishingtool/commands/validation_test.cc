#include "packaging/tools/torvpublishingtool/commands/validation.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

const std::string kTestData =
    TORV_SOURCE_DIR "/packaging/tools/torvpublishingtool/commands/testdata";

std::string TestFile(absl::string_view name) {
  return absl::StrCat(kTestData, "/", name);
}

TEST(IsExecutableFileTest, NeedsAProgramImageNamedExe) {
  struct Case {
    const char* file;
    bool expected;
  };
  const Case cases[] = {
      {"game.exe", true},      // a 64-bit Windows program
      {"dos.exe", true},       // a plain MS-DOS program
      {"game.bin", false},     // the same program under another extension
      {"library.dll", false},  // a DLL is no program
      {"notes.exe", false},    // text named like a program
      {"notes.txt", false},   {"missing.exe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsExecutableFile(TestFile(c.file)), c.expected) << c.file;
  }
}

TEST(IsExecutableFileTest, ExtensionIsExactAndCaseSensitive) {
  std::string folder = testing::TempDir() + "executables_XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  for (const char* name : {"GAME.EXE", "game.Exe", ".exe", "game.exe.bak"}) {
    std::string path = absl::StrCat(folder, "/", name);
    ASSERT_TRUE(std::filesystem::copy_file(TestFile("game.exe"), path));
    EXPECT_FALSE(IsExecutableFile(path)) << name;
  }
}

TEST(IsExecutableFileTest, FifoAndFolderAreNotExecutableAndDoNotBlock) {
  std::string folder = testing::TempDir() + "executables_XXXXXX";
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  std::string fifo = folder + "/pipe.exe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(IsExecutableFile(fifo));
  std::string directory = folder + "/folder.exe";
  ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  EXPECT_FALSE(IsExecutableFile(directory));
}

}  // namespace
}  // namespace torv_kestrane_packaging
