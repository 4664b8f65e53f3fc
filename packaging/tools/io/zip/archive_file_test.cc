#include "packaging/tools/io/zip/archive_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/types/optional.h"
#include "gtest/gtest.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::BlockedFifoWriter;
using file_testing::ListDir;
using file_testing::NamesTouchedBy;
using file_testing::RunUnprivileged;
using file_testing::ScratchDir;

// The file systems a commit meets: all ways to put a file in place; no
// unnamed files; no hard links either, but a rename without replace; and
// replacing only.
struct FileSystemCase {
  const char* name;
  ArchiveFileSystemForTesting file_system;
};

void PrintTo(const FileSystemCase& c, std::ostream* os) { *os << c.name; }

const FileSystemCase kFileSystems[] = {
    {"Full", {}},
    {"NoUnnamedFiles", {.unnamed_files = false}},
    {"RenameOnly", {.unnamed_files = false, .hard_links = false}},
    {"ReplaceOnly",
     {.unnamed_files = false,
      .hard_links = false,
      .rename_without_replace = false}},
};

bool IsReplaceOnly(const ArchiveFileSystemForTesting& file_system) {
  return !file_system.hard_links && !file_system.rename_without_replace;
}

// Whether another open file description of the file at `path` is refused a
// lock: a writer holds it.
bool IsLockedByAWriter(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock = {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  const bool refused = fcntl(fd, F_OFD_SETLK, &lock) != 0;
  close(fd);
  return refused;
}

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

class ArchiveFileTest : public testing::TestWithParam<FileSystemCase> {
 protected:
  bool Named() const { return !GetParam().file_system.unnamed_files; }

 private:
  const ScopedArchiveFileSystemForTesting file_system_{
      GetParam().file_system};
};

// Each way a commit can go, in `dir`; as an unprivileged user too.
void CheckCommits(const ScratchDir& dir, bool named, bool replace_only) {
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
    const std::string output = dir.Path("b.wab");
    unlink(output.c_str());
    std::unique_ptr<ArchiveFile> file = FileHolding(output, "archive");
    ASSERT_NE(file, nullptr);
    if (named) {
      EXPECT_EQ(file_util::Dirname(file->temporary_path()),
                file_util::Dirname(output));
      EXPECT_TRUE(IsArchiveTemporaryName(
          file_util::Basename(file->temporary_path())));
      EXPECT_TRUE(IsLockedByAWriter(file->temporary_path()));
    } else {
      EXPECT_EQ(ListDir(dir.path()), "") << "a name before the commit";
    }
    if (!c.there.empty()) dir.WriteFile("b.wab", c.there);

    const absl::Status committed = file->Commit(c.existing);
    file.reset();

    // Where a file can only be put in place by replacing, keeping one that
    // may appear cannot be promised: the commit fails and changes nothing.
    const bool refused = replace_only && c.existing == ExistingOutput::kKeep;
    EXPECT_EQ(committed.code(),
              refused ? absl::StatusCode::kInvalidArgument : c.code)
        << c.name << ": " << committed;
    EXPECT_EQ(file_util::GetContents(output).value_or(""),
              refused ? c.there : c.after)
        << c.name;
    EXPECT_EQ(ListDir(dir.path()), refused && c.there.empty() ? "" : "b.wab")
        << c.name;
  }
}

TEST_P(ArchiveFileTest, CommitsInOneStepAndLeavesNothingElse) {
  const ScratchDir dir;
  CheckCommits(dir, Named(), IsReplaceOnly(GetParam().file_system));
}

// An unprivileged user cannot link a descriptor directly, and commits
// through its name under /proc.
TEST_P(ArchiveFileTest, CommitsAsAnUnprivilegedUser) {
  const ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  EXPECT_TRUE(RunUnprivileged([&] {
    CheckCommits(dir, Named(), IsReplaceOnly(GetParam().file_system));
    return !testing::Test::HasFailure();
  }));
}

