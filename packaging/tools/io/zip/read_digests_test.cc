#include "packaging/tools/io/zip/read_digests.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/string_view.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

constexpr int64_t kSpan = ReadDigests::kSpan;

// Bytes that differ from place to place, so that a piece checked against
// the wrong range fails.
std::string FileBytes(int64_t size) {
  std::string bytes(size, '\0');
  uint32_t state = 12345;
  for (char& c : bytes) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(ReadDigestsTest, MatchesTheBytesReadAndNoOthers) {
  const std::string file = FileBytes(5 * kSpan);
  ReadDigests reads;
  reads.Record(100, absl::string_view(file).substr(100, 3 * kSpan));
  std::string changed = file;
  changed[2 * kSpan + 7] ^= 1;

  EXPECT_TRUE(reads.Matches(0, file, -1, ReadDigests::kNoEnd));
  EXPECT_FALSE(reads.Matches(0, changed, -1, ReadDigests::kNoEnd));
  // A byte the check never read is not its concern.
  changed = file;
  changed[50] ^= 1;
  changed[4 * kSpan] ^= 1;
  EXPECT_TRUE(reads.Matches(0, changed, -1, ReadDigests::kNoEnd));
}

// A block checks the pieces that end within it, each of which lies within
// the block and the span before it: the bytes its compression reads.
TEST(ReadDigestsTest, EachPieceIsCheckedByTheBlockItEndsIn) {
  const std::string file = FileBytes(8 * kSpan);
  ReadDigests reads;
  reads.Record(0, file);
  for (const int64_t block : {int64_t{1000}, kSpan / 3, kSpan, 3 * kSpan}) {
    for (int64_t begin = 0; begin < static_cast<int64_t>(file.size());
         begin += block) {
      const int64_t end = std::min<int64_t>(begin + block, file.size());
      const int64_t start = std::max<int64_t>(0, begin - kSpan);
      const absl::string_view read =
          absl::string_view(file).substr(start, end - start);
      EXPECT_TRUE(reads.Matches(start, read, begin, end)) << block << begin;
      // The pieces end at multiples of the span: the last of them within
      // the block, if any, is checked whole, from its first byte, which may
      // lie before the block, to its last.
      const int64_t piece_end =
          end == static_cast<int64_t>(file.size()) ? end : end / kSpan * kSpan;
      std::string changed(read);
      if (piece_end <= begin) {
        // None does: the block's bytes are checked by a later one.
        changed.back() ^= 1;
        EXPECT_TRUE(reads.Matches(start, changed, begin, end)) << begin;
        continue;
      }
      const int64_t piece_start = (piece_end - 1) / kSpan * kSpan;
      for (const int64_t changed_at : {piece_start, piece_end - 1}) {
        changed = std::string(read);
        changed[changed_at - start] ^= 1;
        EXPECT_FALSE(reads.Matches(start, changed, begin, end))
            << block << " " << begin << " " << changed_at;
      }
    }
  }
}

// However a check cut its reads, each byte it read is checked, and no
// other: whole spans, pieces of them, in any order.
TEST(ReadDigestsTest, ChecksEveryByteOfReadsOfAnyPlaceAndLength) {
  struct Read {
    int64_t offset;
    int64_t length;
  };
  const struct {
    const char* name;
    std::vector<Read> reads;
  } kCases[] = {
      {"whole spans", {{0, 6 * kSpan}}},
      {"one unaligned read", {{100, 5 * kSpan}}},
      {"short reads", {{7, 1000}, {1007, kSpan}, {kSpan + 1007, 4 * kSpan}}},
      {"spans out of order", {{3 * kSpan, 3 * kSpan}, {kSpan, 2 * kSpan}}},
      {"overlapping", {{0, 2 * kSpan}, {kSpan / 2, 3 * kSpan}, {64, 64}}},
  };
  const std::string file = FileBytes(6 * kSpan + 50);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ReadDigests reads;
    std::vector<bool> read(file.size());
    for (const Read& r : c.reads) {
      reads.Record(r.offset,
                   absl::string_view(file).substr(r.offset, r.length));
      std::fill_n(read.begin() + r.offset, r.length, true);
    }
    EXPECT_TRUE(reads.Matches(0, file, -1, ReadDigests::kNoEnd));
    for (size_t at = 0; at < file.size(); at += 509) {
      std::string changed = file;
      changed[at] ^= 1;
      EXPECT_EQ(reads.Matches(0, changed, -1, ReadDigests::kNoEnd), !read[at])
          << at;
    }
  }
}

