/*
 * Tests the file helpers: joining and splitting paths in POSIX and Windows style, probing
 * existence, type and readability, reading and writing whole files, renaming, deleting and
 * creating directories, sharing descriptors through SharedFd, reading and writing through
 * descriptors, and naming and creating temporary files. Most probes run in FileProbeTest's scratch
 * directory, which holds one file of each kind a probe can meet, plus a missing name and a path
 * under a regular file. Error tests compare whole statuses, so both the status code and the
 * message text, usually a verb phrase, the path and the errno text, are part of what is checked.
 * Helpers from file_testing keep a FIFO from blocking a test, record which names a call opens, and
 * run code without privileges.
 */
#include "portable/core/file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace file {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using file_testing::ListDir;
using file_testing::NamesTouchedBy;
using file_testing::ReturnsWithoutBlocking;
using file_testing::RunUnprivileged;
using file_testing::ScratchDir;

// Short aliases so that each case in the tables fits on one line.
constexpr PathStyle kPosix = PathStyle::kPosix;
constexpr PathStyle kWindows = PathStyle::kWindows;

// Paths below are raw strings: a backslash is one backslash.

TEST(JoinPathTest, BothStyles) {
  struct Case {
    PathStyle style;
    absl::string_view first, second, joined;
  } cases[] = {
      {kWindows, "a/", "/b", "a/b"},
      {kWindows, "a", "b", R"(a\b)"},
      {kWindows, "a/", "b", "a/b"},
      {kWindows, "a", R"(\b)", R"(a\b)"},
      {kWindows, "", "b", "b"},
      {kWindows, "a", "", "a"},
      {kWindows, R"(a\\)", R"(\\b)", R"(a\\\b)"},  // one character dropped
      {kWindows, R"(C:\cfg)", "root", R"(C:\cfg\root)"},
      {kPosix, "a", "b", "a/b"},
      {kPosix, "a/", "/b", "a/b"},
      {kPosix, "a", "/b", "a/b"},
      {kPosix, "", "b", "b"},
      {kPosix, "a", "", "a"},
      {kPosix, "a", R"(\b)", R"(a/\b)"},  // "\" is an ordinary character
      {kPosix, "a//", "//b", "a///b"},
  };
  // An empty side yields the other side unchanged; if neither side has a separator at the join,
  // the style's own is inserted; if both do, one is dropped, so "a\\" + "\\b" gives three
  // backslashes.
  for (const Case& c : cases) {
    EXPECT_EQ(JoinPath(c.first, c.second, c.style), c.joined)
        << c.first << " + " << c.second;
  }
  // No style means the host's rules, and the expected "/" assumes a POSIX host.
  EXPECT_EQ(JoinPath("cfg", "root"), "cfg/root");  // the host's rules
}

TEST(JoinPathTest, JoinPathList) {
  // With false, a piece that starts with "/" is still appended, its own slash serving as the
  // separator; with true, an absolute piece discards everything before it, so {"a", "/b", "c"}
  // gives "/b\c" in Windows style. Empty pieces are skipped, and an empty list gives "".
  EXPECT_EQ(JoinPathList(false, {"a", "/b/", "c"}, kWindows), "a/b/c");
  EXPECT_EQ(JoinPathList(true, {"a", "/b", "c"}, kWindows), R"(/b\c)");
  EXPECT_EQ(JoinPathList(false, {"a", "", "b"}, kWindows), R"(a\b)");
  EXPECT_EQ(JoinPathList(false, {"a", "/b/", "c"}), "a/b/c");
  EXPECT_EQ(JoinPathList(true, {"a", "/b", "c"}), "/b/c");
  EXPECT_EQ(JoinPathList(false, {"a", "/b", "c"}), "a/b/c");
  EXPECT_EQ(JoinPathList(false, {"", "a", ""}), "a");
  EXPECT_EQ(JoinPathList(false, {}), "");
}

