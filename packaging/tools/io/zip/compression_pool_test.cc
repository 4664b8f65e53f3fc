#include "packaging/tools/io/zip/compression_pool.h"

#include <pthread.h>
#include <signal.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "packaging/tools/io/zip/deflate.h"
#include "packaging/tools/io/zip/write_cancellation.h"
#include "packaging/tools/io/zip/zip_sources.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "portable/core/file_testing.h"
#include "portable/core/open_file_slots.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::ScratchDir;
using zip_testing::DataDeflatedTo;
using zip_testing::InflateRaw;
using zip_testing::MixedData;
using zip_testing::RandomBytes;

// A game file written into `dir`. Its path, which the file to compress only
// refers to, is kept for as long as the test program runs.
FileToCompress WriteGameFile(ScratchDir& dir, const std::string& name,
                             const std::string& data) {
  static auto* const paths = new std::deque<std::string>;
  const std::string& path = paths->emplace_back(dir.WriteFile(name, data));
  return FileToCompress{path, *IdentifyPath(path), nullptr, nullptr};
}

// Whether the zip library, left to compress `data` itself, stores it.
bool ZipLibraryStores(const std::string& data, const std::string& path) {
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
  zip_file_add(archive, "e",
               zip_source_buffer(archive, data.data(), data.size(), 0), 0);
  EXPECT_EQ(zip_close(archive), 0);
  archive = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
  zip_stat_t stat;
  EXPECT_EQ(zip_stat_index(archive, 0, 0, &stat), 0);
  zip_discard(archive);
  return stat.comp_method == ZIP_CM_STORE;
}

// A block read from a file carries the 32 KiB before it as its window, so
// that it finds its matches there as a single stream would (up to 262 bytes
// short of the window).
TEST(CompressChunkTest, ABlockIsPrimedWithTheWindowBeforeIt) {
  ScratchDir dir;
  const std::string repeated = RandomBytes(30000, 8);
  const std::string data = RandomBytes(5000, 9) + repeated + repeated;
  const FileToCompress file = WriteGameFile(dir, "a", data);
  CompressionSettings settings;
  settings.whole_limit = 30000;
  settings.block_size = 35000;
  const std::vector<Chunk> chunks = PlanChunks(0, file.identity.size, settings);
  ASSERT_EQ(chunks.size(), 2u);

  ChunkWorkspace workspace;
  const absl::StatusOr<CompressedChunk> first =
      CompressChunk(file, chunks[0], workspace);
  const absl::StatusOr<CompressedChunk> second =
      CompressChunk(file, chunks[1], workspace);

  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_LT(second->bytes.size(), 30000u / 50);
  EXPECT_EQ(InflateRaw(first->bytes + second->bytes), data);
}

TEST(CompressChunkTest, StoresExactlyWhatTheZipLibraryStores) {
  ScratchDir dir;
  const std::vector<std::string> cases = {
      "",
      "x",
      std::string(2, 'a'),
      std::string(100, 'a'),
      RandomBytes(10, 1),
      RandomBytes(8186, 2),  // deflated to 8191 bytes
      RandomBytes(8187, 3),  // deflated to 8192 bytes
      RandomBytes(20000, 4),
      DataDeflatedTo(60, 60),
      DataDeflatedTo(8189, 8191),
      MixedData(5000, 5),
  };
  // One workspace for all, as a thread compresses one file after another.
  ChunkWorkspace workspace;
  for (const std::string& data : cases) {
    const FileToCompress file = WriteGameFile(dir, "game.bin", data);
    const absl::StatusOr<CompressedChunk> chunk = CompressChunk(
        file, PlanChunks(0, file.identity.size, CompressionSettings())[0],
        workspace);
    ASSERT_TRUE(chunk.ok()) << chunk.status();
    const bool stored = ZipLibraryStores(data, dir.Path("a.zip"));
    EXPECT_EQ(chunk->stored, stored) << data.size() << " bytes";
    EXPECT_EQ(chunk->bytes, stored ? data : *DeflateWhole(data));
    EXPECT_EQ(chunk->crc, Crc32(data));
  }
}

