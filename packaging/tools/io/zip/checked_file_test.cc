#include "packaging/tools/io/zip/checked_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::NamesTouchedBy;
using file_testing::OpenDescriptors;
using file_testing::ReturnsWithoutBlocking;
using file_testing::ScratchDir;

constexpr char kContents[] = "0123456789";

// Reads the whole file in reads of 4 bytes, calling `between` after the
// first and `after_last` once its bytes were all read, before the read that
// finds its end; the bytes read, or the first failure.
absl::StatusOr<std::string> ReadAll(
    CheckedFile& file, const std::function<void()>& between,
    const std::function<void()>& after_last = nullptr) {
  absl::Status opened = file.Open();
  if (!opened.ok()) return opened;
  std::string bytes;
  char buffer[4];
  for (bool first = true;; first = false) {
    absl::StatusOr<int64_t> read =
        file.ReadAt(bytes.size(), buffer, sizeof(buffer));
    if (!read.ok()) return read.status();
    if (*read == 0) break;
    bytes.append(buffer, *read);
    if (first && between) between();
    if (static_cast<int64_t>(bytes.size()) == file.size() && after_last) {
      after_last();
    }
  }
  absl::Status closed = file.Close();
  if (!closed.ok()) return closed;
  return bytes;
}

TEST(CheckedFileTest, ReadsAnUnchangedFileWhole) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("a.bin", kContents);
  CheckedFile file(path, IdentifyPath(path).value());

  EXPECT_EQ(ReadAll(file, nullptr).value_or("?"), kContents);
}

TEST(CheckedFileTest, RefusesAFileThatIsNoLongerTheOneIdentified) {
  struct Case {
    const char* name;
    // Before the file is opened, after its first read, or after its last.
    std::function<void(const std::string& path, const ScratchDir& dir)> before;
    std::function<void(const std::string& path, const ScratchDir& dir)> during;
    std::function<void(const std::string& path, const ScratchDir& dir)> last =
        nullptr;
    // What the file held when it was identified.
    const char* contents = kContents;
  };
  const auto append = [](const std::string& path, const ScratchDir&) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_EQ(write(fd, "more", 4), 4);
    close(fd);
  };
  const auto replace = [](const std::string& path, const ScratchDir& dir) {
    dir.WriteFile("new", kContents);
    ASSERT_EQ(rename(dir.Path("new").c_str(), path.c_str()), 0);
  };
  const Case cases[] = {
      {"deleted",
       [](const std::string& path, const ScratchDir&) {
         ASSERT_EQ(unlink(path.c_str()), 0);
       },
       nullptr},
      {"replaced by a copy", replace, nullptr},
      {"replaced by a FIFO",
       [](const std::string& path, const ScratchDir&) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
       },
       nullptr},
      {"replaced by a link to a copy",
       [](const std::string& path, const ScratchDir& dir) {
         dir.WriteFile("copy", kContents);
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink(dir.Path("copy").c_str(), path.c_str()), 0);
       },
       nullptr},
      {"shrunk while read", nullptr,
       [](const std::string& path, const ScratchDir&) {
         ASSERT_EQ(truncate(path.c_str(), 6), 0);
       }},
      {"grown while read", nullptr, append},
      {"appended after the last read", nullptr, nullptr, append},
      {"cut to half before the next read", nullptr,
       [](const std::string& path, const ScratchDir&) {
         ASSERT_EQ(truncate(path.c_str(), 2), 0);
       }},
      // Its size stays: only its times tell, when the file is checked once
      // its bytes were read.
      {"rewritten in place where it was read", nullptr,
       [](const std::string& path, const ScratchDir&) {
         const int fd = open(path.c_str(), O_WRONLY);
         ASSERT_EQ(pwrite(fd, "abcd", 4, 0), 4);
         close(fd);
       }},
      {"shrunk and grown back while read", nullptr,
       [](const std::string& path, const ScratchDir&) {
         ASSERT_EQ(truncate(path.c_str(), 0), 0);
         ASSERT_TRUE(file_util::SetContents(path, "abcdefghij").ok());
       }},
      {"replaced while read", nullptr, replace},
      // No byte of it is read: only the check at its end can tell.
      {"empty, written to before it was opened",
       [](const std::string& path, const ScratchDir&) {
         ASSERT_TRUE(file_util::SetContents(path, kContents).ok());
       },
       nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string path = dir.WriteFile("a.bin", c.contents);
    // Written long ago, so that a rewrite shows in its times whatever the
    // clock's resolution.
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
    const std::set<int> open_before = OpenDescriptors();
    absl::StatusOr<std::string> read;
    {
      CheckedFile file(path, IdentifyPath(path).value());
      if (c.before) c.before(path, dir);

      ASSERT_TRUE(ReturnsWithoutBlocking(path, [&] {
        read = ReadAll(
            file, [&] { if (c.during) c.during(path, dir); },
            [&] { if (c.last) c.last(path, dir); });
      })) << c.name;
    }

    EXPECT_EQ(read.status().message(), kFileChangedMessage) << c.name;
    // Nor is the refused file held open: a removed one would keep its room
    // on disk for as long as the process lives.
    EXPECT_EQ(OpenDescriptors(), open_before) << c.name;
  }
}

