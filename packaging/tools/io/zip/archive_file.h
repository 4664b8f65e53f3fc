// The file that an archive is written into before it takes the output's
// place. It lives in the output's folder, so that putting it in place is a
// link or a rename within one file system, and it has no name there until
// it is complete: an unnamed file (O_TMPFILE), which the kernel removes on
// any exit of the process, even SIGKILL. Where the file system refuses
// unnamed files, a named temporary file is created exclusively instead and
// removed again on every path but a successful commit.
//
//   ASSIGN_OR_RETURN(std::unique_ptr<ArchiveFile> file,
//                    ArchiveFile::Create(output_path));
//   ... write the archive through file->fd() ...
//   RETURN_IF_ERROR(file->Commit(ExistingOutput::kKeep));
//
// Destroying an uncommitted file leaves the output folder as it was.
//
// Named temporaries (the fallback file, and the name an unnamed file is
// linked to before it is renamed over an output) follow one short pattern,
// ".wab-<16 hexadecimal digits>.tmp", whatever the output's name, and their
// file is held under an exclusive lock of its open file description for as
// long as the writer lives. A writer killed with SIGKILL can leave one
// behind, unlocked: the next ArchiveFile created in that folder removes it,
// and never touches a file whose lock is held, nor anything of such a name
// that is not a regular file.
#ifndef PACKAGING_TOOLS_IO_ZIP_ARCHIVE_FILE_H_
#define PACKAGING_TOOLS_IO_ZIP_ARCHIVE_FILE_H_

#include <functional>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

// What a commit does with a file that is at the output path by then.
enum class ExistingOutput {
  kKeep,     // the commit fails and the file stays
  kReplace,  // the file is replaced in one step
};

class ArchiveFile {
 public:
  // A new empty file for `output_path`, open for reading and writing, after
  // the stale temporaries of the output's folder were removed. It will carry
  // the permissions of a regular file already at the output path, or those
  // of a new file (0666 less the umask). A failure is "Failure to create
  // temporary file" status with errno's code, or, when `output_path` cannot
  // name a regular file, a FAILED_PRECONDITION status.
  static absl::StatusOr<std::unique_ptr<ArchiveFile>> Create(
      absl::string_view output_path);

  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;
  ~ArchiveFile();

  int fd() const { return fd_; }
  // The temporary file's path; empty for an unnamed file.
  const std::string& temporary_path() const { return temporary_path_; }

  // Puts the file in place at the output path, in one step: nobody sees a
  // partial archive there. With kKeep, ALREADY_EXISTS when something
  // appeared at the output path meanwhile, which stays as it is. Other
  // failures carry errno's code. The file is closed either way.
  absl::Status Commit(ExistingOutput existing);

 private:
  ArchiveFile(std::string output_path, std::string temporary_path, int fd)
      : output_path_(std::move(output_path)),
        temporary_path_(std::move(temporary_path)),
        fd_(fd) {}

  // Removes the temporary name unless it became the output, and closes the
  // file.
  void Close();
  absl::Status LinkUnnamed(absl::string_view to);
  absl::Status CommitUnnamed(ExistingOutput existing);
  absl::Status CommitNamed(ExistingOutput existing);

  std::string output_path_;
  std::string temporary_path_;
  int fd_;
  // True once the temporary file has become the output.
  bool committed_ = false;
};

// Whether, and how, a bundle can be written at an output path.
struct OutputPathAccess {
  // A file can be written there: the name fits the file system, anything
  // already there is a regular file that may be written, and the folder
  // takes a new file the way ArchiveFile makes one.
  bool writable = false;
  // The folder's file system can put a file in place only by replacing what
  // is there: it has no unnamed files, no hard links and no rename without
  // replace, so a commit with ExistingOutput::kKeep cannot be made safely.
  bool replace_only = false;
  // errno's value when the process ran out of descriptors or memory while
  // trying the folder, which then says nothing about the path; 0 otherwise.
  int resource_error = 0;
};

// Finds out how ArchiveFile could write at `output_path`, without creating,
// changing or removing anything at that path: the folder is tried with an
// unnamed file, or with a temporary name of the pattern above, removed
// again.
OutputPathAccess ProbeOutputPath(absl::string_view output_path);

// Whether `name` follows the pattern of the named temporary files, which
// are never anything but this writer's own.
bool IsArchiveTemporaryName(absl::string_view name);

// For tests: which of the ways to put a file in place the output's file
// system offers while a ScopedArchiveFileSystemForTesting lives (as on FUSE,
// network or removable file systems, which lack some of them). A file system
// without hard links has no unnamed files either.
struct ArchiveFileSystemForTesting {
  bool unnamed_files = true;
  bool hard_links = true;
  bool rename_without_replace = true;
};

class ScopedArchiveFileSystemForTesting {
 public:
  explicit ScopedArchiveFileSystemForTesting(
      ArchiveFileSystemForTesting file_system);
  ~ScopedArchiveFileSystemForTesting();

 private:
  ArchiveFileSystemForTesting file_system_;
};

// For tests: `hook` is called with the output path just before every commit
// puts a file in place, while the object lives.
class ScopedArchiveCommitHookForTesting {
 public:
  explicit ScopedArchiveCommitHookForTesting(
      std::function<void(const std::string& output_path)> hook);
  ~ScopedArchiveCommitHookForTesting();

 private:
  std::function<void(const std::string&)> hook_;
};

// For tests: `hook` is called with the path of each named temporary just
// created, before it is locked (the moment at which another run's sweep may
// still take it for a stale one and remove it), while the object lives.
class ScopedNewTemporaryHookForTesting {
 public:
  explicit ScopedNewTemporaryHookForTesting(
      std::function<void(const std::string& path)> hook);
  ~ScopedNewTemporaryHookForTesting();

 private:
  std::function<void(const std::string&)> hook_;
};

// For tests: called with the name of each candidate of the sweep of stale
// temporaries that was looked at and is a regular file, at the moments when
// another process may put something else at that name, while a
// ScopedStaleTemporarySweepHooksForTesting lives.
struct StaleTemporarySweepHooksForTesting {
  // After the name was looked at, before it is opened.
  std::function<void(const std::string& name)> before_open;
  // After the open file was locked, before the name is looked at again.
  std::function<void(const std::string& name)> before_last_look;
};

class ScopedStaleTemporarySweepHooksForTesting {
 public:
  explicit ScopedStaleTemporarySweepHooksForTesting(
      StaleTemporarySweepHooksForTesting hooks);
  ~ScopedStaleTemporarySweepHooksForTesting();

 private:
  StaleTemporarySweepHooksForTesting hooks_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_ARCHIVE_FILE_H_