TEST(PlanChunksTest, CutsByFileSizeAlone) {
  CompressionSettings settings;
  settings.whole_limit = 10000;
  settings.block_size = 4000;
  struct Case {
    int64_t size;
    // Offset, length and whether last, of each chunk.
    std::vector<std::vector<int64_t>> chunks;
    bool whole;
  };
  const std::vector<Case> cases = {
      {0, {{0, 0, 1}}, true},
      {10000, {{0, 10000, 1}}, true},
      {10001, {{0, 4000, 0}, {4000, 4000, 0}, {8000, 2001, 1}}, false},
      {12000, {{0, 4000, 0}, {4000, 4000, 0}, {8000, 4000, 1}}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<int64_t>> planned;
    for (const Chunk& chunk : PlanChunks(3, c.size, settings)) {
      EXPECT_EQ(chunk.file, 3u);
      EXPECT_EQ(chunk.whole, c.whole) << c.size;
      planned.push_back({chunk.offset, chunk.length, chunk.last ? 1 : 0});
    }
    EXPECT_EQ(planned, c.chunks) << c.size;
  }
  // A file that might be stored is always whole, so that it can be.
  settings.whole_limit = 100;
  EXPECT_TRUE(PlanChunks(0, kMaxStoredSize, settings)[0].whole);
}

// Every block but the first carries the digest of the window it was primed
// with, and every block but the last that of its tail, the end of the file
// up to it as far back as a window reaches, so that the taker can check
// each window against the tail before it: for blocks below the window's
// size, a tail reaches back into its block's own window. A chunk costs the
// pool no less than the memory its compressed bytes hold (random ones,
// which deflate cannot shorten, in the buffer they were deflated into).
TEST(CompressChunkTest, EachWindowIsTheTailBeforeIt) {
  ScratchDir dir;
  ChunkWorkspace workspace;
  for (const int64_t block_size :
       {1000, 4000, 8192, 10000, 20000, 32767, 32768, 32769, 40000, 1 << 20}) {
    SCOPED_TRACE(absl::StrCat(block_size, "-byte blocks"));
    const std::string data = RandomBytes(
        std::max(3 * block_size, 10 * kBlockWindowSize) + 123, 11);
    const FileToCompress file = WriteGameFile(dir, "game.bin", data);
    const CompressionSettings settings{.whole_limit = 0,
                                       .block_size = block_size};
    const std::vector<Chunk> chunks = PlanChunks(0, data.size(), settings);
    // The digest of the tail of the block taken before.
    ReadDigests::Digest tail_before{};
    for (const Chunk& chunk : chunks) {
      SCOPED_TRACE(absl::StrCat("block at ", chunk.offset));
      const absl::StatusOr<CompressedChunk> compressed =
          CompressChunk(file, chunk, workspace);
      ASSERT_TRUE(compressed.ok()) << compressed.status();

      const int64_t window = std::min(chunk.offset, kBlockWindowSize);
      EXPECT_EQ(compressed->window_digest,
                window == 0
                    ? ReadDigests::Digest{}
                    : ReadDigests::DigestOf(absl::string_view(data).substr(
                          chunk.offset - window, window)));
      EXPECT_EQ(compressed->window_digest, tail_before);
      const int64_t end = chunk.offset + chunk.length;
      const int64_t tail = chunk.last ? 0 : std::min(end, kBlockWindowSize);
      EXPECT_EQ(compressed->tail_digest,
                tail == 0
                    ? ReadDigests::Digest{}
                    : ReadDigests::DigestOf(
                          absl::string_view(data).substr(end - tail, tail)));
      EXPECT_GE(ChunkCost(chunk), compressed->bytes.capacity());
      tail_before = compressed->tail_digest;
    }
  }
  // A file compressed whole needs neither.
  const FileToCompress file =
      WriteGameFile(dir, "small.bin", RandomBytes(5000, 12));
  const absl::StatusOr<CompressedChunk> whole = CompressChunk(
      file, PlanChunks(0, file.identity.size, CompressionSettings())[0],
      workspace);
  ASSERT_TRUE(whole.ok()) << whole.status();
  EXPECT_EQ(whole->window_digest, ReadDigests::Digest{});
  EXPECT_EQ(whole->tail_digest, ReadDigests::Digest{});
}

// A block's bytes leave in the buffer they were deflated into only where
// the block's cost holds that buffer: deflated into a spare larger than
// that (as the pool may give a thread, from a larger block), they are
// copied, and the thread keeps the spare.
TEST(CompressChunkTest, ABlockKeepsItsBufferOnlyWithinItsCost) {
  ScratchDir dir;
  const std::string data = RandomBytes(3 * 40000, 13);
  const FileToCompress file = WriteGameFile(dir, "game.bin", data);
  const Chunk block =
      PlanChunks(0, data.size(), {.whole_limit = 0, .block_size = 40000})[1];
  const absl::StatusOr<std::string> expected =
      DeflateBlock(absl::string_view(data).substr(0, 40000),
                   absl::string_view(data).substr(40000, 40000), false);
  ASSERT_TRUE(expected.ok());
  for (const size_t spare : {size_t{0}, size_t{100000}}) {
    SCOPED_TRACE(absl::StrCat("a spare of ", spare, " bytes"));
    ChunkWorkspace workspace;
    workspace.deflated.reserve(spare);

    const absl::StatusOr<CompressedChunk> compressed =
        CompressChunk(file, block, workspace);

    ASSERT_TRUE(compressed.ok()) << compressed.status();
    EXPECT_EQ(compressed->bytes, *expected);
    EXPECT_GE(ChunkCost(block), compressed->bytes.capacity());
    EXPECT_GE(workspace.deflated.capacity(), spare);
  }
}

// The chunks of every file, taken in order, joined per file as the writer
// joins them, each chunk's buffer given back once its bytes are joined.
struct Joined {
  std::vector<std::string> streams;
  std::vector<uint32_t> crcs;
};

Joined CompressAll(const std::vector<FileToCompress>& files,
                   const CompressionSettings& settings, size_t budget) {
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < files.size(); ++i) {
    for (const Chunk& chunk :
         PlanChunks(i, files[i].identity.size, settings)) {
      chunks.push_back(chunk);
    }
  }
  Joined joined;
  joined.streams.resize(files.size());
  joined.crcs.resize(files.size());
  CompressionPool pool(&files, chunks, settings.threads, budget);
  for (size_t i = 0; i < chunks.size(); ++i) {
    absl::StatusOr<CompressedChunk> chunk = pool.Take(i);
    EXPECT_TRUE(chunk.ok()) << chunk.status();
    if (!chunk.ok()) break;
    const size_t file = chunks[i].file;
    joined.streams[file] += chunk->bytes;
    joined.crcs[file] = chunks[i].offset == 0
                            ? chunk->crc
                            : CombineCrc32(joined.crcs[file], chunk->crc,
                                           chunk->length);
    pool.Recycle(std::move(chunk->bytes));
  }
  return joined;
}

