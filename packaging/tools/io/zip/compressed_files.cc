#include "packaging/tools/io/zip/compressed_files.h"

#include <cstdint>
#include <string>
#include <utility>

namespace torv_kestrane_packaging {
namespace {

// Compressed chunks held by a pool, per thread: room for one whole file at
// the largest size compressed whole, with some to spare. Each thread also
// holds its deflate state (about 400 KiB) and its buffers for the largest
// chunk read and deflated.
constexpr size_t kPoolBudgetPerThread = size_t{6} << 20;
// The bytes of small files kept from DecideStored() for the write; those
// beyond it are compressed again when written.
constexpr size_t kKeptBudget = size_t{32} << 20;

}  // namespace

CompressedFiles::CompressedFiles() : settings_(CurrentCompressionSettings()) {}

CompressedFiles::~CompressedFiles() = default;

size_t CompressedFiles::Add(std::string path, const FileIdentity& identity) {
  files_.push_back(FileToCompress{std::move(path), identity});
  stored_.push_back(false);
  kept_.emplace_back();
  first_chunk_.push_back(SIZE_MAX);
  piece_count_.push_back(1);
  return files_.size() - 1;
}

void CompressedFiles::DecideStored() {
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < files_.size(); ++i) {
    if (files_[i].identity.size <= kMaxStoredSize) {
      chunks.push_back(PlanChunks(i, files_[i].identity.size, settings_)[0]);
    }
  }
  CompressionPool pool(&files_, std::move(chunks), settings_.threads,
                       kPoolBudgetPerThread * settings_.threads);
  size_t kept = 0;
  for (size_t i = 0; i < pool.chunks().size(); ++i) {
    const size_t index = pool.chunks()[i].file;
    absl::StatusOr<CompressedChunk> chunk = pool.Take(i);
    if (absl::IsCancelled(chunk.status())) return;
    if (!chunk.ok()) {
      failure_ = chunk.status();
      failed_file_ = index;
      return;
    }
    stored_[index] = chunk->stored;
    if (kept + chunk->bytes.size() <= kKeptBudget) {
      kept += chunk->bytes.size();
      kept_[index] = *std::move(chunk);
    }
  }
}

void CompressedFiles::Start() {
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < files_.size() && i < failed_file_; ++i) {
    if (kept_[i].has_value()) continue;
    first_chunk_[i] = chunks.size();
    const std::vector<Chunk> planned =
        PlanChunks(i, files_[i].identity.size, settings_);
    piece_count_[i] = planned.size();
    chunks.insert(chunks.end(), planned.begin(), planned.end());
  }
  pool_ = std::make_unique<CompressionPool>(
      &files_, std::move(chunks), settings_.threads,
      kPoolBudgetPerThread * settings_.threads);
}

absl::StatusOr<CompressedChunk> CompressedFiles::TakePiece(size_t index,
                                                           size_t piece) {
  if (index == failed_file_) return failure_;
  if (kept_[index].has_value()) {
    CompressedChunk chunk = *std::move(kept_[index]);
    kept_[index].reset();
    return chunk;
  }
  if (pool_ == nullptr || first_chunk_[index] == SIZE_MAX) {
    return absl::FailedPreconditionError("The file was not compressed");
  }
  return pool_->Take(first_chunk_[index] + piece);
}

}  // namespace torv_kestrane_packaging
