#include "packaging/tools/io/zip/deflate.h"

#include <zip.h>

#include <cstddef>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"
#include "gtest/gtest.h"
#include "packaging/tools/io/zip/zip_testing.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using zip_testing::InflateRaw;
using zip_testing::MixedData;
using zip_testing::RandomBytes;
using zip_testing::RawEntry;
using zip_testing::ReadRawEntry;

// The raw compressed bytes of the one entry that the zip library writes for
// `data` with its default settings.
std::string ZipLibraryDeflate(const std::string& data,
                              const std::string& archive_path) {
  int error = 0;
  zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE,
                            &error);
  EXPECT_NE(archive, nullptr);
  zip_source_t* source =
      zip_source_buffer(archive, data.data(), data.size(), 0);
  EXPECT_GE(zip_file_add(archive, "entry", source, 0), 0);
  EXPECT_EQ(zip_close(archive), 0);

  const RawEntry entry = ReadRawEntry(archive_path, "entry");
  EXPECT_EQ(entry.method, ZIP_CM_DEFLATE);
  return entry.bytes;
}

// Random text of two letters: every position starts many matches of about
// the same length, and how far deflate searches them and how long a match
// it takes as good enough, which its level sets, decide the bytes.
std::string TwoLetterText(size_t size, unsigned seed) {
  std::string text = RandomBytes(size, seed);
  for (char& c : text) c = (c & 1) != 0 ? 'a' : 'b';
  return text;
}

TEST(DeflateTest, WholeStreamIsWhatTheZipLibraryWrites) {
  file_testing::ScratchDir scratch;
  // Data on which deflate pays, so the library does not store the entry.
  const std::string cases[] = {MixedData(1000, 1000), MixedData(300000, 300000),
                               TwoLetterText(20000, 9)};
  for (const std::string& data : cases) {
    const absl::StatusOr<std::string> deflated = DeflateWhole(data);
    ASSERT_TRUE(deflated.ok()) << deflated.status();
    EXPECT_EQ(*deflated, ZipLibraryDeflate(data, scratch.Path("a.zip")))
        << data.size() << " bytes";
  }
}

TEST(DeflateTest, BlocksJoinIntoOneStreamOfTheSameContent) {
  const std::string data = MixedData(700000, 7);
  for (const size_t block_size :
       {size_t{1000}, size_t{32768}, size_t{100001}, size_t{700000}}) {
    std::string stream;
    uint32_t crc = Crc32("");
    for (size_t start = 0; start < data.size(); start += block_size) {
      const absl::string_view block =
          absl::string_view(data).substr(start, block_size);
      const bool last = start + block.size() == data.size();
      const absl::StatusOr<std::string> piece =
          DeflateBlock(absl::string_view(data).substr(0, start), block, last);
      ASSERT_TRUE(piece.ok()) << piece.status();
      stream += *piece;
      crc = CombineCrc32(crc, Crc32(block), block.size());
    }
    EXPECT_EQ(InflateRaw(stream), data) << block_size;
    EXPECT_EQ(crc, Crc32(data)) << block_size;
  }
}

// Priming each block with the window before it keeps a block-wise stream
// within half a percent of the single stream.
TEST(DeflateTest, BlockStreamStaysCloseToTheWholeStream) {
  const std::string data = MixedData(8 << 20, 3);
  constexpr size_t kBlock = 1 << 20;
  size_t blocks_size = 0;
  for (size_t start = 0; start < data.size(); start += kBlock) {
    const absl::string_view block =
        absl::string_view(data).substr(start, kBlock);
    blocks_size += DeflateBlock(absl::string_view(data).substr(0, start),
                                block, start + kBlock >= data.size())
                       ->size();
  }
  const size_t whole_size = DeflateWhole(data)->size();
  EXPECT_LE(blocks_size, whole_size + whole_size / 200);
}

// A block is primed with the 32 KiB window before it, the end of what
// precedes it: a block that repeats the bytes before it deflates to almost
// nothing, where random bytes alone would not shrink at all. (Deflate finds
// matches up to 262 bytes short of its window, so the repeat lies 30,000
// bytes back.)
TEST(DeflateTest, ABlockFindsItsMatchesInTheWindowBeforeIt) {
  constexpr size_t kRepeat = 30000;
  const std::string repeated = RandomBytes(kRepeat, 5);
  const std::string data = RandomBytes(10000, 6) + repeated + repeated;
  const absl::string_view preceding =
      absl::string_view(data).substr(0, data.size() - kRepeat);
  const absl::string_view block =
      absl::string_view(data).substr(data.size() - kRepeat);

  const absl::StatusOr<std::string> first =
      DeflateBlock("", preceding, /*last=*/false);
  const absl::StatusOr<std::string> second =
      DeflateBlock(preceding, block, /*last=*/true);

  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_LT(second->size(), kRepeat / 50);
  EXPECT_EQ(InflateRaw(*first + *second), data);
}

TEST(DeflateTest, EmptyPieces) {
  EXPECT_EQ(InflateRaw(*DeflateWhole("")), "");
  EXPECT_EQ(*DeflateBlock("abc", "", /*last=*/false), "");
  EXPECT_EQ(InflateRaw(*DeflateBlock("", "", /*last=*/true)), "");
  EXPECT_EQ(Crc32(""), 0u);
  EXPECT_EQ(Crc32("123456789"), 0xcbf43926u);
}

}  // namespace
}  // namespace torv_kestrane_packaging
