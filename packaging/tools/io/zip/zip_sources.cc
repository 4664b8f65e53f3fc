#include "packaging/tools/io/zip/zip_sources.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "packaging/tools/io/zip/checked_file.h"
#include "packaging/tools/io/zip/write_cancellation.h"

namespace torv_kestrane_packaging {
namespace {

// libzip's code for the host system of entries written on Unix.
constexpr uint8_t kUnixHostSystem = 3;
// Archive bytes gathered before they go to the file: libzip writes headers
// a few bytes at a time.
constexpr size_t kWriteBufferSize = 256 * 1024;

const ZipReadHooksForTesting* read_hooks = nullptr;

zip_int64_t Fail(zip_error_t* error, int zip_code, int system_code = 0) {
  zip_error_set(error, zip_code, system_code);
  return -1;
}

// ---- Game files ----

class CheckedFileSource {
 public:
  CheckedFileSource(const std::string& path, const FileIdentity& identity,
                    SourceFailures* failures)
      : file_(path, identity), mode_(identity.mode),
        mtime_(identity.modified_seconds), failures_(failures) {
    zip_error_init(&error_);
  }
  ~CheckedFileSource() { zip_error_fini(&error_); }

  zip_int64_t Command(void* data, zip_uint64_t length, zip_source_cmd_t cmd);

 private:
  // Keeps the reason for the writer and gives libzip a read error.
  zip_int64_t Failed(absl::Status status) {
    failures_->Record(file_.path(), std::move(status));
    return Fail(&error_, ZIP_ER_READ, EIO);
  }
  zip_int64_t Read(void* data, zip_uint64_t length);

  CheckedFile file_;
  uint32_t mode_;
  time_t mtime_;
  SourceFailures* failures_;  // not owned
  int64_t offset_ = 0;
  zip_error_t error_;
};

zip_int64_t CheckedFileSource::Read(void* data, zip_uint64_t length) {
  if (IsWriteCancelled()) return Fail(&error_, ZIP_ER_CANCELLED);
  const int64_t wanted =
      static_cast<int64_t>(std::min<zip_uint64_t>(length, INT64_MAX));
  absl::StatusOr<int64_t> read =
      file_.ReadAt(offset_, static_cast<char*>(data), wanted);
  if (!read.ok()) return Failed(read.status());
  offset_ += *read;
  if (read_hooks != nullptr && read_hooks->after_read && *read > 0) {
    read_hooks->after_read(file_.path(), offset_);
  }
  return *read;
}

zip_int64_t CheckedFileSource::Command(void* data, zip_uint64_t length,
                                       zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_OPEN: {
      if (read_hooks != nullptr && read_hooks->before_open) {
        read_hooks->before_open(file_.path());
      }
      absl::Status opened = file_.Open();
      if (!opened.ok()) return Failed(std::move(opened));
      offset_ = 0;
      return 0;
    }
    case ZIP_SOURCE_READ:
      return Read(data, length);
    case ZIP_SOURCE_CLOSE: {
      absl::Status closed = file_.Close();
      if (!closed.ok()) return Failed(std::move(closed));
      return 0;
    }
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t offset = zip_source_seek_compute_offset(
          offset_, file_.size(), data, length, &error_);
      if (offset < 0) return -1;
      offset_ = offset;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return offset_;
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->size = file_.size();
      stat->mtime = mtime_;
      stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      auto* attributes =
          ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &error_);
      if (attributes == nullptr) return -1;
      // As libzip's own file source: made on Unix, with the file's mode.
      attributes->host_system = kUnixHostSystem;
      attributes->external_file_attributes = (mode_ & 0xffff) << 16;
      attributes->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM |
                           ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
      return 0;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&error_, data, length);
    case ZIP_SOURCE_FREE:
      delete this;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
          ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
          ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
      return Fail(&error_, ZIP_ER_OPNOTSUPP);
  }
}

zip_int64_t CheckedFileSourceCallback(void* state, void* data,
                                      zip_uint64_t length,
                                      zip_source_cmd_t cmd) {
  return static_cast<CheckedFileSource*>(state)->Command(data, length, cmd);
}

// ---- The archive ----

class ArchiveFileSource {
 public:
  explicit ArchiveFileSource(ArchiveFile* file) : fd_(file->fd()) {
    zip_error_init(&error_);
  }
  ~ArchiveFileSource() { zip_error_fini(&error_); }

  zip_int64_t Command(void* data, zip_uint64_t length, zip_source_cmd_t cmd);

 private:
  zip_int64_t SystemError(int zip_code) { return Fail(&error_, zip_code, errno); }
  // Writes the buffered bytes at their place in the file.
  bool Flush();
  zip_int64_t Write(const char* data, zip_uint64_t length);
  zip_int64_t Read(char* data, zip_uint64_t length);

  int fd_;
  // The buffered bytes belong at buffer_start_ and on.
  std::vector<char> buffer_;
  int64_t buffer_start_ = 0;
  int64_t write_offset_ = 0;
  // The length of the archive written so far.
  int64_t write_length_ = 0;
  int64_t read_offset_ = 0;
  zip_error_t error_;
};