// A kernel that lets only a user with CAP_DAC_READ_SEARCH link a descriptor
// directly refuses everyone else (with ENOENT, or EPERM): an unnamed file is
// then committed through its name under /proc. The refusal is made here, so
// that the commit is tested that way whatever kernel runs the test.
TEST(ArchiveFileUnnamedTest, CommitsWhereADescriptorCannotBeLinkedDirectly) {
  for (const int error : {ENOENT, EPERM}) {
    const ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);

    EXPECT_TRUE(file_testing::RunRefusingSystemCallWithFlags(
        SYS_linkat, /*argument=*/4, AT_EMPTY_PATH, error, [&] {
          CheckCommits(dir, /*named=*/false, /*replace_only=*/false);
          return !testing::Test::HasFailure();
        }))
        << error;
  }
}

// The errors with which a kernel or file system refuses unnamed files, each
// of which sends a new archive to a named temporary instead; any other error
// is the folder's answer and is not tried around.
struct UnnamedFileRefusalCase {
  int error;
  bool falls_back;
};

const UnnamedFileRefusalCase kUnnamedFileRefusals[] = {
    {EOPNOTSUPP, true},
    {EISDIR, true},
    {EINVAL, true},
    {EACCES, false},
};

// The flag that asks open for an unnamed file, without O_DIRECTORY, which
// folder listings use too.
constexpr uint32_t kUnnamedFileFlag = O_TMPFILE & ~O_DIRECTORY;

// Runs `check` in a process whose opens of unnamed files fail with `error`.
bool RunRefusingUnnamedFiles(int error, const std::function<bool()>& check) {
  return file_testing::RunRefusingSystemCallWithFlags(
      SYS_openat, /*argument=*/2, kUnnamedFileFlag, error, check);
}

TEST(ArchiveFileUnnamedTest, FallsBackToANamedFileWhereUnnamedOnesAreRefused) {
  for (const UnnamedFileRefusalCase& c : kUnnamedFileRefusals) {
    const ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);

    EXPECT_TRUE(RunRefusingUnnamedFiles(c.error, [&] {
      if (c.falls_back) {
        CheckCommits(dir, /*named=*/true, /*replace_only=*/false);
      } else {
        EXPECT_EQ(ArchiveFile::Create(dir.Path("b.wab")).status().message(),
                  absl::StrCat("Failure to create temporary file: ",
                               strerror(c.error)));
        EXPECT_EQ(ListDir(dir.path()), "");
      }
      return !testing::Test::HasFailure();
    })) << strerror(c.error);
  }
}

// The name an unnamed file takes on its way over the output is locked too,
// so that no other run takes it for a stale one.
TEST_P(ArchiveFileTest, ATemporaryNameIsLockedUntilTheCommit) {
  const ScratchDir dir;
  const std::string output = dir.WriteFile("b.wab", "old");
  std::unique_ptr<ArchiveFile> file = FileHolding(output, "archive");
  ASSERT_NE(file, nullptr);
  std::vector<std::string> temporaries;
  const ScopedArchiveCommitHookForTesting hook([&](const std::string&) {
    const std::vector<std::string> names =
        absl::StrSplit(ListDir(dir.path()), ',', absl::SkipEmpty());
    for (const std::string& name : names) {
      if (!IsArchiveTemporaryName(name)) continue;
      temporaries.push_back(name);
      EXPECT_TRUE(IsLockedByAWriter(dir.Path(name))) << name;
      // A run that starts now leaves it alone.
      EXPECT_TRUE(ArchiveFile::Create(output).ok());
    }
  });

  ASSERT_TRUE(file->Commit(ExistingOutput::kReplace).ok());

  EXPECT_EQ(temporaries.size(), 1u);
  EXPECT_EQ(file_util::GetContents(output).value_or("?"), "archive");
  EXPECT_EQ(ListDir(dir.path()), "b.wab");
}

// A temporary that another run made, held open and locked as a writer
// holds it.
struct OtherRunsTemporary {
  ~OtherRunsTemporary() {
    if (fd >= 0) close(fd);
  }
  void Make(const std::string& name) {
    path = name;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
  }

  std::string path;
  int fd = -1;
};