TEST(SplitPathTest, BothStyles) {
  struct Case {
    PathStyle style;
    absl::string_view path, dir, base;
  } cases[] = {
      {kWindows, R"(C:\games\run.exe)", R"(C:\games)", "run.exe"},
      {kWindows, "run.exe", "", "run.exe"},
      {kWindows, R"(\x)", R"(\)", "x"},
      {kWindows, R"(dir\)", "dir", ""},
      {kWindows, R"(C:\x)", "C:", "x"},
      {kWindows, "a/b\\c", "a/b", "c"},
      {kWindows, "", "", ""},
      {kPosix, "/games/run.exe", "/games", "run.exe"},
      {kPosix, "run.exe", "", "run.exe"},
      {kPosix, "/x", "/", "x"},
      {kPosix, "/", "/", ""},
      {kPosix, "dir/", "dir", ""},
      {kPosix, R"(a\b)", "", R"(a\b)"},
      {kPosix, "", "", ""},
  };
  // Windows style splits at "/" or "\" and keeps a lone root or drive as the directory ("\x" gives
  // "\", "C:\x" gives "C:"); POSIX style splits only at "/". A trailing separator leaves an empty
  // base.
  for (const Case& c : cases) {
    const auto [dir, base] = SplitPath(c.path, c.style);
    EXPECT_EQ(dir, c.dir) << c.path;
    EXPECT_EQ(base, c.base) << c.path;
    EXPECT_EQ(Dirname(c.path, c.style), c.dir);
    EXPECT_EQ(Basename(c.path, c.style), c.base);
    // Views into the argument.
    EXPECT_TRUE(base.empty() || base.data() >= c.path.data());
  }
}

// A directory with one of everything a probe can meet.
class FileProbeTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so scratch_ must come first; every test gets a
  // fresh directory.
  ScratchDir scratch_;
  const std::string file_ = scratch_.WriteFile("file.txt", "text");
  const std::string dir_ = scratch_.MakeDir("dir");
  const std::string fifo_ = scratch_.MakeFifo("fifo");
  // The target is never created, so this link dangles.
  const std::string dangling_ =
      scratch_.MakeSymlink("dangling", scratch_.Path("gone"));
  const std::string link_to_dir_ = scratch_.MakeSymlink("link_to_dir", dir_);
  const std::string missing_ = scratch_.Path("missing");
  // Its parent is a regular file, so every lookup of it fails with "Not a directory".
  const std::string under_file_ = file_ + "/child";
};

TEST_F(FileProbeTest, ExistsAndIsDirectory) {
  struct Case {
    std::string path;
    bool exists, directory;
  } cases[] = {
      {file_, true, false},      {dir_, true, true},
      {fifo_, true, false},      {dangling_, false, false},
      {link_to_dir_, true, true}, {missing_, false, false},
      {under_file_, false, false}, {"", false, false},
      {file_ + std::string("\0x", 2), false, false},
  };
  // Both probes follow links: link_to_dir counts as a directory and the dangling link as absent. A
  // path with an embedded NUL is absent too, rather than being cut short at the NUL.
  for (const Case& c : cases) {
    EXPECT_EQ(Exists(c.path), c.exists) << c.path;
    EXPECT_EQ(IsDirectory(c.path), c.directory) << c.path;
  }
}

TEST_F(FileProbeTest, IsReadableOnlyForRegularFiles) {
  EXPECT_TRUE(IsReadable(file_));
  for (const std::string& path :
       {dir_, dangling_, link_to_dir_, missing_, under_file_}) {
    EXPECT_FALSE(IsReadable(path)) << path;
  }
  // Starts true, so the false checked below can only come from IsReadable itself.
  bool readable = true;
  EXPECT_TRUE(ReturnsWithoutBlocking(fifo_, [&] { readable = IsReadable(fifo_); }));
  EXPECT_FALSE(readable);
  // The listing shows the probes left the directory exactly as the fixture made it.
  EXPECT_EQ(ListDir(scratch_.path()),
            "dangling,dir,fifo,file.txt,link_to_dir");
}

// The type is tested before anything is opened: a FIFO, which may be
// another program's, or a folder is refused without being opened at all.
TEST_F(FileProbeTest, CheckReadableOpensNothingButRegularFiles) {
  // An empty set means none of the three paths was opened, not even the FIFO, whose open could
  // block or be seen by another program.
  const std::set<std::string> touched = NamesTouchedBy(scratch_.path(), [&] {
    for (const std::string& path : {dir_, fifo_, link_to_dir_}) {
      EXPECT_EQ(CheckReadable(path),
                absl::FailedPreconditionError("Not a regular file"))
          << path;
    }
  });

  EXPECT_EQ(touched, std::set<std::string>{});
}

