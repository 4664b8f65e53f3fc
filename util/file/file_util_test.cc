/*
 * Tests the file facade under both path styles. IsAbsolutePath, HasExtension and NormalizePath are
 * checked through case tables, the host normal form against std::filesystem's lexically_normal,
 * and splitting and joining by direct expectations. ProbeTest builds a regular file, a directory,
 * a FIFO, a dangling and a working symbolic link, plus paths that do not exist. It checks each
 * probe's answer for each, that no probe blocks on the FIFO, and that the listing and the file's
 * contents and times are unchanged afterwards.
 */
#include "util/file/file_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "gtest/gtest.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace file_util {
namespace {

using file_testing::ListDir;
using file_testing::ReturnsWithoutBlocking;
using file_testing::RunUnprivileged;
using file_testing::ScratchDir;

constexpr PathStyle kPosix = PathStyle::kPosix;
constexpr PathStyle kWindows = PathStyle::kWindows;

// Paths below are raw strings: a backslash is one backslash.

TEST(IsAbsolutePathTest, WindowsRules) {
  // Windows rules: a drive letter needs a separator after it, and a network root needs two
  // separators then a non-separator, so "\\\x" and "\\" are not absolute. A digit or a non-ASCII
  // byte before ":" is no drive.
  struct Case {
    absl::string_view path;
    bool absolute;
  } cases[] = {
      {R"(C:\x)", true},      {"c:/x", true},         {"C:x", false},
      {"C:", false},          {R"(\x)", false},       {"/x", false},
      {R"(\\server\share)", true}, {"//server", true}, {R"(\/server)", true},
      {R"(\\\x)", false},     {R"(\\)", false},       {"x", false},
      {"", false},            {R"(1:\x)", false},     {"\xC3\xA9:/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAbsolutePath(c.path, kWindows), c.absolute) << c.path;
  }
}

TEST(IsAbsolutePathTest, HostRules) {
  // Host rules look only at a leading "/", so "//server" is absolute, while backslashes and drive
  // letters mean nothing.
  EXPECT_TRUE(IsAbsolutePath("/x"));
  EXPECT_TRUE(IsAbsolutePath("/"));
  EXPECT_TRUE(IsAbsolutePath("//server"));
  EXPECT_FALSE(IsAbsolutePath("x/y"));
  EXPECT_FALSE(IsAbsolutePath(""));
  EXPECT_FALSE(IsAbsolutePath(R"(\x)"));
  EXPECT_FALSE(IsAbsolutePath(R"(C:\x)"));
  EXPECT_FALSE(IsAbsolutePath("C:/x", kPosix));
}

TEST(HasExtensionTest, BothStyles) {
  // Matching is byte for byte and case-sensitive. A trailing separator leaves an empty name, and a
  // leading dot is no extension. A root name such as "C:" or "\\server.wab" is stripped before the
  // name is read.
  struct Case {
    PathStyle style;
    absl::string_view path, extension;
    bool has;
  } cases[] = {
      {kWindows, "out.wab", ".wab", true},
      {kWindows, "out.WAB", ".wab", false},
      {kWindows, R"(dir\out.wab)", ".wab", true},
      {kWindows, R"(out.wab\)", ".wab", false},
      {kWindows, ".wab", ".wab", false},
      {kWindows, "a.b.wab", ".wab", true},
      {kWindows, "x.tar.wab", ".tar.wab", false},
      {kWindows, "out", ".wab", false},
      {kWindows, ".", ".wab", false},
      {kWindows, "..", ".wab", false},
      {kWindows, "out", "", true},
      {kWindows, "C:x.wab", ".wab", true},
      {kWindows, "C:", "", true},
      {kWindows, R"(\\server.wab)", ".wab", false},  // a root name only
      {kWindows, "dir.d/out", "", true},
      {kPosix, "out.wab", ".wab", true},
      {kPosix, "dir/out.wab", ".wab", true},
      {kPosix, "out.wab/", ".wab", false},
      {kPosix, "dir/.wab", ".wab", false},
      {kPosix, R"(a.b\c)", R"(.b\c)", true},  // "\" is no separator here
      {kPosix, "out.", ".", true},
      {kPosix, "dir.d/out", "", true},
      {kPosix, "config.xml", ".xml", true},
      {kPosix, "setup.EXE", ".exe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasExtension(c.path, c.extension, c.style), c.has)
        << c.path << " " << c.extension;
  }
}

TEST(NormalizePathTest, WindowsRules) {
  // Tracing "C:/games/./bin/../data/": the stack gets root name C:, the root directory, games and
  // bin. ".." pops bin, data is pushed, and the final separator asks for a trailing "\", giving
  // "C:\games\data\".
  struct Case {
    absl::string_view path, normal;
  } cases[] = {
      {"", ""},
      {".", "."},
      {"./", "."},
      {"a/./b/", R"(a\b\)"},
      {"C:/games/./bin/../data/", R"(C:\games\data\)"},
      {"a/b/..", R"(a\)"},
      {"a/..", "."},
      {"../x", R"(..\x)"},
      {"/../x", R"(\x)"},
      {"a/b/../../..", ".."},
      {"../", ".."},
      {R"(C:\..)", R"(C:\)"},
      {"C:..", "."},
      {"C:a", "C:a"},
      {"C:a/../b", "C:b"},
      {R"(\\server\share\..\x)", R"(\\server\x)"},
      {"//server/share", R"(\\server\share)"},
      {R"(a\\\b//c)", R"(a\b\c)"},
      {R"(\\\x)", R"(\x)"},
      {R"(bin\..\..\x.exe)", R"(..\x.exe)"},
  };
  // A ".." just under the root directory is dropped, so "/../x" gives "\x". A ".." after the root
  // name "C:" removes it, leaving "." for "C:..". "\\\x" has no root name because its third byte
  // is a separator.
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizePath(c.path, kWindows), c.normal) << c.path;
  }
}

TEST(NormalizePathTest, HostRulesAgreeWithTheStandardLibrary) {
  // Under host rules a backslash is an ordinary byte, so "a\..\b" is a single element, and "..."
  // is a name, not a parent step.
  const absl::string_view paths[] = {
      ".",       "./",        "a/./b/",      "/games/./bin/../data/",
      "a/b/..",  "a/..",      "../x",        "/../x",
      "a/b/../../..", "../",  "/..",         "//a//b",
      "a/.",     "a/b/../",   R"(a\..\b)",   "/",
      "x/../../y", "a/./.",   "...",         "a/.../..",
  };
  for (absl::string_view path : paths) {
    EXPECT_EQ(NormalizePath(path),
              std::filesystem::path(std::string(path)).lexically_normal())
        << path;
  }
  EXPECT_EQ(NormalizePath(""), "");
  EXPECT_EQ(NormalizePath("/games/./bin/../data/"), "/games/data/");
  // The first ".." folds bin away and empties the stack, so the second ".." stays.
  EXPECT_EQ(NormalizePath("bin/../../x.exe"), "../x.exe");
}

TEST(PathTextTest, ToForwardSlashes) {
  EXPECT_EQ(ToForwardSlashes(R"(C:\a\\b)"), "C:/a//b");
  EXPECT_EQ(ToForwardSlashes("a/b.c"), "a/b.c");
  EXPECT_EQ(ToForwardSlashes(""), "");
}

TEST(PathTextTest, SplittingAndJoining) {
  EXPECT_EQ(Basename(R"(C:\tools\tool.exe)", kWindows), "tool.exe");
  EXPECT_EQ(Basename(R"(dir\)", kWindows), "");
  EXPECT_EQ(Dirname("out.wab", kWindows), "");
  EXPECT_EQ(Dirname(R"(C:\out.wab)", kWindows), "C:");
  EXPECT_EQ(Dirname(R"(\out.wab)", kWindows), R"(\)");
  EXPECT_EQ(SplitPath(R"(a\b)", kWindows),
            std::make_pair(absl::string_view("a"), absl::string_view("b")));

  EXPECT_EQ(Basename("/usr/bin/tool"), "tool");
  EXPECT_EQ(Dirname("/usr/bin/tool"), "/usr/bin");
  EXPECT_EQ(Dirname("/out.wab"), "/");
  // Under host rules a Windows path has no separator and is its own base name.
  EXPECT_EQ(Basename(R"(C:\tools\tool.exe)"), R"(C:\tools\tool.exe)");

  EXPECT_EQ(JoinPath("", "x.xml", kWindows), "x.xml");
  EXPECT_EQ(JoinPath(R"(C:\cfg)", "root", kWindows), R"(C:\cfg\root)");
  EXPECT_EQ(JoinPath(R"(C:\cfg\)", R"(\root)", kWindows), R"(C:\cfg\root)");
  EXPECT_EQ(JoinPath("cfg", "root"), "cfg/root");
  EXPECT_EQ(JoinPath("cfg/", "/root"), "cfg/root");
  EXPECT_EQ(JoinPath3("a", "b", "c"), "a/b/c");
  // The expectation keeps the "/" that began "/b" and inserts "\" only before "c".
  EXPECT_EQ(JoinPath3("a", "/b", "c", kWindows), R"(a/b\c)");
}

// One of everything a probe can meet, in a directory of its own.
class ProbeTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so scratch_ must come first; every later member is
  // built inside it.
  ScratchDir scratch_;
  const std::string file_ = scratch_.WriteFile("file.txt", "keep me");
  const std::string dir_ = scratch_.MakeDir("dir");
  const std::string fifo_ = scratch_.MakeFifo("fifo");
  const std::string dangling_ =
      scratch_.MakeSymlink("dangling", scratch_.Path("target"));
  const std::string link_to_file_ = scratch_.MakeSymlink("link", file_);
  // new_path_ and in_missing_dir_ are names only; nothing is made at them.
  const std::string new_path_ = scratch_.Path("new.wab");
  const std::string in_missing_dir_ = scratch_.Path("missing/new.wab");
  // A path below a regular file, where lstat fails with ENOTDIR rather than ENOENT.
  const std::string under_file_ = file_ + "/new.wab";