TEST(CompressionPoolTest, SameStreamsWhateverTheThreadsAndBudget) {
  ScratchDir dir;
  std::vector<std::string> contents = {"", MixedData(3000, 1),
                                       RandomBytes(5000, 2),
                                       MixedData(300000, 3),
                                       MixedData(70000, 4)};
  std::vector<FileToCompress> files;
  for (size_t i = 0; i < contents.size(); ++i) {
    files.push_back(WriteGameFile(dir, absl::StrCat("f", i), contents[i]));
  }
  CompressionSettings settings;
  settings.whole_limit = 65536;
  settings.block_size = 20000;
  settings.threads = 1;
  const Joined one = CompressAll(files, settings, /*budget=*/1);
  for (const int threads : {2, 8}) {
    for (const size_t budget : {size_t{1}, size_t{64} << 20}) {
      settings.threads = threads;
      const Joined many = CompressAll(files, settings, budget);
      EXPECT_EQ(many.streams, one.streams) << threads << " " << budget;
      EXPECT_EQ(many.crcs, one.crcs) << threads << " " << budget;
    }
  }
  for (size_t i = 0; i < contents.size(); ++i) {
    // A stored file's bytes are the file itself.
    const bool stored = one.streams[i] == contents[i];
    EXPECT_EQ(stored ? one.streams[i] : InflateRaw(one.streams[i]), contents[i])
        << i;
    EXPECT_EQ(one.crcs[i], Crc32(contents[i])) << i;
  }
}

