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
#ifndef PACKAGING_TOOLS_IO_ZIP_ARCHIVE_FILE_H_
#define PACKAGING_TOOLS_IO_ZIP_ARCHIVE_FILE_H_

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
  // A new empty file for `output_path`, open for reading and writing. It
  // will carry the permissions of a regular file already at the output
  // path, or those of a new file (0666 less the umask). A failure is
  // "Failure to create temporary file" status with errno's code, or, when
  // `output_path` cannot name a regular file, a FAILED_PRECONDITION status.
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

  absl::Status LinkUnnamed(absl::string_view to);
  absl::Status CommitUnnamed(ExistingOutput existing);
  absl::Status CommitNamed(ExistingOutput existing);

  std::string output_path_;
  std::string temporary_path_;
  int fd_;
  // True once the temporary file has become the output.
  bool committed_ = false;
};

// Whether `path` is one of the names that an ArchiveFile for `output_path`
// gives its named temporary files (in the output's folder), so that a scan
// of a folder that holds the output can leave them out. Both paths must be
// spelled alike (both absolute and normalised).
bool IsArchiveTemporaryPath(absl::string_view output_path,
                            absl::string_view path);

// Makes ArchiveFile use named temporary files, as on a file system that
// refuses unnamed ones, while the object lives. For tests.
class ScopedNamedArchiveFilesForTesting {
 public:
  ScopedNamedArchiveFilesForTesting();
  ~ScopedNamedArchiveFilesForTesting();
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_ARCHIVE_FILE_H_
