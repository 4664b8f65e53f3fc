// Compresses game files on worker threads ahead of the one thread that
// writes the archive, in the order in which it writes them.
//
// A file is cut into chunks by its size alone: a file up to a limit is one
// chunk, deflated whole, which gives the very bytes that the zip library
// writes for it; a larger file is cut into blocks deflated apart (see
// DeflateBlock), whose pieces join into one stream. So the archive depends
// on the files only, never on the number of threads or on timing.
//
//   std::vector<Chunk> chunks = PlanChunks(0, files[0].identity.size,
//                                          CurrentCompressionSettings());
//   CompressionPool pool(&files, chunks, settings.threads, budget);
//   for (size_t i = 0; i < chunks.size(); ++i) {
//     ASSIGN_OR_RETURN(CompressedChunk chunk, pool.Take(i));
//     ... write chunk.bytes ...
//   }
//
// Each chunk is read through a CheckedFile, so a file is packed only as it
// was identified, and carries a digest of the window its block was primed
// with, which the taker checks against what the chunk before it read. The
// pool holds its chunks within a memory budget and joins every thread it
// started before its destructor returns.
#ifndef PACKAGING_TOOLS_IO_ZIP_COMPRESSION_POOL_H_
#define PACKAGING_TOOLS_IO_ZIP_COMPRESSION_POOL_H_

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "packaging/tools/io/zip/deflate.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "portable/core/confined_folder.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

// The zip library stores an entry instead of deflating it only when its
// deflated form is no smaller and fits the library's first output buffer of
// 8 KiB; so only files of at most this many bytes may be stored.
inline constexpr int64_t kMaxStoredSize = 8191;

// True when the zip library stores an entry of `size` bytes whose deflated
// form has `deflated_size` bytes.
bool IsStoredBySize(int64_t size, int64_t deflated_size);

// A block is primed with this much of the file before it: deflate's whole
// window, as far back as its matches reach.
inline constexpr int64_t kBlockWindowSize = int64_t{1} << 15;

// How files are cut and compressed.
struct CompressionSettings {
  // Worker threads: as many as the cores the process may use.
  int threads = 1;
  // Files of at most this many bytes are deflated whole.
  int64_t whole_limit = int64_t{4} << 20;
  // Larger files are cut into blocks of this many bytes (the last one may
  // be shorter).
  int64_t block_size = int64_t{1} << 20;
};

// The settings of this machine, or those of a ScopedCompressionSettings-
// ForTesting.
CompressionSettings CurrentCompressionSettings();

// Replaces the settings while the object lives. For tests.
class ScopedCompressionSettingsForTesting {
 public:
  explicit ScopedCompressionSettingsForTesting(CompressionSettings settings);
  ~ScopedCompressionSettingsForTesting();

 private:
  CompressionSettings settings_;
};

// A game file to compress: it must still be `identity` when it is read. Its
// path is the text of someone who keeps it while the file is compressed: a
// game has many files, whose paths are held once. With a folder, the path
// lies below the folder's, and the file is opened below the folder held
// open (see CheckedFile). A file that a check read must give the bytes the
// check read (`reads`) where it read them.
struct FileToCompress {
  absl::string_view path;
  FileIdentity identity;
  const ConfinedFolder* folder = nullptr;
  std::shared_ptr<const ReadDigests> reads;

  friend bool operator==(const FileToCompress&,
                         const FileToCompress&) = default;
};

// A part of a file compressed on its own.
struct Chunk {
  // The file's index in the pool's files.
  size_t file = 0;
  int64_t offset = 0;
  int64_t length = 0;
  // The whole file, deflated alone, and stored when the zip library would.
  bool whole = false;
  // The last chunk of its file: it ends the deflate stream.
  bool last = false;
};

// The chunks of file `file`, of `size` bytes: one whole chunk up to the
// settings' limit, blocks beyond it. An empty file is one whole chunk.
std::vector<Chunk> PlanChunks(size_t file, int64_t size,
                              const CompressionSettings& settings);
// The same, appended to `chunks`.
void AppendChunks(size_t file, int64_t size,
                  const CompressionSettings& settings,
                  std::vector<Chunk>& chunks);

// A compressed chunk.
struct CompressedChunk {
  // A piece of the file's deflate stream, or the file's bytes when stored:
  // a block's, in the buffer it was deflated into, unless it fills little
  // of it (see CompressionPool::Recycle).
  std::string bytes;
  // The number of uncompressed bytes, and their CRC-32.
  int64_t length = 0;
  uint32_t crc = 0;
  // Only for a whole chunk: the file is stored, not deflated.
  bool stored = false;
  // The digests (ReadDigests::DigestOf) of the window the block was primed
  // with, and of the chunk's tail, the bytes that the window of the next
  // block holds: the last window's worth of the file up to the chunk's end
  // (all of it up there, when shorter), its own window's bytes included;
  // both as this chunk's read found them, and none where there are none (a
  // first block has no window, a whole or a last chunk no tail). The window
  // was read apart from the bytes of the blocks before it, and a file
  // rewritten in place between those reads may keep its size and times
  // where the clock is coarse; so the writer checks that each window is
  // what the chunk before it read there, or deflate's matches would decode
  // to bytes other than those the entry's CRC-32 covers. Keyed digests
  // rather than CRC-32s, whose other bytes with the same value are made by
  // choosing four of them, and rather than the bytes themselves, 64 KiB
  // that each chunk would hold until it is taken, however well it
  // compressed.
  ReadDigests::Digest window_digest{};
  ReadDigests::Digest tail_digest{};
};