// Between its creation and its lock, another run's sweep may take a new
// temporary for a stale one and remove it, and a run may then make a file of
// that name again. The file at the name is that run's, though where numbers
// are not kept only the links tell it from this run's, which has none left:
// this run leaves it alone and commits its own bytes under another name.
TEST(ArchiveFileNamedTest, LeavesATemporaryMadeAgainToTheRunThatMadeIt) {
  for (const bool numbers_kept : {true, false}) {
    SCOPED_TRACE(numbers_kept ? "numbers kept" : "numbered afresh");
    const ScopedArchiveFileSystemForTesting file_system(
        {.unnamed_files = false});
    const ScratchDir dir;
    // Where numbers are not kept, each look at a file numbers it afresh, as
    // FUSE file systems without numbers of their own may.
    uint64_t numbered = 0;
    absl::optional<ScopedIdentityHookForTesting> afresh;
    if (!numbers_kept) {
      afresh.emplace([&](FileIdentity& identity) {
        identity.inode = (uint64_t{1} << 40) + ++numbered;
        identity.kept = Kept::kState;
      });
    }
    OtherRunsTemporary other;
    const ScopedNewTemporaryHookForTesting made_again(
        [&](const std::string& path) {
          if (!other.path.empty()) return;
          ASSERT_EQ(unlink(path.c_str()), 0);
          other.Make(path);
        });
    const std::string output = dir.Path("b.wab");

    std::unique_ptr<ArchiveFile> file = FileHolding(output, "archive");
    ASSERT_NE(file, nullptr);
    ASSERT_GE(other.fd, 0);
    const std::string theirs = "another run's archive";
    EXPECT_EQ(write(other.fd, theirs.data(), theirs.size()),
              static_cast<ssize_t>(theirs.size()));
    EXPECT_NE(file->temporary_path(), other.path);
    EXPECT_TRUE(file->Commit(ExistingOutput::kKeep).ok());
    file.reset();

    EXPECT_EQ(file_util::GetContents(output).value_or("?"), "archive");
    EXPECT_EQ(file_util::GetContents(other.path).value_or("?"), theirs);
    EXPECT_TRUE(IsLockedByAWriter(other.path));
    EXPECT_EQ(ListDir(dir.path()),
              absl::StrCat(file_util::Basename(other.path), ",b.wab"));
  }
}

TEST_P(ArchiveFileTest, AnUncommittedFileLeavesNothing) {
  ScratchDir dir;
  const std::string output = dir.WriteFile("b.wab", "old");
  std::unique_ptr<ArchiveFile> file = FileHolding(output, "archive");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->temporary_path().empty(), !Named());

  file.reset();

  EXPECT_EQ(ListDir(dir.path()), "b.wab");
  EXPECT_EQ(file_util::GetContents(output).value_or("?"), "old");
}

// A commit that fails once the file is complete, here because a folder took
// the output path meanwhile, leaves no temporary name beside the output,
// whatever the way it tried to put the file in place.
TEST_P(ArchiveFileTest, AFailedCommitLeavesNoTemporaryName) {
  for (const ExistingOutput existing :
       {ExistingOutput::kKeep, ExistingOutput::kReplace}) {
    const ScratchDir dir;
    const std::string output = dir.Path("b.wab");
    std::unique_ptr<ArchiveFile> file = FileHolding(output, "archive");
    ASSERT_NE(file, nullptr);
    const ScopedArchiveCommitHookForTesting hook(
        [&](const std::string&) { dir.MakeDir("b.wab"); });

    EXPECT_FALSE(file->Commit(existing).ok());
    file.reset();

    EXPECT_EQ(ListDir(dir.path()), "b.wab");
    EXPECT_EQ(ListDir(output), "");
  }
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

INSTANTIATE_TEST_SUITE_P(
    FileSystems, ArchiveFileTest, testing::ValuesIn(kFileSystems),
    [](const testing::TestParamInfo<FileSystemCase>& info) {
      return std::string(info.param.name);
    });

// What killed runs leave, what running ones hold, and names that only look
// like temporaries, side by side in one folder.
struct StaleFolder {
  explicit StaleFolder(const ScratchDir& dir) {
    dir.WriteFile(".wab-0123456789abcdef.tmp", "left by a killed run");
    dir.WriteFile(".wab-00000000000000ff.tmp", "");
    held_path = dir.WriteFile(".wab-fedcba9876543210.tmp", "being written");
    held = open(held_path.c_str(), O_RDWR | O_CLOEXEC);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(held, F_OFD_SETLK, &lock), 0);
    for (const char* similar :
         {".wab-0123456789ABCDEF.tmp", ".wab-0123456789abcde.tmp",
          ".wab-0123456789abcdef.tmp.bak", "x.wab-0123456789abcdef.tmp",
          "b.wab.0123456789abcdef.tmp", "wab-0123456789abcdef.tmp"}) {
      dir.WriteFile(similar, "a user's file");
    }
    dir.MakeDir(".wab-1111111111111111.tmp");
    dir.MakeSymlink(".wab-2222222222222222.tmp", "b.wab.0123456789abcdef.tmp");
    dir.MakeFifo(".wab-3333333333333333.tmp");
  }
  ~StaleFolder() { close(held); }

  std::string held_path;
  int held = -1;
};