bool ArchiveFileSource::Flush() {
  const char* data = buffer_.data();
  size_t left = buffer_.size();
  int64_t offset = buffer_start_;
  while (left > 0) {
    const ssize_t written = pwrite(fd_, data, left, offset);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    data += written;
    left -= written;
    offset += written;
  }
  buffer_.clear();
  return true;
}

zip_int64_t ArchiveFileSource::Write(const char* data, zip_uint64_t length) {
  const int64_t buffer_end =
      buffer_start_ + static_cast<int64_t>(buffer_.size());
  if (write_offset_ != buffer_end || buffer_.size() + length > kWriteBufferSize) {
    if (!Flush()) return SystemError(ZIP_ER_WRITE);
    buffer_start_ = write_offset_;
  }
  if (length >= kWriteBufferSize) {
    buffer_.assign(data, data + length);
    if (!Flush()) return SystemError(ZIP_ER_WRITE);
  } else {
    buffer_.insert(buffer_.end(), data, data + length);
  }
  write_offset_ += length;
  if (buffer_.empty()) buffer_start_ = write_offset_;
  write_length_ = std::max(write_length_, write_offset_);
  return length;
}

zip_int64_t ArchiveFileSource::Read(char* data, zip_uint64_t length) {
  if (!Flush()) return SystemError(ZIP_ER_WRITE);
  ssize_t read;
  do {
    read = pread(fd_, data, length, read_offset_);
  } while (read < 0 && errno == EINTR);
  if (read < 0) return SystemError(ZIP_ER_READ);
  read_offset_ += read;
  return read;
}

zip_int64_t ArchiveFileSource::Command(void* data, zip_uint64_t length,
                                       zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      read_offset_ = 0;
      return 0;
    case ZIP_SOURCE_READ:
      return Read(static_cast<char*>(data), length);
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_SEEK: {
      const zip_int64_t offset = zip_source_seek_compute_offset(
          read_offset_, write_length_, data, length, &error_);
      if (offset < 0) return -1;
      read_offset_ = offset;
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return read_offset_;
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->size = write_length_;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_BEGIN_WRITE:
      buffer_.clear();
      buffer_start_ = write_offset_ = write_length_ = 0;
      if (ftruncate(fd_, 0) != 0) return SystemError(ZIP_ER_WRITE);
      return 0;
    case ZIP_SOURCE_WRITE:
      return Write(static_cast<const char*>(data), length);
    case ZIP_SOURCE_SEEK_WRITE: {
      const zip_int64_t offset = zip_source_seek_compute_offset(
          write_offset_, write_length_, data, length, &error_);
      if (offset < 0) return -1;
      write_offset_ = offset;
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return write_offset_;
    case ZIP_SOURCE_COMMIT_WRITE:
      if (!Flush()) return SystemError(ZIP_ER_WRITE);
      return 0;
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      // Nothing of it is visible anywhere: the file is in place only once
      // the writer commits it.
      buffer_.clear();
      write_offset_ = write_length_ = 0;
      if (ftruncate(fd_, 0) != 0) return SystemError(ZIP_ER_WRITE);
      return 0;
    case ZIP_SOURCE_ACCEPT_EMPTY:
      return 0;
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&error_, data, length);
    case ZIP_SOURCE_FREE:
      delete this;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
          ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
          ZIP_SOURCE_SUPPORTS, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
          ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
          ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_ACCEPT_EMPTY,
          -1);
    default:
      return Fail(&error_, ZIP_ER_OPNOTSUPP);
  }
}

zip_int64_t ArchiveFileSourceCallback(void* state, void* data,
                                      zip_uint64_t length,
                                      zip_source_cmd_t cmd) {
  return static_cast<ArchiveFileSource*>(state)->Command(data, length, cmd);
}

}  // namespace

zip_source_t* NewCheckedFileSource(const std::string& path,
                                   const FileIdentity& identity,
                                   SourceFailures* failures,
                                   zip_error_t* error) {
  auto* state = new CheckedFileSource(path, identity, failures);
  zip_source_t* source =
      zip_source_function_create(CheckedFileSourceCallback, state, error);
  if (source == nullptr) delete state;
  return source;
}

zip_source_t* NewArchiveFileSource(ArchiveFile* file, zip_error_t* error) {
  auto* state = new ArchiveFileSource(file);
  zip_source_t* source =
      zip_source_function_create(ArchiveFileSourceCallback, state, error);
  if (source == nullptr) delete state;
  return source;
}

ScopedZipReadHooksForTesting::ScopedZipReadHooksForTesting(
    ZipReadHooksForTesting hooks)
    : hooks_(std::move(hooks)) {
  read_hooks = &hooks_;
}

ScopedZipReadHooksForTesting::~ScopedZipReadHooksForTesting() {
  read_hooks = nullptr;
}

}  // namespace torv_kestrane_packaging