// Reads far into a large file, which leave most of it unread, are kept
// and checked as near its start: the bytes given are those of a block
// there, with the window before it.
TEST(ReadDigestsTest, ChecksReadsFarIntoALargeFile) {
  for (const int64_t block_start : {int64_t{16} << 20, int64_t{5} << 30,
                                    (int64_t{9} << 30) + 1000}) {
    SCOPED_TRACE(block_start);
    const std::string block = FileBytes(4 * kSpan);
    const int64_t start = block_start - kSpan;
    ReadDigests reads;
    reads.Record(start + 10, absl::string_view(block).substr(10, 3 * kSpan));
    EXPECT_TRUE(reads.Matches(start, block, block_start, ReadDigests::kNoEnd));
    // The first piece read ends before the block: the block before checks
    // it.
    for (const auto& [at, checked] :
         {std::pair{int64_t{10}, false}, std::pair{kSpan, true},
          std::pair{3 * kSpan + 9, true}}) {
      std::string changed = block;
      changed[at] ^= 1;
      EXPECT_EQ(reads.Matches(start, changed, block_start, ReadDigests::kNoEnd),
                !checked)
          << at;
    }
    // Bytes given farther on hold none of the pieces.
    EXPECT_FALSE(reads.Matches(start + kSpan, block, block_start,
                               ReadDigests::kNoEnd));
  }
}

// Reads that start 16 MiB or more into a file leave the spans before them
// without digests: a block there has nothing to match, and digests copied
// keep the reads' own.
TEST(ReadDigestsTest, ReadsFarIntoAFileLeaveTheSpansBeforeThemUnchecked) {
  const int64_t far = int64_t{16} << 20;
  const std::string read = FileBytes(3 * kSpan);
  ReadDigests reads;
  reads.Record(far, read);
  std::string changed = read;
  changed[kSpan + 5] ^= 1;

  EXPECT_TRUE(reads.Matches(0, FileBytes(2 * kSpan), 0, 2 * kSpan));
  const auto expect_the_reads_kept = [&](const ReadDigests& copy) {
    EXPECT_TRUE(copy.Matches(far, read, far, ReadDigests::kNoEnd));
    EXPECT_FALSE(copy.Matches(far, changed, far, ReadDigests::kNoEnd));
  };
  expect_the_reads_kept(ReadDigests(reads));
  ReadDigests assigned;
  assigned = reads;
  expect_the_reads_kept(assigned);
}

// A piece that ends exactly where a block ends is checked by that block,
// whether it is a whole span or a part of one, and by no later block.
TEST(ReadDigestsTest, APieceEndingWithABlockIsCheckedByThatBlock) {
  struct Case {
    const char* name;
    // The piece read; the block starts at `block` and ends with the piece.
    int64_t offset;
    int64_t length;
    int64_t block;
  };
  const Case kCases[] = {
      {"the end of a span", 100, kSpan - 100, 1000},
      {"the start of a span", kSpan, 5000, kSpan + 1000},
      {"the middle of a span", kSpan + 10, 3000, kSpan + 2000},
      {"a whole span", kSpan, kSpan, kSpan + 7},
  };
  const std::string file = FileBytes(4 * kSpan);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ReadDigests reads;
    reads.Record(c.offset, absl::string_view(file).substr(c.offset, c.length));
    const int64_t end = c.offset + c.length;
    // What compressing the block reads: the block and the span before it.
    const int64_t start = std::max<int64_t>(0, c.block - kSpan);
    const std::string read = file.substr(start, end - start);
    std::string changed = read;
    changed[c.offset - start] ^= 1;

    EXPECT_TRUE(reads.Matches(start, read, c.block, end));
    EXPECT_FALSE(reads.Matches(start, changed, c.block, end));
    EXPECT_TRUE(reads.Matches(start, changed, end, ReadDigests::kNoEnd));
  }
}

// A piece lying partly or wholly outside the bytes given does not match,
// whether it is a whole span or a part of one.
TEST(ReadDigestsTest, APieceOutsideTheBytesGivenDoesNotMatch) {
  const std::string file = FileBytes(3 * kSpan);
  for (const int64_t first_read : {int64_t{0}, int64_t{100}}) {
    SCOPED_TRACE(first_read);
    ReadDigests reads;
    reads.Record(first_read, absl::string_view(file).substr(first_read));
    const absl::string_view all = file;
    // The file packed ends before the bytes the check read.
    EXPECT_FALSE(
        reads.Matches(0, all.substr(0, kSpan + 1), 0, ReadDigests::kNoEnd));
    // It ends where the pieces of a later span start.
    EXPECT_FALSE(
        reads.Matches(0, all.substr(0, 2 * kSpan), 0, ReadDigests::kNoEnd));
    // The bytes before the block were not read with it.
    EXPECT_FALSE(reads.Matches(kSpan + 1, all.substr(kSpan + 1), kSpan + 1,
                               ReadDigests::kNoEnd));
    // The bytes given start past the pieces.
    EXPECT_FALSE(reads.Matches(2 * kSpan, all.substr(2 * kSpan), 0,
                               ReadDigests::kNoEnd));
  }
}