constexpr char kAfterCleaning[] =
    ".wab-0123456789ABCDEF.tmp,.wab-0123456789abcde.tmp,"
    ".wab-0123456789abcdef.tmp.bak,.wab-1111111111111111.tmp,"
    ".wab-2222222222222222.tmp,.wab-3333333333333333.tmp,"
    ".wab-fedcba9876543210.tmp,"
    "b.wab.0123456789abcdef.tmp,wab-0123456789abcdef.tmp,"
    "x.wab-0123456789abcdef.tmp";

TEST(ArchiveFileCleaningTest, RemovesOnlyTheStaleTemporariesOfItsFolder) {
  for (const bool unprivileged : {false, true}) {
    const ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    const StaleFolder folder(dir);
    // The sweep, and the file made after it, leave no descriptor open.
    const auto create = [&] {
      const std::set<int> open_before = file_testing::OpenDescriptors();
      const bool created = ArchiveFile::Create(dir.Path("b.wab")).ok();
      return created && file_testing::OpenDescriptors() == open_before;
    };

    EXPECT_TRUE(unprivileged ? RunUnprivileged(create) : create());

    EXPECT_EQ(ListDir(dir.path()), kAfterCleaning) << unprivileged;
    EXPECT_EQ(file_util::GetContents(folder.held_path).value_or("?"),
              "being written");
  }
}

// Entries of the temporary pattern that are no regular file, which the sweep
// must neither open nor remove: an open lets a writer blocked on a FIFO
// through, whose data is then lost, and may act on a device.
struct NotAFileCase {
  const char* name;
  // Makes the entry at `path`; false where the system does not let the
  // test make one.
  std::function<bool(const std::string& path)> make;
};

bool MakeUnixSocket(const std::string& path) {
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return false;
  path.copy(address.sun_path, path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The socket's file stays when its descriptor is closed.
  const bool bound =
      fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address),
                      sizeof(address)) == 0;
  if (fd >= 0) close(fd);
  return bound;
}

TEST(ArchiveFileCleaningTest, NeverOpensOrRemovesWhatIsNoRegularFile) {
  const ScratchDir dir;
  const std::string linked = dir.WriteFile("linked.wab", "a user's file");
  constexpr char kFifo[] = ".wab-3333333333333333.tmp";
  const NotAFileCase cases[] = {
      {kFifo,
       [](const std::string& path) { return mkfifo(path.c_str(), 0666) == 0; }},
      // The numbers of /dev/null; only a privileged user may make it.
      {".wab-4444444444444444.tmp",
       [](const std::string& path) {
         return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
       }},
      {".wab-5555555555555555.tmp", MakeUnixSocket},
      {".wab-1111111111111111.tmp",
       [](const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }},
      {".wab-2222222222222222.tmp",
       [&](const std::string& path) {
         return symlink(linked.c_str(), path.c_str()) == 0;
       }},
  };
  std::map<std::string, struct stat> made;
  for (const NotAFileCase& c : cases) {
    if (!c.make(dir.Path(c.name))) {
      std::cout << "no " << c.name << " here: " << strerror(errno) << "\n";
      continue;
    }
    ASSERT_EQ(lstat(dir.Path(c.name).c_str(), &made[c.name]), 0) << c.name;
  }
  const std::string stale =
      dir.WriteFile(".wab-0123456789abcdef.tmp", "left by a killed run");
  const BlockedFifoWriter writer(dir.Path(kFifo));

  const std::set<std::string> touched = NamesTouchedBy(dir.path(), [&] {
    EXPECT_TRUE(ArchiveFile::Create(dir.Path("b.wab")).ok());
  });

  EXPECT_FALSE(writer.got_through());
  EXPECT_FALSE(touched.contains("linked.wab"));
  for (const auto& [name, before] : made) {
    EXPECT_FALSE(touched.contains(name)) << name;
    struct stat after;
    ASSERT_EQ(lstat(dir.Path(name).c_str(), &after), 0) << name;
    EXPECT_EQ(after.st_mode & S_IFMT, before.st_mode & S_IFMT) << name;
    EXPECT_EQ(after.st_ino, before.st_ino) << name;
  }
  EXPECT_EQ(access(stale.c_str(), F_OK), -1) << "the stale one is still there";
}