// A link that took the file's place is refused without being followed: what
// it points to, which may be a device or another program's FIFO, is not
// even opened.
TEST(CheckedFileTest, NeverOpensWhatALinkInItsPlacePointsTo) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("a.bin", kContents);
  const std::string elsewhere = dir.MakeDir("elsewhere");
  const std::string target = dir.WriteFile("elsewhere/copy", kContents);
  CheckedFile file(path, IdentifyPath(path).value());
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  absl::StatusOr<std::string> read;

  const std::set<std::string> touched = NamesTouchedBy(
      elsewhere, [&] { read = ReadAll(file, nullptr); });

  EXPECT_EQ(read.status().message(), kFileChangedMessage);
  EXPECT_EQ(touched, std::set<std::string>{});
}

// A read never goes past the size the file was identified with, whatever
// the file holds now or the caller asks for.
TEST(CheckedFileTest, ReadsNoFurtherThanTheIdentifiedSize) {
  ScratchDir dir;
  const std::string path = dir.WriteFile("a.bin", kContents);
  CheckedFile file(path, IdentifyPath(path).value());
  ASSERT_TRUE(file.Open().ok());
  char buffer[100];

  const absl::StatusOr<int64_t> read = file.ReadAt(6, buffer, sizeof(buffer));

  ASSERT_TRUE(read.ok()) << read.status();
  EXPECT_EQ(std::string(buffer, *read), "6789");
  EXPECT_EQ(file.ReadAt(10, buffer, sizeof(buffer)).value_or(-1), 0);
  EXPECT_TRUE(file.Close().ok());
}


// A file of a folder held open is opened below it: a link swapped in for a
// folder on its way is not followed, and what it points to is not opened.
TEST(CheckedFileTest, OpensAFileOfAFolderHeldOpenThroughNoLink) {
  ScratchDir dir;
  dir.MakeDir("game");
  dir.MakeDir("game/sub");
  const std::string path = dir.WriteFile("game/sub/a.bin", kContents);
  const std::string outside = dir.MakeDir("outside");
  dir.WriteFile("outside/a.bin", kContents);
  const ConfinedFolder game(
      dir.Path("game"),
      open(dir.Path("game").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  CheckedFile unchanged(path, IdentifyPath(path).value(), &game);
  EXPECT_EQ(ReadAll(unchanged, nullptr).value_or("?"), kContents);

  CheckedFile file(path, IdentifyPath(path).value(), &game);
  ASSERT_EQ(rename(dir.Path("game/sub").c_str(), dir.Path("game/moved").c_str()),
            0);
  ASSERT_EQ(symlink(outside.c_str(), dir.Path("game/sub").c_str()), 0);
  absl::StatusOr<std::string> read;

  const std::set<std::string> touched =
      NamesTouchedBy(outside, [&] { read = ReadAll(file, nullptr); });

  EXPECT_EQ(read.status().message(), kFileChangedMessage);
  EXPECT_EQ(touched, std::set<std::string>{});
}

// A file must end at its size: one that gives more bytes than its size says,
// as the files of /proc do (and those of some FUSE and network file systems
// can), is refused rather than packed cut short; an empty file is read as
// empty.
TEST(CheckedFileTest, RefusesAFileThatGoesOnPastItsSize) {
  ScratchDir dir;
  const std::string empty = dir.WriteFile("empty.bin", "");
  CheckedFile empty_file(empty, IdentifyPath(empty).value());
  EXPECT_EQ(ReadAll(empty_file, nullptr).value_or("?"), "");

  const std::string longer = "/proc/version";
  const FileIdentity identity = IdentifyPath(longer).value();
  ASSERT_TRUE(identity.IsRegularFile());
  ASSERT_EQ(identity.size, 0);
  CheckedFile file(longer, identity);

  EXPECT_EQ(ReadAll(file, nullptr).status().message(), kFileChangedMessage);
}

}  // namespace
}  // namespace torv_kestrane_packaging
