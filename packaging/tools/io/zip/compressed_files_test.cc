// The game files as the writer takes them from CompressedFiles: a file cut
// into blocks is written as its blocks deflated in turn, and only when every
// read of it gave the same bytes, those that a check read of it where it
// read them, and found its end at its size. Reads that differ while the file
// keeps its identity (as a file rewritten in place does where the clock is
// coarse), or that go on past its size or stop short of it, come from this
// program's own preadv, which alters the reads of one file while a test
// arms it.
#include "packaging/tools/io/zip/compressed_files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "gtest/gtest.h"
#include "packaging/tools/events/events_testing.h"
#include "packaging/tools/io/zip/checked_file.h"
#include "packaging/tools/io/zip/compression_pool.h"
#include "packaging/tools/io/zip/deflate.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "packaging/tools/io/zip/zip_writer.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"
#include "util/file/file_util.h"

namespace torv_kestrane_packaging {
namespace {

using Preadv = ssize_t (*)(int, const struct iovec*, int, off_t);

// What a read of the armed file gives instead of what the file holds: it may
// change `bytes`, which a read of `requested` bytes at `offset` found, and
// their number, up to `requested`. Called on the threads that read.
using ReadFault =
    std::function<void(int64_t offset, int64_t requested, std::string& bytes)>;

// A fault, and the device and inode of the file whose reads it alters.
struct ArmedFault {
  uint64_t device;
  uint64_t inode;
  ReadFault fault;
};

std::atomic<const ArmedFault*> armed_fault{nullptr};

// Has every read of `file` go through `fault` while it lives. The file
// itself, and so its identity, stays as it is.
class ScopedReadFault {
 public:
  ScopedReadFault(const FileIdentity& file, ReadFault fault)
      : armed_{file.device, file.inode, std::move(fault)} {
    armed_fault.store(&armed_);
  }
  ScopedReadFault(const ScopedReadFault&) = delete;
  ScopedReadFault& operator=(const ScopedReadFault&) = delete;
  ~ScopedReadFault() { armed_fault.store(nullptr); }

 private:
  const ArmedFault armed_;
};

// A read of `parts` at `offset` of the file of `fd` with `real`, through the
// armed fault when it is that file.
ssize_t ReadThroughFault(Preadv real, int fd, const struct iovec* parts,
                         int count, off_t offset) {
  const ArmedFault* armed = armed_fault.load();
  struct stat info;
  if (armed == nullptr || fstat(fd, &info) != 0 ||
      info.st_dev != armed->device || info.st_ino != armed->inode) {
    return real(fd, parts, count, offset);
  }
  size_t requested = 0;
  for (int i = 0; i < count; ++i) requested += parts[i].iov_len;
  std::string bytes(requested, '\0');
  const struct iovec whole = {bytes.data(), requested};
  const ssize_t read = real(fd, &whole, 1, offset);
  if (read < 0) return read;
  bytes.resize(read);
  armed->fault(offset, static_cast<int64_t>(requested), bytes);
  size_t done = 0;
  for (int i = 0; i < count && done < bytes.size(); ++i) {
    const size_t piece = std::min(parts[i].iov_len, bytes.size() - done);
    memcpy(parts[i].iov_base, bytes.data() + done, piece);
    done += piece;
  }
  return static_cast<ssize_t>(bytes.size());
}

}  // namespace
}  // namespace torv_kestrane_packaging

// Every preadv of this program, the checked reads of game files among them:
// the system's own, unless a test armed a fault for the file.
extern "C" ssize_t preadv(int fd, const struct iovec* parts, int count,
                          off_t offset) {
  static const auto real = reinterpret_cast<torv_kestrane_packaging::Preadv>(
      dlsym(RTLD_NEXT, "preadv"));
  return torv_kestrane_packaging::ReadThroughFault(real, fd, parts, count,
                                                   offset);
}

