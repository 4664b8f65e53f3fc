#include "packaging/tools/io/zip/archive_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "portable/core/file_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::ListDir;
using file_testing::ScratchDir;

// Writes `contents` into a new archive file for `output`.
std::unique_ptr<ArchiveFile> FileHolding(const std::string& output,
                                         const std::string& contents) {
  absl::StatusOr<std::unique_ptr<ArchiveFile>> file =
      ArchiveFile::Create(output);
  EXPECT_TRUE(file.ok()) << file.status();
  if (!file.ok()) return nullptr;
  EXPECT_EQ(write((*file)->fd(), contents.data(), contents.size()),
            static_cast<ssize_t>(contents.size()));
  return *std::move(file);
}

// Each way a commit can go, with unnamed files and with named ones.
struct CommitCase {
  const char* name;
  // What is at the output path when the commit comes; none when empty.
  std::string there;
  ExistingOutput existing;
  absl::StatusCode code;
  // The output's contents afterwards.
  std::string after;
};

class ArchiveFileTest : public testing::TestWithParam<bool> {
 protected:
  ArchiveFileTest() {
    if (GetParam()) named_.emplace(ArchiveFileSystemForTesting{
                        .unnamed_files = false});
  }

 private:
  absl::optional<ScopedArchiveFileSystemForTesting> named_;
};

TEST_P(ArchiveFileTest, CommitsInOneStepAndLeavesNothingElse) {
  const CommitCase cases[] = {
      {"new output kept", "", ExistingOutput::kKeep, absl::StatusCode::kOk,
       "archive"},
      {"appeared meanwhile, kept", "other", ExistingOutput::kKeep,
       absl::StatusCode::kAlreadyExists, "other"},
      {"new output replaced", "", ExistingOutput::kReplace,
       absl::StatusCode::kOk, "archive"},
      {"appeared meanwhile, replaced", "other", ExistingOutput::kReplace,
       absl::StatusCode::kOk, "archive"},
  };
  for (const CommitCase& c : cases) {
    ScratchDir dir;
    const std::string output = dir.Path("b.wab");
    std::unique_ptr<ArchiveFile> file = FileHolding(output, "archive");
    ASSERT_NE(file, nullptr);
    if (GetParam()) {
      EXPECT_TRUE(IsArchiveTemporaryPath(output, file->temporary_path()));
    } else {
      EXPECT_EQ(ListDir(dir.path()), "") << "a name before the commit";
    }
    if (!c.there.empty()) dir.WriteFile("b.wab", c.there);

    EXPECT_EQ(file->Commit(c.existing).code(), c.code) << c.name;
    file.reset();

    EXPECT_EQ(file_util::GetContents(output).value_or("?"), c.after) << c.name;
    EXPECT_EQ(ListDir(dir.path()), "b.wab") << c.name;
  }
}

TEST_P(ArchiveFileTest, AnUncommittedFileLeavesNothing) {
  ScratchDir dir;
  const std::string output = dir.WriteFile("b.wab", "old");
  std::unique_ptr<ArchiveFile> file = FileHolding(output, "archive");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->temporary_path().empty(), !GetParam());

  file.reset();

  EXPECT_EQ(ListDir(dir.path()), "b.wab");
  EXPECT_EQ(file_util::GetContents(output).value_or("?"), "old");
}

TEST_P(ArchiveFileTest, KeepsThePermissionsOfTheFileItReplaces) {
  ScratchDir dir;
  const std::string output = dir.WriteFile("b.wab", "old", 0604);
  std::unique_ptr<ArchiveFile> file = FileHolding(output, "archive");
  ASSERT_NE(file, nullptr);

  ASSERT_TRUE(file->Commit(ExistingOutput::kReplace).ok());

  struct stat info;
  ASSERT_EQ(stat(output.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0604u);
}

TEST_P(ArchiveFileTest, NamesWhyItCannotBeCreated) {
  ScratchDir dir;
  dir.WriteFile("file", "x");
  dir.MakeDir("folder");
  const std::pair<std::string, std::string> cases[] = {
      {dir.Path("missing/b.wab"),
       "Failure to create temporary file: No such file or directory"},
      {dir.Path("file/b.wab"), "Read error: Not a directory"},
      {dir.Path("folder"), "Operation not supported"},
  };
  for (const auto& [output, message] : cases) {
    EXPECT_EQ(ArchiveFile::Create(output).status().message(), message)
        << output;
  }
  EXPECT_EQ(ListDir(dir.path()), "file,folder");
}

INSTANTIATE_TEST_SUITE_P(Unnamed, ArchiveFileTest, testing::Values(false));
INSTANTIATE_TEST_SUITE_P(Named, ArchiveFileTest, testing::Values(true));

TEST(IsArchiveTemporaryPathTest, KnowsItsOwnNamesOnly) {
  const std::string output = "/g/out/b.wab";
  EXPECT_TRUE(IsArchiveTemporaryPath(output, "/g/out/.wab-0123456789abcdef.tmp"));
  for (const char* other :
       {"/g/out/b.wab", "/g/out/.wab-0123456789abcde.tmp",
        "/g/out/.wab-0123456789abcdef0.tmp", "/g/out/.wab-0123456789ABCDEF.tmp",
        "/g/out/.wab-0123456789abcdeg.tmp", "/g/out/.wab-0123456789abcdef.tm",
        "/g/out/wab-0123456789abcdef.tmp", "/g/out/.wab-0123456789abcdef.tmp~",
        "/g/.wab-0123456789abcdef.tmp", "/g/out/x/.wab-0123456789abcdef.tmp",
        "/g/out/b.wab.0123456789abcdef.tmp"}) {
    EXPECT_FALSE(IsArchiveTemporaryPath(output, other)) << other;
  }
}

}  // namespace
}  // namespace torv_kestrane_packaging
