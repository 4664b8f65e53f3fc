#include "packaging/tools/io/zip/checked_file.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "portable/core/file.h"

namespace torv_kestrane_packaging {
namespace {

absl::Status Changed() { return absl::DataLossError(kFileChangedMessage); }

absl::Status ReadError(int error) {
  char buffer[256];
  return absl::Status(
      absl::ErrnoToStatus(error, "").code(),
      absl::StrCat("Read error: ", strerror_r(error, buffer, sizeof(buffer))));
}

// Open errors that say nothing about the file itself: the process ran out
// of something, or the device failed.
bool IsResourceError(int error) {
  return file::IsOutOfResources(error) || error == EIO || error == EINTR;
}

// Reads into `parts` from `offset` of the file of `fd`, retrying an
// interrupted read: the bytes read.
absl::StatusOr<int64_t> ReadPartsAt(int fd, const iovec* parts, int count,
                                    int64_t offset) {
  ssize_t read;
  do {
    read = preadv(fd, parts, count, offset);
  } while (read < 0 && errno == EINTR);
  // A FIFO or a folder in its place cannot be read at a position.
  if (read < 0) {
    return errno == ESPIPE || errno == EISDIR ? Changed() : ReadError(errno);
  }
  return read;
}

}  // namespace

CheckedFile::~CheckedFile() {
  if (fd_ >= 0) close(fd_);
}

absl::Status CheckedFile::Open() {
  if (fd_ >= 0) return absl::OkStatus();
  slot_.emplace();
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  fd_ = folder_ != nullptr ? folder_->OpenPath(path_, kFlags)
                           : open(path_.c_str(), kFlags | O_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    slot_.reset();
    // Gone, a link, a path through a link or whose folder was replaced: it
    // changed.
    return IsResourceError(error) ? ReadError(error) : Changed();
  }
  // Whether it is the identified file is checked once its bytes were read,
  // which covers the opening too: one check for both.
  read_since_check_ = true;
  return absl::OkStatus();
}

absl::StatusOr<int64_t> CheckedFile::ReadAt(int64_t offset, char* buffer,
                                            int64_t count) {
  if (fd_ < 0) return absl::FailedPreconditionError("The file is not open");
  if (offset >= expected_.size) {
    if (!end_found_) {
      absl::Status end = CheckEnd();
      if (!end.ok()) return end;
    }
    if (read_since_check_) {
      absl::Status unchanged = CheckUnchanged();
      if (!unchanged.ok()) return unchanged;
    }
    return 0;
  }
  count = std::min(count, expected_.size - offset);
  // A read that reaches the size asks for one byte more: a file that gives
  // it holds more than its size says, and one that gives less than asked
  // ended there, as a regular file only does at its end.
  const bool to_size = offset + count == expected_.size;
  char past_size;
  const iovec parts[2] = {{buffer, static_cast<size_t>(count)},
                          {&past_size, 1}};
  const absl::StatusOr<int64_t> read =
      ReadPartsAt(fd_, parts, to_size ? 2 : 1, offset);
  if (!read.ok()) return read.status();
  // The file ended before its size, or goes on past it.
  if (*read == 0 || *read > count) return Changed();
  if (to_size && *read == count) end_found_ = true;
  read_since_check_ = true;
  return read;
}

absl::Status CheckedFile::Close() {
  absl::Status status;
  if (fd_ >= 0 && read_since_check_) status = CheckUnchanged();
  if (fd_ >= 0) close(std::exchange(fd_, -1));
  slot_.reset();
  return status;
}

absl::Status CheckedFile::CheckEnd() {
  char past_size;
  const iovec part = {&past_size, 1};
  const absl::StatusOr<int64_t> read =
      ReadPartsAt(fd_, &part, 1, expected_.size);
  if (!read.ok()) return read.status();
  if (*read > 0) return Changed();
  end_found_ = true;
  return absl::OkStatus();
}

absl::Status CheckedFile::CheckUnchanged() {
  absl::StatusOr<FileIdentity> now = IdentifyFd(fd_);
  if (!now.ok()) {
    return absl::Status(now.status().code(),
                        absl::StrCat("Read error: ", now.status().message()));
  }
  const bool unchanged =
      folder_ != nullptr
          ? IsUnchanged(expected_, *now, folder_->names_found(), path_)
          : IsUnchanged(expected_, *now);
  if (!now->IsRegularFile() || !unchanged) return Changed();
  read_since_check_ = false;
  return absl::OkStatus();
}

}  // namespace torv_kestrane_packaging