// Files of a few blocks and a byte less, exactly, or a byte more: the blocks
// cover the file end to end, only the last one ends the deflate stream, and
// the pieces compressed apart inflate back to the file.
TEST(CompressionPoolTest, BlocksOfAFileJoinIntoItsStream) {
  ScratchDir dir;
  constexpr int64_t kBlock = 4096;
  CompressionSettings settings;
  settings.whole_limit = 10000;
  settings.block_size = kBlock;
  settings.threads = 4;
  for (const int64_t size : {3 * kBlock - 1, 3 * kBlock, 3 * kBlock + 1}) {
    SCOPED_TRACE(absl::StrCat(size, " bytes"));
    const std::string data = MixedData(size, static_cast<unsigned>(size));
    const std::vector<FileToCompress> files = {
        WriteGameFile(dir, absl::StrCat("f", size), data)};

    const std::vector<Chunk> chunks = PlanChunks(0, size, settings);
    const Joined joined = CompressAll(files, settings, size_t{64} << 20);

    ASSERT_EQ(chunks.size(), static_cast<size_t>((size + kBlock - 1) / kBlock));
    int64_t covered = 0;
    for (const Chunk& chunk : chunks) {
      EXPECT_FALSE(chunk.whole);
      EXPECT_EQ(chunk.offset, covered);
      EXPECT_EQ(chunk.length, std::min(kBlock, size - covered));
      EXPECT_EQ(chunk.last, &chunk == &chunks.back());
      covered += chunk.length;
    }
    EXPECT_EQ(covered, size);
    EXPECT_EQ(InflateRaw(joined.streams[0]), data);
    EXPECT_EQ(joined.crcs[0], Crc32(data));
  }
}

// `count` files of 2,000 random bytes in `dir`, each one whole chunk.
struct SmallFiles {
  std::vector<FileToCompress> files;
  std::vector<Chunk> chunks;
};

SmallFiles WriteSmallFiles(ScratchDir& dir, size_t count) {
  SmallFiles small;
  for (size_t i = 0; i < count; ++i) {
    small.files.push_back(
        WriteGameFile(dir, absl::StrCat("f", i), RandomBytes(2000, i)));
    small.chunks.push_back(PlanChunks(i, small.files[i].identity.size, {})[0]);
  }
  return small;
}

// However many threads compress, no more game files are open at once than
// there are slots.
TEST(CompressionPoolTest, ManyThreadsOpenNoMoreFilesThanTheSlots) {
  ScratchDir dir;
  const SmallFiles small = WriteSmallFiles(dir, 600);
  const std::vector<FileToCompress>& files = small.files;
  const std::vector<Chunk>& chunks = small.chunks;
  std::atomic<int> open{0};
  std::atomic<int> most{0};
  ZipReadHooksForTesting hooks;
  // Called while the file is open: each reader counts itself, and stays a
  // while so that the others meet it.
  hooks.after_read = [&](const std::string&, int64_t) {
    const int now = open.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    absl::SleepFor(absl::Milliseconds(10));
    open.fetch_sub(1);
  };
  const ScopedZipReadHooksForTesting scoped_hooks(hooks);
  CompressionPool pool(&files, chunks, /*threads=*/4 * kMaxOpenFileSlots,
                       size_t{64} << 20);

  for (size_t i = 0; i < chunks.size(); ++i) ASSERT_TRUE(pool.Take(i).ok());

  EXPECT_GT(most.load(), 1);
  EXPECT_LE(most.load(), OpenFileSlots());
}

// The writer does not sleep while a worker compresses the chunk it waits
// for: it compresses the next ones itself, so that on few cores threads do
// not hand over to each other for every file.
TEST(CompressionPoolTest, TheWriterCompressesWhileItWaits) {
  ScratchDir dir;
  const SmallFiles small = WriteSmallFiles(dir, 8);
  const std::vector<FileToCompress>& files = small.files;
  const std::vector<Chunk>& chunks = small.chunks;
  const std::thread::id writer = std::this_thread::get_id();
  std::atomic<int> by_writer{0};
  ZipReadHooksForTesting hooks;
  // The workers are slow.
  hooks.before_open = [&](const std::string&) {
    if (std::this_thread::get_id() == writer) {
      by_writer.fetch_add(1);
    } else {
      absl::SleepFor(absl::Milliseconds(200));
    }
  };
  const ScopedZipReadHooksForTesting scoped_hooks(hooks);
  CompressionPool pool(&files, chunks, /*threads=*/2, size_t{64} << 20);

  for (size_t i = 0; i < chunks.size(); ++i) ASSERT_TRUE(pool.Take(i).ok());

  // The two workers took at most two chunks each before the writer was done.
  EXPECT_GE(by_writer.load(), 4);
}