// ---- Races with the sweep ----

// A moment of the sweep at which another process may act on its candidate.
using SweepMoment = std::function<void(const std::string&)>
    StaleTemporarySweepHooksForTesting::*;

// Runs the sweep of `dir`, as the test's user or an unprivileged one, during
// which, at `moment` of its look at `candidate`, the candidate moves aside
// (to its name with ".aside" after it) and the entry `replacement` takes its
// name, as another process may do it.
void SweepReplacing(const ScratchDir& dir, bool unprivileged,
                    SweepMoment moment, const std::string& candidate,
                    const std::string& replacement) {
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const auto sweep = [&] {
    int calls = 0;
    StaleTemporarySweepHooksForTesting hooks;
    hooks.*moment = [&](const std::string& name) {
      ++calls;
      ASSERT_EQ(name, candidate);
      const std::string path = dir.Path(candidate);
      ASSERT_EQ(rename(path.c_str(), (path + ".aside").c_str()), 0);
      ASSERT_EQ(rename(dir.Path(replacement).c_str(), path.c_str()), 0);
    };
    const ScopedStaleTemporarySweepHooksForTesting installed(std::move(hooks));
    EXPECT_TRUE(ArchiveFile::Create(dir.Path("b.wab")).ok());
    // Once: the listing of a folder this small is read in one go, before
    // anything moves.
    EXPECT_EQ(calls, 1);
    return !testing::Test::HasFailure();
  };
  EXPECT_TRUE(unprivileged ? RunUnprivileged(sweep) : sweep())
      << "unprivileged: " << unprivileged;
}

// Whether `path` names, without following a link, the entry that `before`
// describes.
bool NamesTheSameEntry(const std::string& path, const struct stat& before) {
  struct stat after;
  return lstat(path.c_str(), &after) == 0 &&
         (after.st_mode & S_IFMT) == (before.st_mode & S_IFMT) &&
         after.st_dev == before.st_dev && after.st_ino == before.st_ino;
}

// Whether anything opened the file at `path`, by any of its names, while
// `call` ran. The kernel reports an open before the open returns, so the
// answer does not wait on other threads: a writer that an open lets through
// a FIFO may return from its own open only later.
bool OpenedWhile(const std::string& path, const std::function<void()>& call) {
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0) << path;
  call();
  alignas(inotify_event) char event[sizeof(inotify_event) + NAME_MAX + 1];
  const bool opened = read(watch, event, sizeof(event)) > 0;
  close(watch);
  return opened;
}

// A FIFO that takes a candidate's name after the sweep looked at it is not
// opened, which would let its blocked writer through, nor removed.
TEST(ArchiveFileCleaningTest, NeverOpensAFifoThatTakesTheNameAfterTheLook) {
  constexpr char kCandidate[] = ".wab-3333333333333333.tmp";
  for (const bool unprivileged : {false, true}) {
    const ScratchDir dir;
    dir.WriteFile(kCandidate, "left by a killed run");
    // The writer blocks on a second name of the FIFO, which stays where it
    // is, so that the writer can be let through at the end whatever the
    // sweep did.
    const std::string fifo = dir.MakeFifo("fifo");
    ASSERT_EQ(link(fifo.c_str(), dir.Path("writers-fifo").c_str()), 0);
    struct stat made;
    ASSERT_EQ(lstat(fifo.c_str(), &made), 0);
    const BlockedFifoWriter writer(dir.Path("writers-fifo"));

    const bool opened = OpenedWhile(fifo, [&] {
      SweepReplacing(dir, unprivileged,
                     &StaleTemporarySweepHooksForTesting::before_open,
                     kCandidate, "fifo");
    });

    EXPECT_FALSE(opened) << unprivileged;
    EXPECT_FALSE(writer.got_through()) << unprivileged;
    EXPECT_TRUE(NamesTheSameEntry(dir.Path(kCandidate), made)) << unprivileged;
    EXPECT_EQ(ListDir(dir.path()),
              absl::StrCat(kCandidate, ",", kCandidate, ".aside,writers-fifo"))
        << unprivileged;
  }
}