// What one thread compresses chunks with, one after another, kept from
// chunk to chunk so that it allocates nothing for each: the bytes read, their
// deflated form (buffers as large as the largest chunk; one that leaves with
// a block's bytes is replaced by a spare of the pool's), and a deflate
// stream. Owned by the thread's own code rather than held per thread by the
// C++ runtime, whose registering of each thread's copy aborts the process
// when memory runs out.
struct ChunkWorkspace {
  std::string data;
  std::string deflated;
  BlockDeflater deflater;
};

// Reads `chunk` of `file` (a block with the 32 KiB before it) and
// compresses it, with the digests of its window and tail. Fails when the
// file is no longer as identified, with CheckedFile's status, or when it
// does not give the bytes that a check read of it (`file.reads`) where this
// chunk read them.
absl::StatusOr<CompressedChunk> CompressChunk(const FileToCompress& file,
                                              const Chunk& chunk,
                                              ChunkWorkspace& workspace);

// The most memory that the compressed bytes of `chunk` may hold: its bytes
// and deflate's small overhead, and for a block, room for the buffer it was
// deflated into, which its bytes may keep. (Each thread reads and deflates
// into buffers of its own, as large as the largest chunk.)
size_t ChunkCost(const Chunk& chunk);

class CompressionPool {
 public:
  // Starts compressing `chunks` of `files` (which must outlive the pool) on
  // up to `threads` threads, in order, never holding chunks (being
  // compressed, or done and not yet taken) whose costs add up to more than
  // `budget` bytes, unless one chunk alone costs more. With one thread, none
  // is started: the caller compresses each chunk as it asks for it, without
  // handing work between threads. With more, a caller that would wait for a
  // chunk being compressed compresses the next ones meanwhile.
  CompressionPool(const std::vector<FileToCompress>* files,
                  std::vector<Chunk> chunks, int threads, size_t budget);
  CompressionPool(const CompressionPool&) = delete;
  CompressionPool& operator=(const CompressionPool&) = delete;
  // Stops the workers and waits for them.
  ~CompressionPool();

  const std::vector<Chunk>& chunks() const { return chunks_; }

  // Chunk `index`, once compressed: to be taken once each, in order. Fails
  // with the chunk's failure, after which no later chunk is started and
  // every later one fails; or CANCELLED as soon as a signal cancelled the
  // write.
  absl::StatusOr<CompressedChunk> Take(size_t index);
  // Whether chunk `index`, a whole one not yet taken, is stored rather than
  // deflated, once it is compressed; false when it failed or the write was
  // cancelled, which taking it then reports.
  bool IsStored(size_t index);
  // Takes back the buffer that held a chunk's bytes, once they are written,
  // for a thread to deflate a later block into. A block's bytes leave in
  // the buffer they were deflated into rather than in a copy; freed by the
  // writer and made anew by the threads, such buffers had the allocator
  // give their pages back to the system and fault them in again, some
  // 100,000 faults for an installer of 1 GiB, a few percent of its CPU time
  // where faults are dear, as in virtual machines. Kept: buffers as large
  // as the largest block, as many as the budget holds.
  void Recycle(std::string buffer);

 private:
  static void* RunWorker(void* pool);
  void Work();
  // Compresses chunk next_ in `workspace`, unlocking `lock` (on mu_)
  // meanwhile.
  void CompressNext(std::unique_lock<std::mutex>& lock,
                    ChunkWorkspace& workspace);
  // Waits until chunk `index` is done, compressing it on this thread when
  // no other has started it, and later ones while it would wait. False when
  // the write was cancelled or an earlier chunk failed. Requires `lock` on
  // mu_.
  bool WaitUntilDone(size_t index, std::unique_lock<std::mutex>& lock);
  // Whether the next chunk may start now. Requires mu_.
  bool MayStartNext() const;
  // Gives `workspace` a spare buffer to deflate into in place of the one
  // that left with a block, if there is one. Requires mu_.
  void RestoreDeflateBuffer(ChunkWorkspace& workspace);

  const std::vector<FileToCompress>* files_;  // not owned
  const std::vector<Chunk> chunks_;
  const size_t budget_;
  // The length of the largest block, 0 when every chunk is whole: no
  // smaller buffer is kept for reuse.
  const int64_t largest_block_;

  std::mutex mu_;
  // Signalled when the chunk the writer waits for is done, or will never be.
  std::condition_variable done_;
  // Signalled when memory is released, or there is no more to do.
  std::condition_variable room_;
  // The chunk the writer waits for; SIZE_MAX when it does not wait.
  size_t awaited_ = SIZE_MAX;
  // The workers waiting for room.
  int waiting_workers_ = 0;
  // Each chunk's result from when it is done until it is taken. A pointer
  // each: a game has many chunks, and few results are held at a time.
  std::vector<std::unique_ptr<absl::StatusOr<CompressedChunk>>> results_;
  // The next chunk to start.
  size_t next_ = 0;
  // No chunk from this one on is started: the one before it failed.
  size_t end_;
  // The costs of the chunks started and not yet taken; of those done, the
  // capacity of the buffers that hold their bytes.
  size_t held_ = 0;
  bool stopping_ = false;
  std::vector<pthread_t> workers_;
  // Buffers given back (Recycle) and not yet deflated into again.
  std::vector<std::string> spare_buffers_;
  // For the chunks that the one thread taking them compresses itself.
  ChunkWorkspace writer_workspace_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_COMPRESSION_POOL_H_
