#include "packaging/tools/io/zip/compressed_files.h"

#include <algorithm>
#include <string>
#include <utility>

namespace torv_kestrane_packaging {
namespace {

// Compressed chunks held by a pool, per thread: room for one whole file at
// the largest size compressed whole, with some to spare. Each thread also
// holds its deflate state (about 400 KiB) and its buffers for the largest
// chunk read and deflated.
constexpr size_t kPoolBudgetPerThread = size_t{6} << 20;

}  // namespace

CompressedFiles::CompressedFiles() : settings_(CurrentCompressionSettings()) {}

CompressedFiles::~CompressedFiles() = default;

size_t CompressedFiles::Add(std::string path, const FileIdentity& identity) {
  files_.push_back(FileToCompress{std::move(path), identity});
  return files_.size() - 1;
}

void CompressedFiles::Start() {
  std::vector<Chunk> chunks;
  chunks.reserve(files_.size());
  first_chunk_.reserve(files_.size());
  piece_count_.reserve(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    first_chunk_.push_back(chunks.size());
    const size_t before = chunks.size();
    AppendChunks(i, files_[i].identity.size, settings_, chunks);
    piece_count_.push_back(chunks.size() - before);
  }
  pool_ = std::make_unique<CompressionPool>(
      &files_, std::move(chunks), settings_.threads,
      kPoolBudgetPerThread * std::max(settings_.threads, 1));
}

bool CompressedFiles::IsStored(size_t index) {
  return files_[index].identity.size <= kMaxStoredSize &&
         pool_->IsStored(first_chunk_[index]);
}

absl::StatusOr<CompressedChunk> CompressedFiles::TakePiece(size_t index,
                                                           size_t piece) {
  return pool_->Take(first_chunk_[index] + piece);
}

}  // namespace torv_kestrane_packaging