// A symbolic link that takes a candidate's name after the sweep looked at it
// is not followed: the file outside that it leads to is neither opened nor
// removed, and the link stays.
TEST(ArchiveFileCleaningTest, NeverFollowsALinkThatTakesTheNameAfterTheLook) {
  constexpr char kCandidate[] = ".wab-2222222222222222.tmp";
  for (const bool unprivileged : {false, true}) {
    const ScratchDir dir;
    const ScratchDir outside;
    const std::string linked = outside.WriteFile("notes.txt", "a user's file");
    dir.WriteFile(kCandidate, "left by a killed run");
    struct stat made;
    ASSERT_EQ(lstat(dir.MakeSymlink("link", linked).c_str(), &made), 0);

    const std::set<std::string> touched = NamesTouchedBy(outside.path(), [&] {
      SweepReplacing(dir, unprivileged,
                     &StaleTemporarySweepHooksForTesting::before_open,
                     kCandidate, "link");
    });

    EXPECT_TRUE(touched.empty()) << unprivileged;
    EXPECT_EQ(file_util::GetContents(linked).value_or("?"), "a user's file");
    EXPECT_TRUE(NamesTheSameEntry(dir.Path(kCandidate), made)) << unprivileged;
    EXPECT_EQ(ListDir(dir.path()), absl::StrCat(kCandidate, ",", kCandidate,
                                                ".aside"))
        << unprivileged;
  }
}

// What takes a candidate's name while the sweep looks at the candidate is
// not removed: another file, or a symbolic link to the candidate itself.
// The sweep removes only the file that it looked at, opened and locked, and
// follows no link to it.
TEST(ArchiveFileCleaningTest, KeepsWhatTakesTheNameOfACandidate) {
  constexpr char kCandidate[] = ".wab-0123456789abcdef.tmp";
  const std::pair<const char*, SweepMoment> moments[] = {
      {"before the open", &StaleTemporarySweepHooksForTesting::before_open},
      {"before the last look",
       &StaleTemporarySweepHooksForTesting::before_last_look},
  };
  for (const bool unprivileged : {false, true}) {
    for (const auto& [when, moment] : moments) {
      for (const bool link : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << (link ? "a link to it" : "another file") << ", " << when
                     << ", unprivileged: " << unprivileged);
        const ScratchDir dir;
        dir.WriteFile(kCandidate, "left by a killed run");
        const std::string replacement =
            link ? dir.MakeSymlink("replacement",
                                   dir.Path(absl::StrCat(kCandidate, ".aside")))
                 : dir.WriteFile("replacement", "a user's file");
        struct stat made;
        ASSERT_EQ(lstat(replacement.c_str(), &made), 0);

        SweepReplacing(dir, unprivileged, moment, kCandidate, "replacement");

        EXPECT_TRUE(NamesTheSameEntry(dir.Path(kCandidate), made));
        EXPECT_EQ(ListDir(dir.path()),
                  absl::StrCat(kCandidate, ",", kCandidate, ".aside"));
      }
    }
  }
}

// Sets the times of `path` long back, so that any write to it now shows in
// them, however coarse the file system's clock.
void MakeOld(const std::string& path) {
  const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), long_ago, 0), 0);
}