// Bytes read twice that differ match neither time, whether one check read
// them twice or two checks did, and whether they are a whole span or not.
TEST(ReadDigestsTest, ARangeReadTwiceAsOtherBytesNeverMatches) {
  const std::string file = FileBytes(2 * kSpan);
  for (const int64_t offset : {int64_t{0}, kSpan, kSpan + 5}) {
    for (const int64_t length : {int64_t{64}, kSpan - 5, kSpan}) {
      for (const bool merged : {false, true}) {
        SCOPED_TRACE(testing::Message() << offset << "+" << length
                                        << (merged ? ", merged" : ""));
        std::string changed = file;
        changed[offset + 10] ^= 1;
        ReadDigests reads;
        ReadDigests other;
        reads.Record(offset, absl::string_view(file).substr(offset, length));
        (merged ? other : reads)
            .Record(offset, absl::string_view(changed).substr(offset, length));
        reads.Merge(other);
        EXPECT_FALSE(reads.Matches(0, file, -1, ReadDigests::kNoEnd));
        EXPECT_FALSE(reads.Matches(0, changed, -1, ReadDigests::kNoEnd));
      }
    }
  }
}

// A span of zeros, as the holes of a sparse file read, is told from other
// bytes however few of them differ, wherever they are, from a span of
// another byte, and from a piece of zeros that is not a whole span.
TEST(ReadDigestsTest, ZerosMatchOnlyZeros) {
  const std::string zeros(2 * kSpan, '\0');
  const std::string ones(2 * kSpan, '\1');
  ReadDigests read_zeros;
  read_zeros.Record(0, zeros);
  ReadDigests read_ones;
  read_ones.Record(0, ones);
  EXPECT_TRUE(read_zeros.Matches(0, zeros, -1, ReadDigests::kNoEnd));
  EXPECT_FALSE(read_zeros.Matches(0, ones, -1, ReadDigests::kNoEnd));
  EXPECT_FALSE(read_ones.Matches(0, zeros, -1, ReadDigests::kNoEnd));
  for (const int64_t at : {int64_t{0}, int64_t{1}, kSpan / 2, kSpan - 1}) {
    SCOPED_TRACE(at);
    std::string one_set = zeros;
    one_set[kSpan + at] = 1;
    ReadDigests read_one_set;
    read_one_set.Record(0, one_set);

    EXPECT_FALSE(read_zeros.Matches(0, one_set, -1, ReadDigests::kNoEnd));
    EXPECT_FALSE(read_one_set.Matches(0, zeros, -1, ReadDigests::kNoEnd));
    EXPECT_TRUE(read_one_set.Matches(0, one_set, -1, ReadDigests::kNoEnd));
  }
  EXPECT_NE(ReadDigests::DigestOf(absl::string_view(zeros).substr(0, kSpan)),
            ReadDigests::DigestOf(absl::string_view(zeros).substr(0, 100)));
}

// Merged, or copied, digests keep every piece of what they were made of.
TEST(ReadDigestsTest, MergedChecksKeepEveryPiece) {
  const std::string file = FileBytes(4 * kSpan);
  ReadDigests headers;
  headers.Record(0, absl::string_view(file).substr(0, 512));
  ReadDigests whole;
  whole.Record(0, file);
  headers.Merge(whole);
  std::string changed = file;
  changed[3 * kSpan] ^= 1;
  EXPECT_TRUE(headers.Matches(0, file, -1, ReadDigests::kNoEnd));
  EXPECT_FALSE(headers.Matches(0, changed, -1, ReadDigests::kNoEnd));
  const ReadDigests copied = headers;
  EXPECT_TRUE(copied.Matches(0, file, -1, ReadDigests::kNoEnd));
  EXPECT_FALSE(copied.Matches(0, changed, -1, ReadDigests::kNoEnd));
  EXPECT_TRUE(ReadDigests().empty());
  EXPECT_FALSE(headers.empty());
}

}  // namespace
}  // namespace torv_kestrane_packaging
