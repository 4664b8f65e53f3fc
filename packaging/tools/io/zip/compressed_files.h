// The game files of one archive, compressed on all cores ahead of the zip
// library, which copies them as they are.
//
// Start() compresses the files in the archive's order, within a memory
// budget, while the library writes the entries and takes each file's
// pieces, in order, on its own thread. The library must know whether it
// stores an entry before it writes it, and it stores a file only when
// deflating it gains nothing, which only compressing it tells: IsStored()
// waits for the file's compression, which the entry's writing needs next
// anyway, so no file is compressed twice and none waits for the others.
//
//   CompressedFiles files;
//   size_t index = files.Add(path, identity);  // for each file, in order
//   files.Start();
//   ... as each entry is written: IsStored(index), then Read(index, ...)
//   ... to its end, and FinishedRead(index) ...
//
// The files may be started before the archive is, as soon as they are known,
// and handed to WriteZip.
//
// Destroying the object stops and joins every thread.
#ifndef PACKAGING_TOOLS_IO_ZIP_COMPRESSED_FILES_H_
#define PACKAGING_TOOLS_IO_ZIP_COMPRESSED_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "packaging/tools/io/zip/compression_pool.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "portable/core/confined_folder.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

class CompressedFiles {
 public:
  CompressedFiles();
  CompressedFiles(const CompressedFiles&) = delete;
  CompressedFiles& operator=(const CompressedFiles&) = delete;
  ~CompressedFiles();

  // Makes room for `count` files.
  void Reserve(size_t count);
  // Adds the file at `path`, which must still be `identity` when it is
  // read, and is opened below `folder` when one is given, and must give the
  // bytes that a check read of it, when `reads` are given; returns its
  // index. Files are written in the order they were added. The caller keeps
  // the text of `path`, and the folder, for as long as the object lives.
  size_t Add(absl::string_view path, const FileIdentity& identity,
             const ConfinedFolder* folder = nullptr,
             std::shared_ptr<const ReadDigests> reads = nullptr);

  // Starts compressing the files.
  void Start();

  // The files, in the order they were added.
  const std::vector<FileToCompress>& files() const { return files_; }
  const FileToCompress& file(size_t index) const { return files_[index]; }
  // Whether file `index` is stored rather than deflated; waits until it is
  // compressed when it might be stored. False when it failed, which reading
  // it then reports.
  bool IsStored(size_t index);
  // Up to `length` bytes of the compressed form of file `index` (its deflate
  // stream, or its bytes when it is stored) into `data`, from where the last
  // read of the file ended; 0 at its end. Files are read whole, one after
  // another in order, and once each. Fails when the file could not be packed
  // as it was identified, as when a block was primed with other bytes than
  // the blocks before it read; or CANCELLED when a signal cancelled the write.
  absl::StatusOr<size_t> Read(size_t index, char* data, size_t length);

  // What reading a file whole found.
  struct ReadFile {
    uint32_t crc;
    uint64_t compressed_size;
  };
  // The CRC-32 and compressed size of file `index` once Read() reached its
  // end; nothing before.
  absl::optional<ReadFile> FinishedRead(size_t index) const;

 private:
  const CompressionSettings settings_;
  std::vector<FileToCompress> files_;
  // Each file's first chunk in the pool.
  std::vector<size_t> first_chunk_;
  std::vector<size_t> piece_count_;
  std::unique_ptr<CompressionPool> pool_;

  // The file being read, the bytes of the piece being read and how many of
  // them were, the pieces taken, and the CRC and length of their compressed
  // bytes so far: one file is read at a time, so its sources need not each
  // keep these.
  size_t reading_ = SIZE_MAX;
  std::string piece_;
  size_t piece_offset_ = 0;
  size_t pieces_taken_ = 0;
  uint32_t crc_ = 0;
  uint64_t compressed_size_ = 0;
  // The digest of the tail of the last piece taken (see CompressedChunk):
  // what the window of the next piece must be.
  ReadDigests::Digest tail_digest_{};
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_COMPRESSED_FILES_H_