namespace torv_kestrane_packaging {
namespace {

using events_testing::EventsOf;
using events_testing::RecordedEvent;
using file_testing::ListDir;
using file_testing::ScratchDir;
using ::torv::kestrane::packaging::tools::events::protos::EventCode;
using zip_testing::MixedData;
using zip_testing::RawEntry;
using zip_testing::ReadRawEntry;
using zip_testing::ReadZipArchive;

using EventList = std::vector<RecordedEvent>;

constexpr char kEntry[] = "base/game.pak";

// The byte at `at` reads otherwise, in the one read that ends at `read_end`:
// that of a block which ends there, with its window. Counts the reads it
// altered in `altered`.
ReadFault AlterByte(int64_t at, int64_t read_end, std::atomic<int>* altered) {
  return [=](int64_t offset, int64_t requested, std::string& bytes) {
    if (offset + requested != read_end || at < offset ||
        at >= offset + static_cast<int64_t>(bytes.size())) {
      return;
    }
    bytes[at - offset] = static_cast<char>(~bytes[at - offset]);
    altered->fetch_add(1);
  };
}

// The file, which ends at `size`, gives more bytes wherever it is read past
// its size.
ReadFault GoesOnPast(int64_t size) {
  return [size](int64_t offset, int64_t requested, std::string& bytes) {
    if (offset + requested > size) bytes.resize(requested, 'x');
  };
}

// The file gives nothing from `end` on, before its size.
ReadFault EndsAt(int64_t end) {
  return [end](int64_t offset, int64_t, std::string& bytes) {
    if (offset + static_cast<int64_t>(bytes.size()) > end) {
      bytes.resize(std::max<int64_t>(end - offset, 0));
    }
  };
}

// A game of the one file game.pak, holding `data`, written into `dir`.
ZipEntryMap WriteGame(const ScratchDir& dir, const std::string& data) {
  ZipEntryMap entries;
  entries[kEntry].file_path = dir.WriteFile("game.pak", data);
  return entries;
}

// Files from 10,000 bytes on cut into blocks of `block_size` bytes.
CompressionSettings Blocks(int64_t block_size, int threads) {
  return {.threads = threads, .whole_limit = 10000, .block_size = block_size};
}

absl::Status WriteWith(const CompressionSettings& settings,
                       const ZipEntryMap& entries, const std::string& output) {
  const ScopedCompressionSettingsForTesting scoped(settings);
  return WriteZip(entries, output, nullptr);
}

EventList FileChanged(const std::string& path) {
  return {{EventCode::INTERNAL_ZIP_SOURCE_ADDITION_ERROR,
           {{"FILE_PATH", path},
            {"ERROR_MESSAGE",
             "the file changed while the bundle was being written"}}}};
}

// An unchanged file cut into blocks, of sizes below the window, at it, a
// byte either side of it and above it, is written as its blocks deflated one
// after another, each primed with the file before it, whatever the threads:
// checking the windows leaves the archive as it was.
TEST(CompressedFilesTest, AnUnchangedFileIsWrittenAsItsBlocksDeflatedInTurn) {
  ScratchDir dir;
  const std::string data = MixedData(130001, 7);
  const ZipEntryMap entries = WriteGame(dir, data);
  const std::string output = dir.Path("bundle.wab");
  const absl::string_view all(data);
  for (const int64_t block_size :
       {4000, 8192, 20000, 32767, 32768, 32769, 40000}) {
    std::string expected;
    for (size_t start = 0; start < data.size(); start += block_size) {
      const bool last = start + block_size >= data.size();
      expected += DeflateBlock(all.substr(0, start),
                               all.substr(start, block_size), last)
                      .value();
    }
    for (const int threads : {1, 4}) {
      ASSERT_TRUE(WriteWith(Blocks(block_size, threads), entries, output).ok());

      const RawEntry entry = ReadRawEntry(output, kEntry);
      EXPECT_TRUE(entry.bytes == expected) << block_size << " " << threads;
      EXPECT_EQ(entry.crc, Crc32(data)) << block_size << " " << threads;
    }
  }
}

// Reads file 0 of `files` to its end as the writer does, after starting
// them: the first failure, if any.
absl::Status ReadWhole(CompressedFiles& files) {
  files.Start();
  char buffer[1 << 16];
  while (true) {
    const absl::StatusOr<size_t> read = files.Read(0, buffer, sizeof(buffer));
    if (!read.ok()) return read.status();
    if (*read == 0) return absl::OkStatus();
  }
}

// Reads the game file of `entries` whole, as the writer reads it, then
// writes `entries` into `dir`: both fail as the file changed, the fault
// counted in `altered` having struck once in each, and the write leaves
// nothing behind.
void ExpectChangedWhereReadAndWritten(const ScratchDir& dir,
                                      const ZipEntryMap& entries,
                                      const std::atomic<int>& altered) {
  const std::string& game = *entries.at(kEntry).file_path;
  CompressedFiles files;
  files.Add(game, *IdentifyPath(game));

  const absl::Status read = ReadWhole(files);
  const absl::Status written =
      WriteZip(entries, dir.Path("bundle.wab"), nullptr);

  EXPECT_EQ(read, absl::DataLossError(kFileChangedMessage));
  EXPECT_EQ(EventsOf(written), FileChanged(game));
  EXPECT_EQ(altered.load(), 2);
  EXPECT_EQ(ListDir(dir.path()), "game.pak");
}

// A block whose window reads otherwise than the blocks before it read the
// same bytes, while the file keeps its identity, as a file rewritten in
// place keeps it where the clock is coarse: the stream would decode to
// bytes other than those its CRC-32 covers, so the file fails as a file that
// changed fails, both where the writer reads it and in the write, which
// names it and writes nothing. Windows of 32 KiB, the first block's tail or
// within another block before, over several blocks from the tail of the
// first, or over the whole file before.
TEST(CompressedFilesTest, AWindowReadOtherwiseThanItsBlocksFailsAsChanged) {
  struct Case {
    const char* name;
    int64_t block_size;
    // The byte read otherwise, in the read of the block that ends at
    // `block_end`, with its window; every other read of it gives the file's.
    int64_t altered;
    int64_t block_end;
  };
  const Case cases[] = {
      // Block [40000, 80000), window [7232, 40000), the tail of the first.
      {"the window of the second block", 40000, 20000, 80000},
      // Block [80000, 120000), window [47232, 80000).
      {"within the block before", 40000, 60000, 120000},
      // Block [40000, 60000), window [7232, 40000).
      {"the last byte before the block", 20000, 39999, 60000},
      // Block [50000, 60000), window [17232, 50000) from the tail of
      // [10000, 20000).
      {"the first byte, in the tail of a block four back", 10000, 17232, 60000},
      // Block [48000, 52000), window [15232, 48000) from the tail of
      // [12000, 16000).
      {"the tail of a block nine back", 4000, 15500, 52000},
      {"the middle of a window over nine blocks", 4000, 30000, 52000},
      // Block [40960, 49152), window [8192, 40960): four whole blocks.
      {"the first byte, where a block starts", 8192, 8192, 49152},
      // Block [20000, 24000), window [0, 20000).
      {"all the file before", 4000, 100, 24000},
  };
  ScratchDir dir;
  const ZipEntryMap entries = WriteGame(dir, MixedData(130001, 8));
  const std::string& game = *entries.at(kEntry).file_path;
  for (const Case& c : cases) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads);
      const ScopedCompressionSettingsForTesting settings(
          Blocks(c.block_size, threads));
      std::atomic<int> altered{0};
      const ScopedReadFault fault(*IdentifyPath(game),
                                  AlterByte(c.altered, c.block_end, &altered));
      ExpectChangedWhereReadAndWritten(dir, entries, altered);
    }
  }
}

