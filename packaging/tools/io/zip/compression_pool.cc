#include "packaging/tools/io/zip/compression_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "packaging/tools/io/zip/checked_file.h"
#include "packaging/tools/io/zip/deflate.h"
#include "packaging/tools/io/zip/write_cancellation.h"
#include "packaging/tools/io/zip/zip_sources.h"
#include "portable/core/parallel_for.h"
#include "portable/core/worker_thread.h"

namespace torv_kestrane_packaging {
namespace {

// The zip library's first output buffer: a deflated form that fills it is
// never stored.
constexpr int64_t kStoreBufferSize = kMaxStoredSize + 1;
// What a chunk holds besides its bytes.
constexpr size_t kChunkOverhead = 256;
// How often a waiting writer looks whether a signal cancelled the write: a
// signal handler can only set a flag, never wake a thread.
constexpr auto kCancelCheckInterval = std::chrono::milliseconds(20);

const CompressionSettings* settings_for_testing = nullptr;

// Reads `length` bytes at `offset` of `file` into `buffer`, and, when
// `to_end`, also finds the file's end there, unchanged.
absl::Status ReadRange(CheckedFile& file, int64_t offset, int64_t length,
                       bool to_end, std::string* buffer) {
  const ZipReadHooksForTesting* hooks = ActiveZipReadHooksForTesting();
  buffer->resize(length);
  for (int64_t done = 0; done < length || to_end;) {
    absl::StatusOr<int64_t> read =
        file.ReadAt(offset + done, buffer->data() + done, length - done);
    if (!read.ok()) return read.status();
    if (*read == 0) break;
    done += *read;
    if (hooks != nullptr && hooks->after_read) {
      hooks->after_read(file.path(), offset + done);
    }
  }
  return absl::OkStatus();
}

// The bytes before `chunk` that its block is primed with: deflate's window,
// or all of the file before it when that is shorter.
int64_t ChunkWindow(const Chunk& chunk) {
  return std::min(chunk.offset, kBlockWindowSize);
}

// The bytes of `read`, all that `chunk` read, that the next block's window
// holds: its last window's worth, which a block shorter than a window
// takes partly from its own window; none of a whole or a last chunk.
absl::string_view ChunkTail(const Chunk& chunk, absl::string_view read) {
  if (chunk.whole || chunk.last) return {};
  return read.substr(read.size() -
                     std::min<size_t>(read.size(), kBlockWindowSize));
}

// Whether the deflated bytes of `chunk` leave in the buffer they were
// deflated into rather than in a copy: a block's, in a buffer within the
// block's cost, which the pool then counts whole, unless they fill less
// than a quarter of it, as a block of zeros does, which would have each
// such block hold far more than its bytes until it is taken. A whole
// file's are copied: most are small, and their buffer does for the next.
bool LeavesInItsBuffer(const Chunk& chunk, const std::string& deflated) {
  return !chunk.whole && deflated.capacity() <= ChunkCost(chunk) &&
         deflated.size() >= deflated.capacity() / 4;
}

// The length of the largest block of `chunks`; 0 when all are whole.
int64_t LargestBlock(const std::vector<Chunk>& chunks) {
  int64_t largest = 0;
  for (const Chunk& chunk : chunks) {
    if (!chunk.whole) largest = std::max(largest, chunk.length);
  }
  return largest;
}

}  // namespace

bool IsStoredBySize(int64_t size, int64_t deflated_size) {
  return deflated_size >= size && deflated_size < kStoreBufferSize;
}

CompressionSettings CurrentCompressionSettings() {
  if (settings_for_testing != nullptr) return *settings_for_testing;
  CompressionSettings settings;
  settings.threads = UsableCores();
  return settings;
}

ScopedCompressionSettingsForTesting::ScopedCompressionSettingsForTesting(
    CompressionSettings settings)
    : settings_(settings) {
  settings_for_testing = &settings_;
}

ScopedCompressionSettingsForTesting::~ScopedCompressionSettingsForTesting() {
  settings_for_testing = nullptr;
}

std::vector<Chunk> PlanChunks(size_t file, int64_t size,
                              const CompressionSettings& settings) {
  std::vector<Chunk> chunks;
  AppendChunks(file, size, settings, chunks);
  return chunks;
}

void AppendChunks(size_t file, int64_t size,
                  const CompressionSettings& settings,
                  std::vector<Chunk>& chunks) {
  if (size <= std::max(settings.whole_limit, kMaxStoredSize)) {
    chunks.push_back(Chunk{file, 0, size, /*whole=*/true, /*last=*/true});
    return;
  }
  for (int64_t offset = 0; offset < size; offset += settings.block_size) {
    const int64_t length = std::min(settings.block_size, size - offset);
    chunks.push_back(Chunk{file, offset, length, /*whole=*/false,
                           /*last=*/offset + length == size});
  }
}

size_t ChunkCost(const Chunk& chunk) {
  // Its compressed bytes: at most its bytes and deflate's small overhead.
  // The bytes read and their deflated form are held in each thread's own
  // buffers, whatever the chunks; but a block's deflated bytes may keep
  // theirs, which deflate's bound for the block sized, some 13% more than
  // its bytes.
  const size_t length = static_cast<size_t>(chunk.length);
  return length + (chunk.whole ? length / 1000 : length / 4) + kChunkOverhead;
}

absl::StatusOr<CompressedChunk> CompressChunk(const FileToCompress& file,
                                              const Chunk& chunk,
                                              ChunkWorkspace& workspace) {
  const ZipReadHooksForTesting* hooks = ActiveZipReadHooksForTesting();
  const std::string path(file.path);
  if (hooks != nullptr && hooks->before_open) hooks->before_open(path);
  CheckedFile checked(path, file.identity, file.folder);
  absl::Status status = checked.Open();
  if (!status.ok()) return status;
  const int64_t window = ChunkWindow(chunk);
  std::string& data = workspace.data;
  std::string& deflated = workspace.deflated;
  // A whole file is read to its end, where its size is checked.
  status = ReadRange(checked, chunk.offset - window, window + chunk.length,
                     chunk.whole, &data);
  if (!status.ok()) return status;
  status = checked.Close();
  if (!status.ok()) return status;
  // The pieces of the file that a check read and that end within this
  // chunk lie within what it read: they must be the bytes the check read.
  if (file.reads != nullptr &&
      !file.reads->Matches(chunk.offset - window, data, chunk.offset,
                           chunk.last ? ReadDigests::kNoEnd
                                      : chunk.offset + chunk.length)) {
    return absl::DataLossError(kFileChangedMessage);
  }

  const absl::string_view all(data);
  const absl::string_view bytes = all.substr(window);
  CompressedChunk compressed;
  compressed.length = chunk.length;
  compressed.crc = Crc32(bytes);
  if (window > 0) {
    compressed.window_digest = ReadDigests::DigestOf(all.substr(0, window));
  }
  const absl::string_view tail = ChunkTail(chunk, all);
  if (!tail.empty()) compressed.tail_digest = ReadDigests::DigestOf(tail);
  status = workspace.deflater.DeflateInto(all.substr(0, window), bytes,
                                          chunk.last, &deflated);
  if (!status.ok()) return status;
  compressed.stored =
      chunk.whole && IsStoredBySize(chunk.length, deflated.size());
  if (compressed.stored) {
    compressed.bytes = std::string(bytes);
  } else if (LeavesInItsBuffer(chunk, deflated)) {
    compressed.bytes.swap(deflated);
  } else {
    compressed.bytes = std::string(deflated);
  }
  return compressed;
}

CompressionPool::CompressionPool(const std::vector<FileToCompress>* files,
                                 std::vector<Chunk> chunks, int threads,
                                 size_t budget)
    : files_(files),
      chunks_(std::move(chunks)),
      budget_(budget),
      largest_block_(LargestBlock(chunks_)),
      results_(chunks_.size()),
      end_(chunks_.size()) {
  const size_t count =
      threads > 1 ? std::min(chunks_.size(), static_cast<size_t>(threads)) : 0;
  // pthreads rather than std::thread: a thread that the system cannot start
  // is an error code here, not an exception, and leaves its work to the
  // others, or to Take().
  for (size_t i = 0; i < count; ++i) {
    pthread_t worker;
    if (StartWorkerThread(&worker, &CompressionPool::RunWorker, this) != 0) {
      break;
    }
    workers_.push_back(worker);
  }
}

CompressionPool::~CompressionPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  room_.notify_all();
  for (pthread_t worker : workers_) pthread_join(worker, nullptr);
}