TEST_F(FileProbeTest, IsReadableHonoursPermissions) {
  const std::string secret = scratch_.WriteFile("secret", "x", 0200);
  // Mode 0200 lets only the owner write, so a caller without privileges cannot read the file.
  EXPECT_FALSE(RunUnprivileged([&] { return IsReadable(secret); }));
  const std::string open = scratch_.WriteFile("open", "x", 0644);
  EXPECT_TRUE(RunUnprivileged([&] { return IsReadable(open); }));
}

TEST_F(FileProbeTest, GetContentsReadsWholeFiles) {
  // A NUL and a 0xFF byte show the contents are taken as bytes, not as a C string.
  const std::string binary("a\0\xFF\n", 4);
  EXPECT_EQ(*GetContents(scratch_.WriteFile("binary", binary)), binary);
  EXPECT_EQ(*GetContents(scratch_.WriteFile("empty", "")), "");

  // The out parameter is overwritten, not appended to.
  std::string out = "unchanged";
  EXPECT_TRUE(GetContents(file_, &out).ok());
  EXPECT_EQ(out, "text");
}

TEST_F(FileProbeTest, GetContentsFailures) {
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {missing_, "Cannot open file " + missing_ + ": No such file or directory"},
      {under_file_, "Cannot open file " + under_file_ + ": Not a directory"},
      {dir_, "Cannot read file " + dir_ + ": Is a directory"},
      {fifo_, "Cannot read file " + fifo_ + ": not a regular file"},
  };
  // Failures at open say "Cannot open" and carry errno text; failures after it say "Cannot read",
  // and the FIFO gets the library's own lowercase message. The guard keeps a FIFO open from
  // hanging the test.
  for (const Case& c : cases) {
    absl::StatusOr<std::string> contents;
    EXPECT_TRUE(ReturnsWithoutBlocking(
        fifo_, [&] { contents = GetContents(c.path); }));
    EXPECT_EQ(contents.status(), absl::UnknownError(c.message));

    // A failed read leaves the out parameter as it was.
    std::string out = "unchanged";
    EXPECT_EQ(GetContents(c.path, &out).code(), absl::StatusCode::kUnknown);
    EXPECT_EQ(out, "unchanged");
  }
}

// A file that holds fewer bytes than its size says, as one cut while it is
// read does, is an error rather than contents padded with zero bytes. A
// sysfs file says it holds a page and holds a line.
TEST(GetContentsTest, AShortReadIsAnError) {
  const std::string path = "/sys/devices/system/cpu/online";
  struct stat st;
  // Only a file whose reported size exceeds its real contents exercises the check.
  if (stat(path.c_str(), &st) != 0 || st.st_size <= 64) {
    GTEST_SKIP() << "no sysfs file larger than its contents";
  }

  const absl::StatusOr<std::string> contents = GetContents(path);

  EXPECT_EQ(contents.status().code(), absl::StatusCode::kUnknown);
  // The message gives the bytes actually read against the size that stat reported.
  EXPECT_THAT(std::string(contents.status().message()),
              MatchesRegex(absl::StrCat("Cannot read file ", path,
                                        ": read [0-9]+ of ", st.st_size,
                                        " bytes")));
}

TEST_F(FileProbeTest, SetContentsCreatesWithUmaskedModeAndReplaces) {
  // Umask 027 clears group write and every bit for others; the 0640 result shows the creation mode
  // passes through it. The old mask is restored at once so later tests are unaffected.
  const mode_t old_umask = umask(027);
  const std::string path = scratch_.Path("new");
  EXPECT_TRUE(SetContents(path, std::string("x\0y", 3)).ok());
  umask(old_umask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  EXPECT_EQ(*GetContents(path), std::string("x\0y", 3));

  // Empty contents truncate an existing file.
  EXPECT_TRUE(SetContents(file_, "").ok());
  EXPECT_EQ(*GetContents(file_), "");
}

TEST_F(FileProbeTest, SetContentsFailures) {
  EXPECT_EQ(SetContents(under_file_, "x"),
            absl::UnknownError("Cannot open file " + under_file_ +
                               ": Not a directory"));
  EXPECT_EQ(SetContents(dir_, "x"),
            absl::UnknownError("Cannot open file " + dir_ + ": Is a directory"));
  // A FIFO without a reader fails at once instead of waiting for one.
  absl::Status status;
  EXPECT_TRUE(ReturnsWithoutBlocking(fifo_, [&] { status = SetContents(fifo_, "x"); }));
  EXPECT_THAT(std::string(status.message()), StartsWith("Cannot open file " + fifo_));
}

TEST(SetContentsTest, AFailedWriteIsAnError) {
  // /dev/full opens fine, but every write of one or more bytes fails with ENOSPC.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(SetContents("/dev/full", "data"),
            absl::UnknownError(
                "Cannot write file /dev/full: No space left on device"));
  // Empty contents issue no write that could fail.
  EXPECT_TRUE(SetContents("/dev/full", "").ok());
}

