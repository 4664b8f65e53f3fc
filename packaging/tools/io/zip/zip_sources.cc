#include "packaging/tools/io/zip/zip_sources.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "packaging/tools/io/zip/compressed_files.h"
#include "packaging/tools/io/zip/deflate.h"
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

// The general purpose flags of a deflated entry, as the zip library writes
// them for its own level-9 deflate: bits 1 and 2 give the level used.
constexpr uint16_t kDeflateLevelFlags = 0x0002;
constexpr uint16_t kDeflateLevelMask = 0x0006;
// The version that the zip library says an entry it stored itself needs.
constexpr uint8_t kStoredVersionNeeded = 20;

class CompressedFileSource {
 public:
  CompressedFileSource(zip_t* archive, zip_uint64_t entry,
                       CompressedFiles* files, size_t index,
                       SourceFailures* failures)
      : archive_(archive),
        entry_(entry),
        files_(files),
        index_(index),
        failures_(failures) {
    zip_error_init(&error_);
  }
  ~CompressedFileSource() { zip_error_fini(&error_); }

  zip_int64_t Command(void* data, zip_uint64_t length, zip_source_cmd_t cmd);

 private:
  // Keeps the reason for the writer and gives libzip a read error; a
  // cancelled write is the writer's to report.
  zip_int64_t Failed(absl::Status status) {
    if (absl::IsCancelled(status)) return Fail(&error_, ZIP_ER_CANCELLED);
    failures_->Record(std::string(files_->file(index_).path),
                      std::move(status));
    return Fail(&error_, ZIP_ER_READ, EIO);
  }
  zip_int64_t Read(char* data, zip_uint64_t length);
  // Whether the file is stored, decided when the library first asks, as it
  // writes the entry: only then is the file needed compressed.
  bool IsStored();
  void Stat(zip_stat_t* stat);
  void Attributes(zip_file_attributes_t* attributes);

  zip_t* archive_;  // not owned
  zip_uint64_t entry_;
  CompressedFiles* files_;  // not owned
  size_t index_;
  SourceFailures* failures_;  // not owned
  absl::optional<bool> stored_;
  zip_error_t error_;
};

bool CompressedFileSource::IsStored() {
  if (!stored_.has_value()) {
    if (read_hooks != nullptr && read_hooks->before_write) {
      read_hooks->before_write(std::string(files_->file(index_).path));
    }
    stored_ = files_->IsStored(index_);
    // The library, which stores an entry only when told so, reads the
    // entry's method after it asked for the source's: it may still be set.
    if (*stored_) zip_set_file_compression(archive_, entry_, ZIP_CM_STORE, 0);
  }
  return *stored_;
}

zip_int64_t CompressedFileSource::Read(char* data, zip_uint64_t length) {
  if (IsWriteCancelled()) return Fail(&error_, ZIP_ER_CANCELLED);
  const absl::StatusOr<size_t> read = files_->Read(index_, data, length);
  if (!read.ok()) return Failed(read.status());
  return static_cast<zip_int64_t>(*read);
}

// Before the file is read, what the library needs to write the entry's
// header; once it was read, also its CRC and compressed size, which the
// library puts into the header when the entry is complete.
void CompressedFileSource::Stat(zip_stat_t* stat) {
  const FileToCompress& file = files_->file(index_);
  zip_stat_init(stat);
  stat->size = file.identity.size;
  stat->mtime = file.identity.modified_seconds;
  stat->comp_method = IsStored() ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  stat->valid |= ZIP_STAT_SIZE | ZIP_STAT_MTIME | ZIP_STAT_COMP_METHOD;
  if (const auto read = files_->FinishedRead(index_)) {
    stat->crc = read->crc;
    stat->comp_size = read->compressed_size;
    stat->valid |= ZIP_STAT_CRC | ZIP_STAT_COMP_SIZE;
  }
}

// As the library writes an entry of a file that it compressed itself:
// made on Unix, with the file's mode, and the flags or version of how it
// was compressed.
void CompressedFileSource::Attributes(zip_file_attributes_t* attributes) {
  attributes->host_system = kUnixHostSystem;
  attributes->external_file_attributes =
      (files_->file(index_).identity.mode & 0xffff) << 16;
  attributes->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM |
                       ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
  if (IsStored()) {
    attributes->version_needed = kStoredVersionNeeded;
    attributes->valid |= ZIP_FILE_ATTRIBUTES_VERSION_NEEDED;
  } else {
    attributes->general_purpose_bit_flags = kDeflateLevelFlags;
    attributes->general_purpose_bit_mask = kDeflateLevelMask;
    attributes->valid |= ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
  }
}

zip_int64_t CompressedFileSource::Command(void* data, zip_uint64_t length,
                                          zip_source_cmd_t cmd) {
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_READ:
      return Read(static_cast<char*>(data), length);
    case ZIP_SOURCE_STAT: {
      auto* stat = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &error_);
      if (stat == nullptr) return -1;
      Stat(stat);
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      auto* attributes =
          ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, length, &error_);
      if (attributes == nullptr) return -1;
      Attributes(attributes);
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
          ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SUPPORTS,
          ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default:
      return Fail(&error_, ZIP_ER_OPNOTSUPP);
  }
}

zip_int64_t CompressedFileSourceCallback(void* state, void* data,
                                         zip_uint64_t length,
                                         zip_source_cmd_t cmd) {
  return static_cast<CompressedFileSource*>(state)->Command(data, length,
                                                            cmd);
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
  zip_int64_t SystemError(int zip_code) {
    return Fail(&error_, zip_code, errno);
  }
  // Writes the buffered bytes at their place in the file.
  bool Flush();
  // Cuts the file to nothing, unless it is empty already: some file systems
  // take a file cut to nothing for one being rewritten in place, and write
  // all of it to disk as it is closed, which would keep the commit waiting.
  bool Empty();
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
  // libzip goes back to complete each entry's local header once the entry's
  // data is written; while the header is still buffered, that is no system
  // call.
  if (write_offset_ >= buffer_start_ &&
      write_offset_ + static_cast<int64_t>(length) <= buffer_end) {
    std::copy_n(data, length, buffer_.data() + (write_offset_ - buffer_start_));
    write_offset_ += length;
    return length;
  }
  if (write_offset_ != buffer_end ||
      buffer_.size() + length > kWriteBufferSize) {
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

bool ArchiveFileSource::Empty() {
  struct stat info;
  if (fstat(fd_, &info) != 0) return false;
  return info.st_size == 0 || ftruncate(fd_, 0) == 0;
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
      if (!Empty()) return SystemError(ZIP_ER_WRITE);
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
      if (!Empty()) return SystemError(ZIP_ER_WRITE);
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

zip_source_t* NewCompressedFileSource(zip_t* archive, zip_uint64_t entry,
                                      CompressedFiles* files, size_t index,
                                      SourceFailures* failures,
                                      zip_error_t* error) {
  auto* state = new CompressedFileSource(archive, entry, files, index, failures);
  zip_source_t* source =
      zip_source_function_create(CompressedFileSourceCallback, state, error);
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

const ZipReadHooksForTesting* ActiveZipReadHooksForTesting() {
  return read_hooks;
}

}  // namespace torv_kestrane_packaging
