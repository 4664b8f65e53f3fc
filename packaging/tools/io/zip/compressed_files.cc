#include "packaging/tools/io/zip/compressed_files.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "packaging/tools/io/zip/checked_file.h"
#include "packaging/tools/io/zip/deflate.h"
#include "packaging/tools/io/zip/zip_sources.h"
#include "portable/core/memory_prefault.h"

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

void CompressedFiles::Reserve(size_t count) {
  ReservePrefaulted(files_, count);
}

size_t CompressedFiles::Add(absl::string_view path,
                            const FileIdentity& identity,
                            const ConfinedFolder* folder,
                            std::shared_ptr<const ReadDigests> reads) {
  files_.push_back(FileToCompress{path, identity, folder, std::move(reads)});
  return files_.size() - 1;
}

void CompressedFiles::Start() {
  std::vector<Chunk> chunks;
  ReservePrefaulted(chunks, files_.size());
  ReservePrefaulted(first_chunk_, files_.size());
  ReservePrefaulted(piece_count_, files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    first_chunk_.push_back(chunks.size());
    const size_t before = chunks.size();
    AppendChunks(i, files_[i].identity.size, settings_, chunks);
    piece_count_.push_back(chunks.size() - before);
  }
  pool_ = std::make_unique<CompressionPool>(
      &files_, std::move(chunks), settings_.threads,
      kPoolBudgetPerThread * std::max(settings_.threads, 1));
  const ZipReadHooksForTesting* hooks = ActiveZipReadHooksForTesting();
  if (hooks != nullptr && hooks->after_compression_start) {
    hooks->after_compression_start();
  }
}

bool CompressedFiles::IsStored(size_t index) {
  return files_[index].identity.size <= kMaxStoredSize &&
         pool_->IsStored(first_chunk_[index]);
}

absl::StatusOr<size_t> CompressedFiles::Read(size_t index, char* data,
                                             size_t length) {
  if (index != reading_) {
    reading_ = index;
    piece_.clear();
    piece_offset_ = pieces_taken_ = 0;
    crc_ = 0;
    compressed_size_ = 0;
  }
  while (piece_offset_ == piece_.size() &&
         pieces_taken_ < piece_count_[index]) {
    absl::StatusOr<CompressedChunk> piece =
        pool_->Take(first_chunk_[index] + pieces_taken_);
    if (!piece.ok()) return piece.status();
    // A window that is not what the pieces before it read would have the
    // piece's matches decode to other bytes than the file's CRC covers.
    // The tail of the piece before holds those bytes, as far back as a
    // window reaches: its own, which the CRC covers, and before them those
    // of its window, which was checked so in turn. So the window must be
    // the very bytes of that tail, as their keyed digests tell.
    if (pieces_taken_ > 0 && piece->window_digest != tail_digest_) {
      return absl::DataLossError(kFileChangedMessage);
    }
    tail_digest_ = piece->tail_digest;
    crc_ = pieces_taken_ == 0
               ? piece->crc
               : CombineCrc32(crc_, piece->crc, piece->length);
    ++pieces_taken_;
    compressed_size_ += piece->bytes.size();
    // The buffer of the piece written goes back, for a later block.
    pool_->Recycle(std::exchange(piece_, std::move(piece->bytes)));
    piece_offset_ = 0;
  }
  const size_t count = std::min(length, piece_.size() - piece_offset_);
  std::copy_n(piece_.data() + piece_offset_, count, data);
  piece_offset_ += count;
  return count;
}

absl::optional<CompressedFiles::ReadFile> CompressedFiles::FinishedRead(
    size_t index) const {
  if (index != reading_ || pieces_taken_ < piece_count_[index] ||
      piece_offset_ < piece_.size()) {
    return absl::nullopt;
  }
  return ReadFile{crc_, compressed_size_};
}

}  // namespace torv_kestrane_packaging