TEST_F(FileProbeTest, RenameDeleteCreateDir) {
  const std::string moved = scratch_.Path("moved.txt");
  EXPECT_TRUE(Rename(file_, moved).ok());
  EXPECT_EQ(*GetContents(moved), "text");
  // The source is gone after the first rename; the message names both paths.
  EXPECT_EQ(Rename(file_, moved),
            absl::UnknownError(absl::StrCat("Cannot rename file ", file_, " to ",
                                            moved,
                                            ": No such file or directory")));
  EXPECT_TRUE(Delete(moved).ok());
  EXPECT_FALSE(Exists(moved));
  EXPECT_EQ(Delete(moved), absl::UnknownError("Cannot delete file " + moved +
                                              ": No such file or directory"));
  // Unlike RecursivelyCreateDir, CreateDir fails on an existing directory.
  EXPECT_EQ(CreateDir(dir_),
            absl::UnknownError("Cannot create directory " + dir_ +
                               ": File exists"));
  EXPECT_TRUE(CreateDir(scratch_.Path("fresh")).ok());
  EXPECT_TRUE(IsDirectory(scratch_.Path("fresh")));
}

TEST_F(FileProbeTest, RecursivelyCreateDir) {
  const std::string nested = scratch_.Path("x/y/z/");
  EXPECT_TRUE(RecursivelyCreateDir(nested).ok());
  EXPECT_TRUE(IsDirectory(scratch_.Path("x/y/z")));
  // Creating again, creating an existing directory and creating "/" all succeed.
  EXPECT_TRUE(RecursivelyCreateDir(nested).ok());  // already there
  EXPECT_TRUE(RecursivelyCreateDir(dir_).ok());
  EXPECT_TRUE(RecursivelyCreateDir("/").ok());

  // A regular file in the way gives AlreadyExists, whether it is the target or, as next, an
  // ancestor of it.
  EXPECT_EQ(RecursivelyCreateDir(file_),
            absl::AlreadyExistsError(
                "Cannot create directory: a file already exists at " + file_ +
                "."));
  EXPECT_EQ(RecursivelyCreateDir(under_file_ + "/deeper").code(),
            absl::StatusCode::kAlreadyExists);
  // A dangling link is neither a directory nor a plain file, and gives kUnknown.
  EXPECT_EQ(RecursivelyCreateDir(dangling_).code(),
            absl::StatusCode::kUnknown);
  // Only "x" was added, so the failures created nothing.
  EXPECT_EQ(ListDir(scratch_.path()),
            "dangling,dir,fifo,file.txt,link_to_dir,x");
}

// ---- Descriptors ----

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST_F(FileProbeTest, SharedFdClosesWithItsLastOwner) {
  const int fd = open(file_.c_str(), O_RDONLY);
  // Must be above 0, since SharedFd treats descriptor 0 specially below.
  ASSERT_GT(fd, 0);
  {
    SharedFd first(fd);
    {
      // Copies share one descriptor, which stays open until the last copy is destroyed.
      SharedFd second = first;
      EXPECT_EQ(second.get(), fd);
    }
    EXPECT_TRUE(IsOpen(fd));
  }
  EXPECT_FALSE(IsOpen(fd));

  const int kept = open(file_.c_str(), O_RDONLY);
  {
    SharedFd owner(kept);
    SharedFd copy = owner;
    // Release through one copy releases it for every sharer: owner reads -1 and nothing is closed.
    copy.Release();
    EXPECT_EQ(owner.get(), -1);
  }
  EXPECT_TRUE(IsOpen(kept));
  close(kept);

  const bool stdin_open = IsOpen(0);
  { SharedFd zero(0); }
  EXPECT_EQ(IsOpen(0), stdin_open);
  EXPECT_EQ(SharedFd().get(), -1);
}

