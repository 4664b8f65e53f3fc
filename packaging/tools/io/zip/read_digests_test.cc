#include "packaging/tools/io/zip/read_digests.h"

#include <cstdint>
#include <string>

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

TEST(ReadDigestsTest, APieceOutsideTheBytesGivenDoesNotMatch) {
  const std::string file = FileBytes(2 * kSpan);
  ReadDigests reads;
  reads.Record(0, file);
  // The file packed ends before the bytes the check read.
  EXPECT_FALSE(reads.Matches(0, absl::string_view(file).substr(0, kSpan + 1), 0,
                             ReadDigests::kNoEnd));
  // The bytes before the block were not read with it.
  EXPECT_FALSE(reads.Matches(kSpan + 1,
                             absl::string_view(file).substr(kSpan + 1),
                             kSpan + 1, ReadDigests::kNoEnd));
}

TEST(ReadDigestsTest, ARangeReadTwiceAsOtherBytesNeverMatches) {
  const std::string file = FileBytes(kSpan);
  std::string changed = file;
  changed[10] ^= 1;
  ReadDigests reads;
  reads.Record(0, absl::string_view(file).substr(0, 64));
  reads.Record(0, absl::string_view(changed).substr(0, 64));
  EXPECT_FALSE(reads.Matches(0, file, -1, ReadDigests::kNoEnd));
  EXPECT_FALSE(reads.Matches(0, changed, -1, ReadDigests::kNoEnd));
}

TEST(ReadDigestsTest, HashingOnAllCoresRecordsTheSameAndRunsTheOtherWork) {
  const std::string file = FileBytes(9 * kSpan + 17);
  ReadDigests reads;
  bool ran = false;
  reads.Record(3, absl::string_view(file).substr(3), [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(reads.Matches(0, file, -1, ReadDigests::kNoEnd));
  std::string changed = file;
  changed[5 * kSpan] ^= 1;
  EXPECT_FALSE(reads.Matches(0, changed, -1, ReadDigests::kNoEnd));
}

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
  EXPECT_TRUE(ReadDigests().empty());
  EXPECT_FALSE(headers.empty());
}

}  // namespace
}  // namespace torv_kestrane_packaging