// The four bytes that, XORed into a message at some place, change its
// CRC-32 by `change`, where flipping bit b of them changes it by
// `bit_changes[b]`: CRC-32 is linear over GF(2), and 32 bits in a row change
// it in 32 independent ways, so this solves 32 equations by elimination.
uint32_t SolveCrcChange(const uint32_t (&bit_changes)[32], uint32_t change) {
  // For each leading bit, a change with that leading bit and the bits whose
  // flips make it.
  uint32_t reduced[32] = {};
  uint32_t flips[32] = {};
  for (int b = 0; b < 32; ++b) {
    uint32_t value = bit_changes[b];
    uint32_t flip = uint32_t{1} << b;
    for (int bit = 31; bit >= 0 && value != 0; --bit) {
      if ((value >> bit & 1) == 0) continue;
      if (reduced[bit] == 0) {
        reduced[bit] = value;
        flips[bit] = flip;
        break;
      }
      value ^= reduced[bit];
      flip ^= flips[bit];
    }
  }
  uint32_t solution = 0;
  for (int bit = 31; bit >= 0; --bit) {
    if ((change >> bit & 1) == 0) continue;
    change ^= reduced[bit];
    solution ^= flips[bit];
  }
  return solution;
}

// `bytes` with the byte at `changed` read otherwise and the four at `fixed`
// chosen so that the CRC-32 of the whole stays the same.
std::string ForgeSameCrc(const std::string& bytes, size_t changed,
                         size_t fixed) {
  std::string forged = bytes;
  forged[changed] = static_cast<char>(~forged[changed]);
  // The CRC-32 of a message XORed with `delta` is that of the message,
  // XORed with those of `delta` and of as many zeros.
  const std::string zeros(bytes.size(), '\0');
  uint32_t bit_changes[32];
  for (int b = 0; b < 32; ++b) {
    std::string delta = zeros;
    delta[fixed + b / 8] = static_cast<char>(1 << (b % 8));
    bit_changes[b] = Crc32(delta) ^ Crc32(zeros);
  }
  const uint32_t fix =
      SolveCrcChange(bit_changes, Crc32(forged) ^ Crc32(bytes));
  for (int i = 0; i < 4; ++i) {
    forged[fixed + i] = static_cast<char>(forged[fixed + i] ^ (fix >> (8 * i)));
  }
  return forged;
}

