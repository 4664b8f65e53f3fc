// Test helpers of the bundle commands: this folder's fixtures, nested files
// in scratch folders, and files changed where their identities cannot tell.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_COMMAND_TEST_UTIL_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_COMMAND_TEST_UTIL_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "base/log.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {

// The path of the fixture `name` in this folder's testdata/.
inline std::string CommandsTestFile(absl::string_view name) {
  return absl::StrCat(TORV_SOURCE_DIR
                      "/packaging/tools/torvpublishingtool/commands/testdata/",
                      name);
}

// The bytes of the fixture `name` in this folder's testdata/.
inline std::string ReadCommandsTestFile(absl::string_view name) {
  absl::StatusOr<std::string> contents =
      file_util::GetContents(CommandsTestFile(name));
  CHECK(contents.ok()) << contents.status();
  return *std::move(contents);
}

// Writes `contents` to `relative` inside `dir`, creating the folders above
// it; returns the file's path.
inline std::string WriteNestedFile(const file_testing::ScratchDir& dir,
                                   absl::string_view relative,
                                   absl::string_view contents = "") {
  const std::string path = dir.Path(relative);
  CHECK(file_util::RecursivelyCreateDir(file_util::Dirname(path)).ok());
  CHECK(file_util::SetContents(path, contents).ok());
  return path;
}

// Creates the folder `relative` inside `dir` and the folders above it.
inline std::string MakeNestedDir(const file_testing::ScratchDir& dir,
                                 absl::string_view relative) {
  const std::string path = dir.Path(relative);
  CHECK(file_util::RecursivelyCreateDir(path).ok());
  return path;
}

// Writes `bytes` over the file at `path` from `offset` on, in place: the
// file keeps its inode, and its size unless the bytes reach past its end.
inline void OverwriteInPlace(const std::string& path, off_t offset,
                             absl::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  CHECK_GE(fd, 0) << path;
  CHECK_EQ(pwrite(fd, bytes.data(), bytes.size(), offset),
           static_cast<ssize_t>(bytes.size()))
      << path;
  CHECK_EQ(close(fd), 0) << path;
}

// Has every identity of the file at `path` read as it does now while the
// object lives, whatever is done to the file: a change shows in its bytes
// alone, as one made through a shared mapping whose page was already dirty
// shows in no time.
class ScopedFrozenIdentity {
 public:
  explicit ScopedFrozenIdentity(const std::string& path)
      : hook_([frozen = IdentifyPath(path).value()](FileIdentity& identity) {
          if (identity.IsSameFileAs(frozen)) identity = frozen;
        }) {}

 private:
  const ScopedIdentityHookForTesting hook_;
};

// Has the files at `paths` numbered afresh each time they are identified,
// as a FUSE file system without inode numbers of its own numbers a file it
// forgot and looked up again, by a file system that keeps `kept`: one that
// keeps no numbers, or numbers while the kernel remembers a file, or, to
// show what a new number means where they are kept, numbers for life.
class ScopedNumberedAfresh {
 public:
  ScopedNumberedAfresh(const std::vector<std::string>& paths, Kept kept)
      : files_(IdentitiesOf(paths)),
        hook_([this, kept](FileIdentity& identity) {
          for (const FileIdentity& file : files_) {
            if (identity.IsSameFileAs(file)) {
              identity.inode = (uint64_t{1} << 40) + ++numbered_;
              identity.kept = kept;
            }
          }
        }) {}

 private:
  static std::vector<FileIdentity> IdentitiesOf(
      const std::vector<std::string>& paths) {
    std::vector<FileIdentity> files;
    for (const std::string& path : paths) {
      files.push_back(IdentifyPath(path).value());
    }
    return files;
  }

  const std::vector<FileIdentity> files_;
  std::atomic<uint64_t> numbered_{0};
  const ScopedIdentityHookForTesting hook_;
};

// Identities as a file system that keeps times in whole seconds gives them
// to a test that runs within one second: every time reads as that second.
class ScopedWholeSecondTimes {
 public:
  ScopedWholeSecondTimes()
      : hook_([second = static_cast<int64_t>(time(nullptr))](
                  FileIdentity& identity) {
          identity.modified_seconds = identity.changed_seconds = second;
          identity.modified_nanoseconds = identity.changed_nanoseconds = 0;
        }) {}

 private:
  const ScopedIdentityHookForTesting hook_;
};

// Identities as a FUSE file system numbered by its library gives them to a
// test that runs within one second, as exfat-fuse and sshfs do: numbers
// kept while the kernel remembers a file (here the backing file system's,
// which move with their files' names as the library's do), and every time
// read as that one second, so that a rename shows in no time.
class ScopedNumbersKeptWhileRemembered {
 public:
  ScopedNumbersKeptWhileRemembered()
      : hook_([second = static_cast<int64_t>(time(nullptr))](
                  FileIdentity& identity) {
          if (identity.kept == Kept::kStateAndNumber) {
            identity.kept = Kept::kStateAndNumberWhileRemembered;
          }
          identity.modified_seconds = identity.changed_seconds = second;
          identity.modified_nanoseconds = identity.changed_nanoseconds = 0;
        }) {}

 private:
  const ScopedIdentityHookForTesting hook_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_COMMANDS_COMMAND_TEST_UTIL_H_
