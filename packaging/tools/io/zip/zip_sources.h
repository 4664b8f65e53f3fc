// The libzip sources of our own that the zip writer uses: one that hands
// over a game file compressed ahead of it (see compressed_files.h), and one
// that writes the archive into an ArchiveFile. libzip passes on only its own error codes, so the file
// sources leave the reason of a failure, and the file it concerns, in a
// SourceFailures the writer reads afterwards.
#ifndef PACKAGING_TOOLS_IO_ZIP_ZIP_SOURCES_H_
#define PACKAGING_TOOLS_IO_ZIP_ZIP_SOURCES_H_

#include <zip.h>

#include <cstdint>
#include <functional>
#include <string>

#include "absl/status/status.h"
#include "absl/types/optional.h"
#include "packaging/tools/io/zip/archive_file.h"
#include "packaging/tools/io/zip/compressed_files.h"

namespace torv_kestrane_packaging {

// The first failure of any file source of one write.
class SourceFailures {
 public:
  void Record(const std::string& path, absl::Status status) {
    if (!first_.has_value()) first_.emplace(Failure{path, std::move(status)});
  }

  struct Failure {
    std::string path;
    absl::Status status;
  };
  const absl::optional<Failure>& first() const { return first_; }

 private:
  absl::optional<Failure> first_;
};

// A source of file `index` of `files`, already compressed, for entry
// `entry` of `archive`: libzip copies its pieces as they are. It reports the
// file's size, time and permissions, and how it was compressed, as libzip
// does for a file it compresses itself, so the entry is written alike; an
// entry whose file `files` stores is set to be stored (ZIP_CM_STORE) when
// libzip comes to write it. Null, with `error` set, when the source cannot
// be made. `files` and `failures` must outlive the source.
zip_source_t* NewCompressedFileSource(zip_t* archive, zip_uint64_t entry,
                                      CompressedFiles* files, size_t index,
                                      SourceFailures* failures,
                                      zip_error_t* error);

// A writable source over `file`, for zip_open_from_source: libzip writes
// the archive into it, through a buffer, and the archive is complete once
// zip_close succeeded. `file` must outlive the source.
zip_source_t* NewArchiveFileSource(ArchiveFile* file, zip_error_t* error);

// Called at known moments of reading and writing the game files, so that
// tests can change a game file, or send a signal, there. For tests only.
struct ZipReadHooksForTesting {
  // Just before the file at the path is opened to be compressed, which may
  // be before the archive is written.
  std::function<void(const std::string& path)> before_open;
  // Just after a read of the file ended at `offset`.
  std::function<void(const std::string& path, int64_t offset)> after_read;
  // When the writer comes to the entry of the file at the path, on its own
  // thread.
  std::function<void(const std::string& path)> before_write;
  // Just after the files began to be compressed, on the thread that started
  // them, which goes on when it returns.
  std::function<void()> after_compression_start;
};

// Installs `hooks` while the object lives; they are called from the threads
// that read the files and from the writer's.
class ScopedZipReadHooksForTesting {
 public:
  explicit ScopedZipReadHooksForTesting(ZipReadHooksForTesting hooks);
  ~ScopedZipReadHooksForTesting();

 private:
  ZipReadHooksForTesting hooks_;
};

// The hooks installed now, if any.
const ZipReadHooksForTesting* ActiveZipReadHooksForTesting();

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_ZIP_SOURCES_H_
