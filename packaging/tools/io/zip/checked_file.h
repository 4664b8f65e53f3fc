// Reads a file that must still be the very file identified earlier (when a
// folder was scanned, or when its signature was checked): the same regular
// file, with the same size and times, from opening to the last byte.
// Opening never blocks and never follows a symbolic link, so a file swapped
// for a FIFO or a link since fails instead of hanging or reading elsewhere;
// a file of a folder held open is opened below it, through no link at all
// (see confined_folder.h), and must not be another file that the scan of
// that folder found under another name. Exactly the identified size is read,
// the file must end there, and after the last read it must show no change, so a
// file that shrinks, grows or is rewritten while it is read, or that gives more
// bytes than its size says (as files of /proc, or of some FUSE or network file
// systems, can), is refused rather than packed torn or cut.
//
//   CheckedFile file(path, identity);
//   RETURN_IF_ERROR(file.Open());
//   for (int64_t offset = 0;;) {
//     ASSIGN_OR_RETURN(int64_t read, file.ReadAt(offset, buffer, size));
//     if (read == 0) break;  // the end, and the file is unchanged
//     offset += read;
//   }
//   RETURN_IF_ERROR(file.Close());
//
// Reading works on positions, not on a shared offset, so an object may be
// read from any thread that owns it.
#ifndef PACKAGING_TOOLS_IO_ZIP_CHECKED_FILE_H_
#define PACKAGING_TOOLS_IO_ZIP_CHECKED_FILE_H_

#include <cstdint>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "portable/core/confined_folder.h"
#include "portable/core/file_identity.h"
#include "portable/core/open_file_slots.h"

namespace torv_kestrane_packaging {

// The message of a failure that means the file is no longer what it was.
inline constexpr absl::string_view kFileChangedMessage =
    "the file changed while the bundle was being written";

class CheckedFile {
 public:
  // The file at `path`, opened as it is, or below `folder` when one is
  // given, whose path `path` lies below.
  CheckedFile(std::string path, const FileIdentity& expected,
              const ConfinedFolder* folder = nullptr)
      : path_(std::move(path)), expected_(expected), folder_(folder) {}
  CheckedFile(const CheckedFile&) = delete;
  CheckedFile& operator=(const CheckedFile&) = delete;
  ~CheckedFile();

  const std::string& path() const { return path_; }
  // The number of bytes the file holds: the identified size.
  int64_t size() const { return expected_.size; }

  // Opens the file, which must be the identified one: that is checked with
  // the reads, when its end is reached or it is closed. Opening an open
  // file does nothing. Fails with RESOURCE_EXHAUSTED when the process ran
  // out of descriptors or memory, which says nothing about the file.
  absl::Status Open();
  // Up to `count` bytes from `offset` into `buffer`, never past size().
  // At the end, 0, once the file was found to end there, unchanged.
  absl::StatusOr<int64_t> ReadAt(int64_t offset, char* buffer, int64_t count);
  // Checks the file once more unless nothing was read since the last check,
  // and closes it.
  absl::Status Close();

 private:
  absl::Status CheckUnchanged();
  // Reads at the size, where the file must give nothing more.
  absl::Status CheckEnd();

  std::string path_;
  FileIdentity expected_;
  const ConfinedFolder* folder_;  // not owned; may be null
  // Held while the file is open.
  absl::optional<ScopedOpenFileSlot> slot_;
  int fd_ = -1;
  // Bytes were read since the file was last found unchanged.
  bool read_since_check_ = false;
  // A read found the file's end at its size.
  bool end_found_ = false;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_CHECKED_FILE_H_