// A candidate written to while the sweep looks at it has a writer, though
// it holds no lock: it is kept, whether the write changed its size or only
// its times.
TEST(ArchiveFileCleaningTest, KeepsACandidateWrittenToWhileItIsLookedAt) {
  constexpr char kCandidate[] = ".wab-0123456789abcdef.tmp";
  const std::pair<const char*, SweepMoment> moments[] = {
      {"before the open", &StaleTemporarySweepHooksForTesting::before_open},
      {"before the last look",
       &StaleTemporarySweepHooksForTesting::before_last_look},
  };
  struct Write {
    const char* name;
    off_t offset;
    std::string bytes;
  };
  const std::string left = "left by a killed run";
  const Write writes[] = {
      {"appended to", static_cast<off_t>(left.size()), " and more"},
      {"rewritten in place", 0, "L"},
  };
  for (const auto& [when, moment] : moments) {
    for (const Write& change : writes) {
      SCOPED_TRACE(testing::Message() << change.name << " " << when);
      const ScratchDir dir;
      const std::string candidate = dir.WriteFile(kCandidate, left);
      MakeOld(candidate);
      int calls = 0;
      StaleTemporarySweepHooksForTesting hooks;
      hooks.*moment = [&](const std::string& name) {
        ++calls;
        ASSERT_EQ(name, kCandidate);
        const int fd = open(candidate.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(
            pwrite(fd, change.bytes.data(), change.bytes.size(), change.offset),
            static_cast<ssize_t>(change.bytes.size()));
        close(fd);
      };
      const ScopedStaleTemporarySweepHooksForTesting installed(
          std::move(hooks));

      EXPECT_TRUE(ArchiveFile::Create(dir.Path("b.wab")).ok());

      EXPECT_EQ(calls, 1);
      std::string written = left;
      written.replace(change.offset, change.bytes.size(), change.bytes);
      EXPECT_EQ(file_util::GetContents(candidate).value_or("?"), written);
      EXPECT_EQ(ListDir(dir.path()), kCandidate);
    }
  }
}

// Where the file system refuses locks, no lock can tell a stale temporary
// from one that a living run writes: the sweep removes none.
TEST(ArchiveFileCleaningTest, KeepsEveryTemporaryWhereLocksAreRefused) {
  const ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string stale =
      dir.WriteFile(".wab-0123456789abcdef.tmp", "left by a killed run");

  EXPECT_TRUE(file_testing::RunRefusingSystemCallWithArgument(
      SYS_fcntl, 1, F_OFD_SETLK, ENOLCK,
      [&] { return ArchiveFile::Create(dir.Path("b.wab")).ok(); }));

  EXPECT_EQ(file_util::GetContents(stale).value_or("?"),
            "left by a killed run");
  EXPECT_EQ(ListDir(dir.path()), ".wab-0123456789abcdef.tmp");
}

// ---- The output path's probe ----

TEST(ProbeOutputPathTest, FindsHowTheFolderTakesABundle) {
  for (const FileSystemCase& c : kFileSystems) {
    const ScopedArchiveFileSystemForTesting file_system(c.file_system);
    const ScratchDir dir;
    OutputPathAccess access;

    const std::set<std::string> touched = NamesTouchedBy(
        dir.path(), [&] { access = ProbeOutputPath(dir.Path("b.wab")); });

    EXPECT_TRUE(access.writable) << c.name;
    EXPECT_EQ(access.replace_only, IsReplaceOnly(c.file_system)) << c.name;
    EXPECT_FALSE(touched.contains("b.wab")) << c.name;
    EXPECT_EQ(ListDir(dir.path()), "") << c.name;
  }
}

TEST(ProbeOutputPathTest, LeavesAFileAtTheOutputPathUntouched) {
  for (const FileSystemCase& c : kFileSystems) {
    const ScopedArchiveFileSystemForTesting file_system(c.file_system);
    const ScratchDir dir;
    const std::string output = dir.WriteFile("b.wab", "another run's bundle");
    struct stat before;
    ASSERT_EQ(stat(output.c_str(), &before), 0);

    const std::set<std::string> touched = NamesTouchedBy(
        dir.path(), [&] { EXPECT_TRUE(ProbeOutputPath(output).writable); });

    struct stat after;
    ASSERT_EQ(stat(output.c_str(), &after), 0);
    EXPECT_FALSE(touched.contains("b.wab")) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.name;
    EXPECT_EQ(file_util::GetContents(output).value_or("?"),
              "another run's bundle");
    EXPECT_EQ(ListDir(dir.path()), "b.wab") << c.name;
  }
}

TEST(ProbeOutputPathTest, RefusesWhatCannotBeWritten) {
  const ScratchDir dir;
  dir.WriteFile("file", "x");
  dir.MakeDir("folder");
  dir.MakeFifo("fifo.wab");
  dir.MakeSymlink("dangling.wab", "missing");
  // Names of 255 bytes fit the file system; one more does not.
  const std::string longest = dir.Path(std::string(251, 'n') + ".wab");
  const std::string too_long = dir.Path(std::string(252, 'n') + ".wab");

  EXPECT_TRUE(ProbeOutputPath(longest).writable);
  for (const std::string& output :
       {dir.Path("missing/b.wab"), dir.Path("file/b.wab"), dir.Path("folder"),
        dir.Path("fifo.wab"), dir.Path("dangling.wab"), too_long,
        std::string()}) {
    EXPECT_FALSE(ProbeOutputPath(output).writable) << output;
  }
  EXPECT_EQ(ListDir(dir.path()), "dangling.wab,fifo.wab,file,folder");
}

TEST(ProbeOutputPathTest, FollowsPermissionsForAnUnprivilegedUser) {
  const ScratchDir dir;
  // Shut to its owner too, so that the case holds whoever runs the test.
  const std::string shut = dir.MakeDir("shut");
  ASSERT_EQ(chmod(shut.c_str(), 0555), 0);
  const std::string open = dir.MakeDir("open");
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string read_only = dir.WriteFile("open/read-only.wab", "x", 0444);
  const std::string writable = dir.WriteFile("open/b.wab", "x", 0666);

  EXPECT_TRUE(RunUnprivileged([&] {
    return !ProbeOutputPath(read_only).writable &&
           !ProbeOutputPath(shut + "/b.wab").writable &&
           ProbeOutputPath(open + "/new.wab").writable &&
           ProbeOutputPath(writable).writable;
  }));
  EXPECT_EQ(ListDir(open), "b.wab,read-only.wab");
}

// A folder that refuses unnamed files takes a bundle through a named
// temporary, which the probe tries in their place and removes again.
TEST(ProbeOutputPathTest, TriesANamedFileWhereUnnamedOnesAreRefused) {
  for (const UnnamedFileRefusalCase& c : kUnnamedFileRefusals) {
    const ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);

    EXPECT_TRUE(RunRefusingUnnamedFiles(c.error, [&] {
      const OutputPathAccess access = ProbeOutputPath(dir.Path("b.wab"));
      EXPECT_EQ(access.writable, c.falls_back);
      EXPECT_FALSE(access.replace_only);
      EXPECT_EQ(ListDir(dir.path()), "");
      return !testing::Test::HasFailure();
    })) << strerror(c.error);
  }
}