// The window of the block that ends at `block_end` reads as `window`, in the
// one read that ends there (that block's, with its window). Counts the
// reads it altered in `altered`.
ReadFault ReplaceWindow(int64_t block_end, std::string window,
                        std::atomic<int>* altered) {
  return [=](int64_t offset, int64_t requested, std::string& bytes) {
    if (offset + requested != block_end) return;
    bytes.replace(0, window.size(), window);
    altered->fetch_add(1);
  };
}

// A window read otherwise than the blocks before it read it, but with the
// very CRC-32 that those blocks' bytes have, as four chosen bytes give it:
// checking the window's CRC would let it pass, and the entry would fail its
// own CRC when unpacked. The window's bytes themselves are checked, so the
// file fails as changed. Blocks smaller than the window, whose window
// reaches over several, and larger.
TEST(CompressedFilesTest, AWindowOfOtherBytesWithTheSameCrcFailsAsChanged) {
  ScratchDir dir;
  const std::string data = MixedData(200001, 10);
  const ZipEntryMap entries = WriteGame(dir, data);
  const std::string& game = *entries.at(kEntry).file_path;
  for (const int64_t block_size : {4000, 20000, 32767, 40000, 65536}) {
    // A block whose window is a whole window, and not the last.
    const int64_t block_start =
        (kBlockWindowSize + block_size - 1) / block_size * block_size +
        block_size;
    const std::string window =
        data.substr(block_start - kBlockWindowSize, kBlockWindowSize);
    // A byte in the window's first block, and four near its end.
    const std::string forged =
        ForgeSameCrc(window, 100, kBlockWindowSize - 200);
    ASSERT_EQ(Crc32(forged), Crc32(window));
    ASSERT_NE(forged, window);
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << block_size << "-byte blocks, "
                                      << threads << " threads");
      const ScopedCompressionSettingsForTesting settings(
          Blocks(block_size, threads));
      std::atomic<int> altered{0};
      const ScopedReadFault fault(
          *IdentifyPath(game),
          ReplaceWindow(block_start + block_size, forged, &altered));
      ExpectChangedWhereReadAndWritten(dir, entries, altered);
    }
  }
}