void* CompressionPool::RunWorker(void* pool) {
  static_cast<CompressionPool*>(pool)->Work();
  return nullptr;
}

bool CompressionPool::MayStartNext() const {
  return held_ == 0 || held_ + ChunkCost(chunks_[next_]) <= budget_;
}

void CompressionPool::RestoreDeflateBuffer(ChunkWorkspace& workspace) {
  if (spare_buffers_.empty() ||
      static_cast<int64_t>(workspace.deflated.capacity()) >= largest_block_) {
    return;
  }
  workspace.deflated.swap(spare_buffers_.back());
  spare_buffers_.pop_back();
}

void CompressionPool::CompressNext(std::unique_lock<std::mutex>& lock,
                                   ChunkWorkspace& workspace) {
  const size_t index = next_++;
  const size_t cost = ChunkCost(chunks_[index]);
  held_ += cost;
  RestoreDeflateBuffer(workspace);
  lock.unlock();
  absl::StatusOr<CompressedChunk> result =
      CompressChunk((*files_)[chunks_[index].file], chunks_[index], workspace);
  lock.lock();
  held_ -= cost;
  if (result.ok()) {
    held_ += result->bytes.capacity();
  } else {
    end_ = std::min(end_, index + 1);
  }
  results_[index] =
      std::make_unique<absl::StatusOr<CompressedChunk>>(std::move(result));
  // Each waits only for what concerns it: a chunk done is a wake-up for
  // the writer only when it waits for that one, or for one after a failure.
  if (index == awaited_ || end_ <= awaited_) done_.notify_one();
  if (waiting_workers_ > 0) room_.notify_all();
}