TEST(CloseFdTest, RefusesZeroAndBelow) {
  // Zero and negative descriptors are refused before any close; the messages end with ". ".
  EXPECT_EQ(CloseFd(0), absl::InvalidArgumentError("Invalid fd: 0. "));
  EXPECT_EQ(CloseFd(-1), absl::InvalidArgumentError("Invalid fd: -1. "));
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  EXPECT_TRUE(CloseFd(fds[0]).ok());
  EXPECT_TRUE(CloseFd(fds[1]).ok());
  // The second close of the same descriptor fails with EBADF.
  EXPECT_EQ(CloseFd(fds[1]).message(),
            absl::StrCat("Error closing fd ", fds[1], ": Bad file descriptor"));
}

TEST_F(FileProbeTest, ReadsThroughDescriptors) {
  absl::StatusOr<SharedFd> fd = OpenFd(file_, O_RDONLY);
  ASSERT_TRUE(fd.ok()) << fd.status();
  // The offset is moved to 2, yet both readers return all four bytes, so each seeks to the start
  // itself.
  lseek(fd->get(), 2, SEEK_SET);  // reads start at the beginning anyway
  EXPECT_EQ(*ReadFdToString(fd->get()), "text");
  absl::StatusOr<FdBuffer> buffer = ReadFdToBuffer(fd->get());
  ASSERT_TRUE(buffer.ok());
  EXPECT_EQ(std::string(buffer->data.get(), buffer->length), "text");

  char bytes[10];
  // Asking for more bytes than the file holds fails, giving the requested and the read counts. The
  // following 4-byte read succeeds although the offset was at the end, so ReadExactly also starts
  // at the beginning.
  EXPECT_EQ(ReadExactly(fd->get(), bytes, 10),
            absl::InternalError("File has 10 bytes. However we read 4 bytes."));
  EXPECT_TRUE(ReadExactly(fd->get(), bytes, 4).ok());
}

TEST_F(FileProbeTest, DescriptorFailuresFollowErrno) {
  absl::StatusOr<SharedFd> missing = OpenFd(missing_, O_RDONLY);
  // ENOENT maps to NotFound; this message does not name the path.
  EXPECT_EQ(missing.status(),
            absl::NotFoundError("Error reading file: No such file or directory"));

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SharedFd read_end(fds[0]), write_end(fds[1]);
  // A pipe cannot seek, so SeekToStart fails with ESPIPE, and ReadFdToString fails at the same
  // step.
  EXPECT_EQ(SeekToStart(fds[0]).message(),
            "Could not set file descriptor position: Illegal seek");
  EXPECT_EQ(ReadFdToString(fds[0]).status().message(),
            "Could not set file descriptor position: Illegal seek");
  EXPECT_EQ(TruncateFd(fds[0], 0).message(),
            "Error truncating file: Invalid argument");
  EXPECT_EQ(DupFd(-1).status().message(),
            "Unable to duplicate file descriptors: Bad file descriptor");
  // Descriptor -1 fails at the earlier stat step, before any seek.
  EXPECT_EQ(ReadFdToString(-1).status().message(),
            "Could not query file info: Bad file descriptor");
}

TEST_F(FileProbeTest, OpenFdCreatesWithUmaskedMode) {
  // Umask 022 turns the creation mode into 0644.
  const mode_t old_umask = umask(022);
  const std::string path = scratch_.Path("created");
  absl::StatusOr<SharedFd> fd = OpenFd(path, O_WRONLY | O_CREAT);
  umask(old_umask);
  ASSERT_TRUE(fd.ok()) << fd.status();
  struct stat st;
  ASSERT_EQ(fstat(fd->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644);
}

TEST_F(FileProbeTest, WriteFdContentsReplacesTheFile) {
  const std::string path = scratch_.WriteFile("long", "a much longer text");
  absl::StatusOr<SharedFd> fd = OpenFd(path, O_RDWR);
  ASSERT_TRUE(fd.ok());
  // The file is truncated to the new length, so nothing of the longer old text is left.
  EXPECT_TRUE(WriteFdContents(fd->get(), "short").ok());
  EXPECT_EQ(*GetContents(path), "short");
}

TEST(WriteFdContentsTest, WritesAPipeAtItsPosition) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  SharedFd read_end(fds[0]), write_end(fds[1]);
  // A pipe cannot seek or truncate, yet the write succeeds at its current position.
  EXPECT_TRUE(WriteFdContents(fds[1], "piped").ok());
  char buffer[5];
  ASSERT_EQ(read(fds[0], buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 5), "piped");
}