// A symbolic link at the output path is judged by the file at the end of its
// links, whose permissions are not the link's own; the commit will replace
// the link itself.
TEST(ProbeOutputPathTest, JudgesALinkByWhatItPointsTo) {
  const ScratchDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  dir.WriteFile("writable", "x", 0666);
  dir.WriteFile("read-only", "x", 0444);
  dir.MakeDir("folder");
  dir.MakeFifo("fifo");
  const std::pair<std::string, bool> cases[] = {
      {dir.MakeSymlink("to-writable.wab", "writable"), true},
      {dir.MakeSymlink("to-link.wab", "to-writable.wab"), true},
      {dir.MakeSymlink("to-read-only.wab", "read-only"), false},
      {dir.MakeSymlink("to-folder.wab", "folder"), false},
      {dir.MakeSymlink("to-fifo.wab", "fifo"), false},
  };
  const std::string before = ListDir(dir.path());

  for (const auto& [output, writable] : cases) {
    EXPECT_TRUE(RunUnprivileged([&] {
      return ProbeOutputPath(output).writable == writable;
    })) << output;
  }
  EXPECT_EQ(ListDir(dir.path()), before);
}

TEST(IsArchiveTemporaryNameTest, KnowsItsOwnNamesOnly) {
  EXPECT_TRUE(IsArchiveTemporaryName(".wab-0123456789abcdef.tmp"));
  for (const char* other :
       {"b.wab", ".wab-0123456789abcde.tmp", ".wab-0123456789abcdef0.tmp",
        ".wab-0123456789ABCDEF.tmp", ".wab-0123456789abcdeg.tmp",
        ".wab-0123456789abcdef.tm", "wab-0123456789abcdef.tmp",
        ".wab-0123456789abcdef.tmp~", "b.wab.0123456789abcdef.tmp"}) {
    EXPECT_FALSE(IsArchiveTemporaryName(other)) << other;
  }
}

}  // namespace
}  // namespace torv_kestrane_packaging