TEST(CompressionPoolTest, StopsAtAFileThatChanged) {
  ScratchDir dir;
  std::vector<FileToCompress> files = {
      WriteGameFile(dir, "a", MixedData(5000, 1)),
      WriteGameFile(dir, "b", MixedData(5000, 2)),
      WriteGameFile(dir, "c", MixedData(5000, 3))};
  ASSERT_TRUE(file_util::SetContents(files[1].path, "changed").ok());
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < files.size(); ++i) {
    chunks.push_back(PlanChunks(i, files[i].identity.size, {})[0]);
  }
  CompressionPool pool(&files, chunks, /*threads=*/8, size_t{64} << 20);

  EXPECT_TRUE(pool.Take(0).ok());
  EXPECT_EQ(pool.Take(1).status(),
            absl::DataLossError(
                "the file changed while the bundle was being written"));
  EXPECT_FALSE(pool.Take(2).ok());
}

// The chunks of `file`, cut into blocks of 10,000
// bytes: many chunks for a file of a few hundred kilobytes.
std::vector<Chunk> PlanSmallBlocks(const FileToCompress& file) {
  CompressionSettings settings;
  settings.whole_limit = 10000;
  settings.block_size = 10000;
  return PlanChunks(0, file.identity.size, settings);
}

TEST(CompressionPoolTest, ACancelledWriteStopsTheWorkers) {
  ScratchDir dir;
  std::vector<FileToCompress> files = {
      WriteGameFile(dir, "a", MixedData(400000, 1))};
  const std::vector<Chunk> chunks = PlanSmallBlocks(files[0]);
  ScopedWriteCancellation cancellation;
  // Room for one chunk at a time: the rest waits for the writer.
  CompressionPool pool(&files, chunks, /*threads=*/8, /*budget=*/1);
  ASSERT_TRUE(pool.Take(0).ok());
  raise(SIGINT);

  EXPECT_TRUE(absl::IsCancelled(pool.Take(1).status()));
  EXPECT_EQ(CancellingSignal(cancellation.Cancel()), SIGINT);
  // Destroying the pool joins its threads; the test ends.
}

// The workers block the signals that stop a run, which only the writer's
// thread, the program's main one, may take; its own mask stays as it was.
TEST(CompressionPoolTest, OnlyTheWriterTakesTheStoppingSignals) {
  ScratchDir dir;
  const SmallFiles small = WriteSmallFiles(dir, 16);
  // This thread takes them, as a program's main thread does.
  const file_testing::ScopedSignalMask none_blocked({});
  const std::thread::id writer = std::this_thread::get_id();
  std::mutex mutex;
  std::condition_variable seen;
  std::map<std::thread::id, std::set<int>> blocks;
  const auto writer_and_a_worker_seen = [&] {
    return blocks.contains(writer) && blocks.size() > 1;
  };
  ZipReadHooksForTesting hooks;
  hooks.before_open = [&](const std::string&) {
    std::unique_lock<std::mutex> lock(mutex);
    blocks[std::this_thread::get_id()] = file_testing::BlockedSignals();
    seen.notify_all();
    // None goes on before the writer and a worker have each started a
    // chunk: the workers, held after their first, leave chunks that the
    // writer, waiting for the first, compresses itself meanwhile; and a
    // writer that started the first waits for a worker to start the next.
    // A minute, should it never come: the test fails rather than hangs.
    seen.wait_for(lock, std::chrono::minutes(1), writer_and_a_worker_seen);
  };
  const ScopedZipReadHooksForTesting scoped_hooks(hooks);
  {
    CompressionPool pool(&small.files, small.chunks, /*threads=*/4,
                         size_t{64} << 20);
    for (size_t i = 0; i < small.chunks.size(); ++i) {
      ASSERT_TRUE(pool.Take(i).ok());
    }
  }

  ASSERT_TRUE(writer_and_a_worker_seen());
  for (const auto& [thread, blocked] : blocks) {
    EXPECT_EQ(blocked, thread == writer ? std::set<int>{}
                                        : file_testing::kStoppingSignals);
  }
  EXPECT_EQ(file_testing::BlockedSignals(), std::set<int>{});
}