// Every read of the byte at `at` gives it otherwise: the file is consistent
// with itself, only not with what a check read of it.
ReadFault AlterEveryRead(int64_t at) {
  return [at](int64_t offset, int64_t, std::string& bytes) {
    if (at >= offset && at < offset + static_cast<int64_t>(bytes.size())) {
      bytes[at - offset] = static_cast<char>(~bytes[at - offset]);
    }
  };
}

// A file that a check read is packed only as the bytes the check read,
// where it read them: as a whole chunk, and cut into blocks smaller than a
// window (where a piece the check read may start several blocks before the
// one it ends in), or larger. A byte the check never read may be anything;
// a read recorded past the file's end can never match.
TEST(CompressedFilesTest, AFileIsPackedOnlyAsACheckReadIt) {
  struct Range {
    int64_t offset;
    int64_t length;
  };
  struct Case {
    const char* name;
    int64_t size;
    int64_t block_size;
    // What the check read, of the file's bytes: past its end, 'x's.
    std::vector<Range> checked;
    // The byte that every read gives otherwise, if any.
    int64_t altered;
    bool packed;
  };
  const std::vector<Range> all = {{0, 200001}};
  const Case cases[] = {
      {"a whole chunk as read", 5000, 4000, {{0, 5000}}, -1, true},
      {"a whole chunk read otherwise", 5000, 4000, {{0, 5000}}, 2500, false},
      {"a whole chunk, a byte never read", 5000, 4000, {{0, 2000}}, 3000,
       true},
      {"a whole chunk read past its end", 5000, 4000, {{4000, 1001}}, -1,
       false},
      {"small blocks as read", 200001, 4000, all, -1, true},
      // The piece [32768, 65536) ends in block [64000, 68000).
      {"small blocks, read otherwise eight blocks before a piece's end",
       200001, 4000, all, 33000, false},
      // The piece [32768, 65536) ends where block [57344, 65536) ends.
      {"small blocks, read otherwise in a piece ending with a block", 200001,
       8192, all, 65535, false},
      {"small blocks, a byte never read", 200001, 8192,
       {{0, 50000}, {60000, 140001}}, 55000, true},
      {"small blocks read past the end", 200001, 8192, {{199000, 1002}}, -1,
       false},
      {"large blocks as read", 200001, 40000, all, -1, true},
      // The piece [32768, 65536) ends in block [40000, 80000).
      {"large blocks, read otherwise in the block before a piece's end",
       200001, 40000, all, 35000, false},
      {"large blocks, read otherwise in the last block", 200001, 40000, all,
       199999, false},
      {"large blocks, a byte never read", 200001, 40000,
       {{0, 50000}, {60000, 140001}}, 55000, true},
      {"large blocks read past the end", 200001, 40000, {{150000, 60000}}, -1,
       false},
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads);
      ScratchDir dir;
      const std::string data = MixedData(c.size, 11);
      ZipEntryMap entries = WriteGame(dir, data);
      const std::string game = *entries.at(kEntry).file_path;
      auto reads = std::make_shared<ReadDigests>();
      const std::string past_end = data + std::string(1 << 16, 'x');
      for (const Range& range : c.checked) {
        reads->Record(range.offset,
                      past_end.substr(range.offset, range.length));
      }
      entries[kEntry].reads = reads;
      std::string packed = data;
      absl::optional<ScopedReadFault> fault;
      if (c.altered >= 0) {
        packed[c.altered] = static_cast<char>(~packed[c.altered]);
        fault.emplace(*IdentifyPath(game), AlterEveryRead(c.altered));
      }
      const std::string output = dir.Path("bundle.wab");

      const absl::Status status =
          WriteWith(Blocks(c.block_size, threads), entries, output);

      if (c.packed) {
        EXPECT_TRUE(status.ok()) << status;
        EXPECT_TRUE(ReadZipArchive(output)[kEntry] == packed);
      } else {
        EXPECT_EQ(EventsOf(status), FileChanged(game));
        EXPECT_EQ(ListDir(dir.path()), "game.pak");
      }
    }
  }
}

