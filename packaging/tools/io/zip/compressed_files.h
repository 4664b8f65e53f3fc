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
//   ... as each entry is written: IsStored(index), then PieceCount(index)
//   ... and TakePiece(index, i) ...
//
// The files may be started before the archive is, as soon as they are known,
// and handed to WriteZip.
//
// Destroying the object stops and joins every thread.
#ifndef PACKAGING_TOOLS_IO_ZIP_COMPRESSED_FILES_H_
#define PACKAGING_TOOLS_IO_ZIP_COMPRESSED_FILES_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "packaging/tools/io/zip/compression_pool.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

class CompressedFiles {
 public:
  CompressedFiles();
  CompressedFiles(const CompressedFiles&) = delete;
  CompressedFiles& operator=(const CompressedFiles&) = delete;
  ~CompressedFiles();

  // Makes room for `count` files.
  void Reserve(size_t count) { files_.reserve(count); }
  // Adds the file at `path`, which must still be `identity` when it is
  // read; returns its index. Files are written in the order they were
  // added.
  size_t Add(std::string path, const FileIdentity& identity);

  // Starts compressing the files.
  void Start();

  // The files, in the order they were added.
  const std::vector<FileToCompress>& files() const { return files_; }
  const FileToCompress& file(size_t index) const { return files_[index]; }
  // Whether file `index` is stored rather than deflated; waits until it is
  // compressed when it might be stored. False when it failed, which taking
  // its pieces then reports.
  bool IsStored(size_t index);
  // The number of pieces that make up file `index`.
  size_t PieceCount(size_t index) const { return piece_count_[index]; }
  // Piece `piece` of file `index`: to be taken once each, file after file
  // and piece after piece. Fails when the file could not be packed as it
  // was identified, or CANCELLED when a signal cancelled the write.
  absl::StatusOr<CompressedChunk> TakePiece(size_t index, size_t piece);

 private:
  const CompressionSettings settings_;
  std::vector<FileToCompress> files_;
  // Each file's first chunk in the pool.
  std::vector<size_t> first_chunk_;
  std::vector<size_t> piece_count_;
  std::unique_ptr<CompressionPool> pool_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_COMPRESSED_FILES_H_