void CompressionPool::Work() {
  ChunkWorkspace workspace;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ++waiting_workers_;
    room_.wait(
        lock, [this] { return stopping_ || next_ >= end_ || MayStartNext(); });
    --waiting_workers_;
    if (stopping_ || next_ >= end_ || IsWriteCancelled()) return;
    CompressNext(lock, workspace);
  }
}

bool CompressionPool::WaitUntilDone(size_t index,
                                    std::unique_lock<std::mutex>& lock) {
  while (true) {
    if (IsWriteCancelled() || index >= end_) return false;
    if (results_[index] != nullptr) return true;
    // The writer needs it now: it compresses it when no thread started it,
    // and every chunk before it when there is no thread at all.
    if (next_ == index || (next_ < index && workers_.empty())) {
      CompressNext(lock, writer_workspace_);
      continue;
    }
    // Rather than sleep until a worker wakes it, which on few cores costs a
    // switch between threads for nearly every file, it compresses the next
    // chunk itself while there is room for it.
    if (next_ < end_ && MayStartNext()) {
      CompressNext(lock, writer_workspace_);
      continue;
    }
    awaited_ = index;
    done_.wait_for(lock, kCancelCheckInterval);
    awaited_ = SIZE_MAX;
  }
}

absl::StatusOr<CompressedChunk> CompressionPool::Take(size_t index) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!WaitUntilDone(index, lock)) {
    if (IsWriteCancelled()) return absl::CancelledError("Write cancelled");
    // An earlier chunk failed: this one does not count, done or not.
    return absl::FailedPreconditionError("An earlier file failed");
  }
  absl::StatusOr<CompressedChunk> result = std::move(*results_[index]);
  results_[index].reset();
  if (result.ok()) held_ -= result->bytes.capacity();
  if (waiting_workers_ > 0) room_.notify_all();
  return result;
}

void CompressionPool::Recycle(std::string buffer) {
  if (largest_block_ == 0 ||
      static_cast<int64_t>(buffer.capacity()) < largest_block_) {
    return;
  }
  const std::lock_guard<std::mutex> lock(mu_);
  // No more than the budget holds of blocks: there were as many at once.
  if ((spare_buffers_.size() + 1) * buffer.capacity() <= budget_) {
    spare_buffers_.push_back(std::move(buffer));
  }
}

bool CompressionPool::IsStored(size_t index) {
  std::unique_lock<std::mutex> lock(mu_);
  return WaitUntilDone(index, lock) && results_[index]->ok() &&
         (*results_[index])->stored;
}

}  // namespace torv_kestrane_packaging