// A non-empty file must end at its size, whether that end is read in a whole
// chunk or in the last block: one that gives more bytes than its size says
// fails as changed rather than being packed cut short, and one that gives
// fewer fails rather than being padded. Its identity stays, so only the
// reads can tell.
TEST(CompressedFilesTest, AFileThatDoesNotEndAtItsSizeFailsAsChanged) {
  struct Case {
    const char* name;
    // 5,000 bytes are one whole chunk; 50,000 three blocks of 20,000.
    int64_t size;
    ReadFault fault;
  };
  const Case cases[] = {
      {"a whole chunk going on past the size", 5000, GoesOnPast(5000)},
      {"a last block going on past the size", 50000, GoesOnPast(50000)},
      {"a whole chunk ending before the size", 5000, EndsAt(4000)},
      {"a last block ending before the size", 50000, EndsAt(45000)},
  };
  for (const Case& c : cases) {
    for (const int threads : {1, 4}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << threads);
      ScratchDir dir;
      const ZipEntryMap entries = WriteGame(dir, MixedData(c.size, 9));
      const std::string& game = *entries.at(kEntry).file_path;
      const ScopedReadFault fault(*IdentifyPath(game), c.fault);

      const absl::Status status =
          WriteWith(Blocks(20000, threads), entries, dir.Path("bundle.wab"));

      EXPECT_EQ(EventsOf(status), FileChanged(game));
      EXPECT_EQ(ListDir(dir.path()), "game.pak");
    }
  }
}

// The number of bytes that plain reads of the file at `path` give to its
// end; -1 when it cannot be read.
int64_t BytesGivenBy(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buffer[1 << 14];
  int64_t given = 0;
  ssize_t read_now;
  while ((read_now = read(fd, buffer, sizeof(buffer))) > 0) given += read_now;
  close(fd);
  return read_now < 0 ? -1 : given;
}

// A sysfs attribute bound over a game file says it holds 4096 bytes and
// gives a few: the file fails as changed, and is never packed padded with
// zeros. The binding is made in a child with a mount namespace of its own;
// where that cannot be, the test is skipped.
TEST(CompressedFilesTest, ASysfsAttributeInAGameFilesPlaceFailsAsChanged) {
  ScratchDir dir;
  const std::string game = dir.WriteFile("game.pak", "");
  const std::string output = dir.Path("bundle.wab");
  constexpr char kAttribute[] = "/sys/devices/system/cpu/online";
  absl::StatusOr<FileIdentity> identity;

  const absl::optional<bool> passed = file_testing::RunWithMounts(
      [&] {
        if (mount(kAttribute, game.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          return false;
        }
        identity = IdentifyPath(game);
        const int64_t given = BytesGivenBy(game);
        return identity.ok() && identity->IsRegularFile() && given > 0 &&
               given < identity->size;
      },
      [&] {
        ZipEntryMap entries;
        entries[kEntry].file_path = game;
        entries[kEntry].identity = *identity;
        const absl::Status status = WriteZip(entries, output, nullptr);
        return EventsOf(status) == FileChanged(game) &&
               !file_util::Exists(output);
      });

  if (!passed.has_value()) {
    GTEST_SKIP() << "cannot bind " << kAttribute
                 << ", ending before its size, over a game file here";
  }
  EXPECT_TRUE(*passed);
}

}  // namespace
}  // namespace torv_kestrane_packaging