  // The directory must list exactly these five entries in the tests that check it, so any leftover
  // probe file shows up.
  static constexpr absl::string_view kEverything =
      "dangling,dir,fifo,file.txt,link";
};

TEST_F(ProbeTest, ExistsIsDirectoryIsReadable) {
  struct Case {
    std::string path;
    bool exists, directory, readable;
  } cases[] = {
      {file_, true, false, true},        {dir_, true, true, false},
      {fifo_, true, false, false},       {dangling_, false, false, false},
      {link_to_file_, true, false, true}, {new_path_, false, false, false},
      {under_file_, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Exists(c.path), c.exists) << c.path;
    EXPECT_EQ(IsDirectory(c.path), c.directory) << c.path;
    // Starts opposite to the expected answer, so the check fails unless the probe ran and
    // returned.
    bool readable = !c.readable;
    EXPECT_TRUE(ReturnsWithoutBlocking(fifo_, [&] { readable = IsReadable(c.path); }));
    EXPECT_EQ(readable, c.readable) << c.path;
  }
  EXPECT_EQ(ListDir(scratch_.path()), kEverything);
}

TEST_F(ProbeTest, IsWritableNeverCreatesRemovesOrChangesAFile) {
  struct stat before;
  ASSERT_EQ(stat(file_.c_str(), &before), 0);
  struct Case {
    std::string path;
    bool writable;
  } cases[] = {
      {file_, true},           {link_to_file_, true},
      {new_path_, true},       {dir_, false},
      {fifo_, false},          {dangling_, false},
      {in_missing_dir_, false}, {under_file_, false},
      {new_path_ + std::string("\0x", 2), false},
      {scratch_.Path("new_dir/"), false},
  };
  // The NUL case is refused before any system call. "new_dir/" ends in a separator, so no regular
  // file can be created under that name, and the probe open fails.
  for (const Case& c : cases) {
    bool writable = !c.writable;
    EXPECT_TRUE(ReturnsWithoutBlocking(fifo_, [&] { writable = IsWritable(c.path); }));
    EXPECT_EQ(writable, c.writable) << c.path;
  }
  // Nothing created, nothing removed, the file untouched.
  EXPECT_EQ(ListDir(scratch_.path()), kEverything);
  EXPECT_EQ(*GetContents(file_), "keep me");
  struct stat after;
  ASSERT_EQ(stat(file_.c_str(), &after), 0);
  // Opening without O_TRUNC must leave the contents, size and modification time as they were.
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(ProbeTest, IsWritableHonoursPermissions) {
  // Permission bits bind only an unprivileged process, so each probe runs through RunUnprivileged.
  const std::string read_only = scratch_.WriteFile("read_only", "x", 0444);
  EXPECT_FALSE(RunUnprivileged([&] { return IsWritable(read_only); }));
  const std::string open = scratch_.WriteFile("open", "x", 0666);
  EXPECT_TRUE(RunUnprivileged([&] { return IsWritable(open); }));
  const std::string locked = scratch_.MakeDir("locked");
  ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
  // lstat reports ENOENT for the new name, but the directory's mode 0555 makes the exclusive
  // create fail.
  EXPECT_FALSE(RunUnprivileged([&] { return IsWritable(locked + "/new"); }));
  EXPECT_EQ(*GetContents(read_only), "x");
  EXPECT_EQ(*GetContents(open), "x");
  EXPECT_EQ(ListDir(locked), "");
}

TEST_F(ProbeTest, FileSize) {
  EXPECT_EQ(FileSize(file_), 7u);
  EXPECT_EQ(FileSize(scratch_.WriteFile("empty", "")), 0u);
  // FileSize follows the symbolic link to the file it names.
  EXPECT_EQ(FileSize(link_to_file_), 7u);
  for (const std::string& path : {dir_, fifo_, dangling_, new_path_}) {
    EXPECT_EQ(FileSize(path), absl::nullopt) << path;
  }
}

TEST_F(ProbeTest, WholeFilesPassThroughTheFileLayer) {
  EXPECT_TRUE(SetContents(new_path_, "bundle").ok());
  EXPECT_EQ(*GetContents(new_path_), "bundle");
  EXPECT_EQ(GetContents(dangling_).status(),
            absl::UnknownError("Cannot open file " + dangling_ +
                               ": No such file or directory"));
  EXPECT_TRUE(RecursivelyCreateDir(scratch_.Path("a/b")).ok());
  EXPECT_TRUE(IsDirectory(scratch_.Path("a/b")));
  // An existing regular file at the path makes directory creation report kAlreadyExists.
  EXPECT_EQ(RecursivelyCreateDir(file_).code(),
            absl::StatusCode::kAlreadyExists);
}

}  // namespace
}  // namespace file_util
}  // namespace torv_kestrane_packaging