// With no worker, the writer that asks first for a later chunk compresses
// every one before it too, whatever the budget, rather than wait for a
// worker that does not exist. A writer that waited is released by
// cancelling the write, and the test fails rather than hangs.
TEST(CompressionPoolTest, WithoutWorkersALaterChunkMayBeAskedForFirst) {
  ScratchDir dir;
  const std::vector<std::string> contents = {
      MixedData(3000, 1), MixedData(3000, 2), RandomBytes(100, 3)};
  std::vector<FileToCompress> files;
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < contents.size(); ++i) {
    files.push_back(WriteGameFile(dir, absl::StrCat("f", i), contents[i]));
    chunks.push_back(PlanChunks(i, contents[i].size(), {})[0]);
  }
  ScopedWriteCancellation cancellation;
  CompressionPool pool(&files, chunks, /*threads=*/1, /*budget=*/1);

  std::future<bool> stored =
      std::async(std::launch::async, [&pool] { return pool.IsStored(2); });
  if (stored.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    raise(SIGINT);
    ADD_FAILURE() << "the writer waited for a chunk that nobody compresses";
  }

  ASSERT_TRUE(stored.get());
  for (size_t i = 0; i < contents.size(); ++i) {
    const absl::StatusOr<CompressedChunk> chunk = pool.Take(i);
    ASSERT_TRUE(chunk.ok()) << chunk.status();
    EXPECT_EQ(chunk->stored ? chunk->bytes : InflateRaw(chunk->bytes),
              contents[i])
        << i;
  }
}

// Workers get no further ahead of a writer that takes nothing than the
// budget allows, and keep to it while it takes. Random chunks compress to
// no fewer bytes than they have, so the budget holds 3 of them at a time,
// started or done.
TEST(CompressionPoolTest, WorkersKeepWithinTheBudgetAheadOfTheWriter) {
  ScratchDir dir;
  const SmallFiles small = WriteSmallFiles(dir, 40);
  const size_t budget = ChunkCost(small.chunks[0]) * 7 / 2;
  std::atomic<int> started{0};
  std::atomic<int> taking{0};
  std::atomic<int> most_held{0};
  ZipReadHooksForTesting hooks;
  hooks.before_open = [&](const std::string&) {
    // Counting the chunk being taken as gone already, which errs low.
    const int held = started.fetch_add(1) + 1 - taking.load();
    int most = most_held.load();
    while (held > most && !most_held.compare_exchange_weak(most, held)) {
    }
  };
  const ScopedZipReadHooksForTesting scoped_hooks(hooks);
  CompressionPool pool(&small.files, small.chunks, /*threads=*/4, budget);

  // The workers fill the budget, then wait; a pool that ignored it would
  // start far more in the time given.
  while (started.load() < 3) absl::SleepFor(absl::Milliseconds(1));
  absl::SleepFor(absl::Milliseconds(100));
  EXPECT_EQ(started.load(), 3);
  for (size_t i = 0; i < small.chunks.size(); ++i) {
    taking.fetch_add(1);
    const absl::StatusOr<CompressedChunk> chunk = pool.Take(i);
    ASSERT_TRUE(chunk.ok()) << chunk.status();
    EXPECT_EQ(chunk->bytes, RandomBytes(2000, i)) << i;
  }
  EXPECT_EQ(most_held.load(), 3);
}

// Once a signal cancelled the write, the workers finish the chunks they
// were compressing and start no other: on a large budget, nothing else
// would stop them before the pool goes.
TEST(CompressionPoolTest, ACancelledWriteStartsNoFurtherChunk) {
  ScratchDir dir;
  std::vector<FileToCompress> files = {
      WriteGameFile(dir, "a", MixedData(400000, 1))};
  const std::vector<Chunk> chunks = PlanSmallBlocks(files[0]);
  constexpr int kThreads = 4;
  std::atomic<int> started{0};
  std::promise<void> signalled;
  const std::shared_future<void> gate = signalled.get_future().share();
  ZipReadHooksForTesting hooks;
  // Each worker starts one chunk and holds it until the signal came.
  hooks.before_open = [&](const std::string&) {
    started.fetch_add(1);
    gate.wait();
  };
  const ScopedZipReadHooksForTesting scoped_hooks(hooks);
  ScopedWriteCancellation cancellation;
  CompressionPool pool(&files, chunks, kThreads, size_t{64} << 20);
  while (started.load() < kThreads) absl::SleepFor(absl::Milliseconds(1));

  raise(SIGINT);
  signalled.set_value();
  // Time enough for workers that went on to start most of what is left.
  absl::SleepFor(absl::Milliseconds(100));

  EXPECT_EQ(started.load(), kThreads);
  EXPECT_TRUE(absl::IsCancelled(pool.Take(0).status()));
  EXPECT_EQ(CancellingSignal(cancellation.Cancel()), SIGINT);
}

}  // namespace
}  // namespace torv_kestrane_packaging
