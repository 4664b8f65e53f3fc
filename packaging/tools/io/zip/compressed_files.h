// The game files of one archive, compressed on all cores ahead of the zip
// library, which copies them as they are.
//
// The zip library must be told which entries it stores before it starts
// writing, and it stores a file only when deflating it gains nothing, which
// only compressing it tells; so the files small enough to be stored are
// compressed first, in DecideStored(), and their bytes kept within a budget
// for the write. Start() then compresses everything else in the archive's
// order, within a memory budget, while the library writes the entries and
// takes each file's pieces, in order, on its own thread:
//
//   CompressedFiles files;
//   size_t index = files.Add(path, identity);  // for each file, in order
//   files.DecideStored();
//   if (files.IsStored(index)) ... set the entry to be stored ...
//   files.Start();
//   ... the entry sources call PieceCount(index) and TakePiece(index, i) ...
//
// Destroying the object stops and joins every thread.
#ifndef PACKAGING_TOOLS_IO_ZIP_COMPRESSED_FILES_H_
#define PACKAGING_TOOLS_IO_ZIP_COMPRESSED_FILES_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/optional.h"
#include "packaging/tools/io/zip/compression_pool.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

class CompressedFiles {
 public:
  CompressedFiles();
  CompressedFiles(const CompressedFiles&) = delete;
  CompressedFiles& operator=(const CompressedFiles&) = delete;
  ~CompressedFiles();

  // Adds the file at `path`, which must still be `identity` when it is
  // read; returns its index. Files are written in the order they were
  // added.
  size_t Add(std::string path, const FileIdentity& identity);

  // Compresses the files that might be stored. Stops at the first that
  // fails: its entry fails when it is written, and no later file is
  // compressed. Returns early when a signal cancelled the write.
  void DecideStored();
  // Whether file `index` is stored rather than deflated.
  bool IsStored(size_t index) const { return stored_[index]; }

  // Starts compressing the files whose bytes DecideStored() did not keep.
  void Start();

  const FileToCompress& file(size_t index) const { return files_[index]; }
  // The number of pieces that make up file `index`.
  size_t PieceCount(size_t index) const { return piece_count_[index]; }
  // Piece `piece` of file `index`: to be taken once each, file after file
  // and piece after piece. Fails when the file could not be packed as it
  // was identified, or CANCELLED when a signal cancelled the write.
  absl::StatusOr<CompressedChunk> TakePiece(size_t index, size_t piece);

 private:
  const CompressionSettings settings_;
  std::vector<FileToCompress> files_;
  std::vector<bool> stored_;
  // Bytes of small files compressed by DecideStored().
  std::vector<absl::optional<CompressedChunk>> kept_;
  // The failure that DecideStored() met, and the file it concerns; no file
  // from that one on is compressed.
  absl::Status failure_;
  size_t failed_file_ = SIZE_MAX;
  // Each file's first chunk in the pool; SIZE_MAX when it has none.
  std::vector<size_t> first_chunk_;
  std::vector<size_t> piece_count_;
  std::unique_ptr<CompressionPool> pool_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_COMPRESSED_FILES_H_