// Lets this process write files of at most `bytes` bytes; a write past the
// limit fails with EFBIG instead of raising SIGXFSZ.
class ScopedFileSizeLimit {
 public:
  // Keeps the old limit and handler for the destructor. Ignoring SIGXFSZ makes a write past the
  // limit fail with EFBIG instead of killing the process, and only the soft limit is lowered, so
  // the old one can be restored.
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_limit_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_limit_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_limit_;
  sighandler_t old_handler_;
};

TEST_F(FileProbeTest, AFailedWriteIsAnErrorAndLeavesNoHalfFile) {
  const std::string path = scratch_.WriteFile("target", "old contents");
  absl::StatusOr<SharedFd> fd = OpenFd(path, O_RDWR);
  ASSERT_TRUE(fd.ok());
  absl::Status status;
  {
    ScopedFileSizeLimit limit(2);
    // With a 2-byte limit, the 4-byte write stops after 2 bytes.
    status = WriteFdContents(fd->get(), "data");
  }
  // OutOfRange, with the count written against the count asked for.
  EXPECT_EQ(status, absl::OutOfRangeError(
                        "Failed to write contents to fd: only 2 of 4 bytes "
                        "written: File too large"));
  // The file is empty: neither the old contents nor the two written bytes survive.
  EXPECT_EQ(*GetContents(path), "");

  const std::string other = scratch_.Path("other");
  {
    ScopedFileSizeLimit limit(2);
    status = SetContents(other, "data");
  }
  // SetContents reports the same failure as Unknown with its own prefix.
  EXPECT_EQ(status, absl::UnknownError("Cannot write file " + other +
                                       ": File too large"));
}

// ---- Temporary files ----

TEST(TempFileTest, NamesCarryPrefixHostAndCounters) {
  // Directory, prefix, then hyphen-separated fields, one of them the process id, with the last in
  // hex.
  EXPECT_THAT(MakeTempFileName("/some/dir", "pre"),
              MatchesRegex(absl::StrCat("/some/dir/pre-.+-[0-9a-f]+-", getpid(),
                                        "-[0-9a-f]+-[0-9a-f]+")));
  // Two calls with the same arguments never give the same name.
  EXPECT_NE(MakeTempFileName("d", "p"), MakeTempFileName("d", "p"));
}

TEST(TempFileTest, CreatesFreshEmptyFilesExclusively) {
  ScratchDir scratch;
  absl::StatusOr<std::string> first = TempFile(scratch.path(), "t");
  absl::StatusOr<std::string> second = TempFile(scratch.path(), "t");
  ASSERT_TRUE(first.ok()) << first.status();
  ASSERT_TRUE(second.ok()) << second.status();
  EXPECT_NE(*first, *second);
  // The file is made directly inside the given directory, and is empty.
  EXPECT_EQ(Dirname(*first), scratch.path());
  EXPECT_EQ(*GetContents(*first), "");
}

TEST(TempFileTest, AMissingDirectoryFails) {
  ScratchDir scratch;
  const std::string missing = scratch.Path("missing");
  absl::StatusOr<std::string> path = TempFile(missing, "t");
  // A missing directory gives NotFound, and the message shows the attempted name's directory and
  // prefix.
  EXPECT_EQ(path.status().code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(std::string(path.status().message()),
              HasSubstr("Cannot create temporary file " + missing + "/t-"));
}

TEST(TempFileTest, WithoutADirectoryUsesATemporaryDirectory) {
  // An empty directory means a temporary directory is used; the file is deleted afterwards to
  // leave nothing behind.
  absl::StatusOr<std::string> path = TempFile("", "file_test");
  ASSERT_TRUE(path.ok()) << path.status();
  EXPECT_TRUE(Exists(*path));
  EXPECT_TRUE(Delete(*path).ok());
}

}  // namespace
}  // namespace file
}  // namespace torv_kestrane_packaging
