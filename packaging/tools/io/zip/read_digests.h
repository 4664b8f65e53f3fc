// What a check read of a file, so that the file is packed only as the very
// bytes the check vouched for: a keyed digest of each piece of each read,
// its reads cut wherever the file's offset is a multiple of kSpan. A piece
// thus lies within the bytes that compressing one block of the file reads
// (the block and the window before it), and is checked there, on whichever
// thread compresses that block.
//
//   ReadDigests reads;
//   ... each read of the check: reads.Record(offset, bytes) ...
//   ... compressing block [begin, end), having read `bytes` from `start`:
//   if (!reads.Matches(start, bytes, begin, end)) ... the file changed ...
//
// A check reads most of a large file in whole spans (the image digest, in
// reads that end on multiples of the span): their digests are kept by span,
// 16 bytes for each 32 KiB read, or 512 KiB for a GiB, in pages of 8 KiB
// made as the spans they cover are recorded. So the digests never grow by
// copying themselves, and none is a block large enough that freeing it
// would have the allocator serve the compressing threads' blocks from its
// heaps, where they stay resident. Any other piece (headers, the ends of a
// range) is kept with its place, at some 50 bytes.
#ifndef PACKAGING_TOOLS_IO_ZIP_READ_DIGESTS_H_
#define PACKAGING_TOOLS_IO_ZIP_READ_DIGESTS_H_

#include <array>
#include <bitset>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

class ReadDigests {
 public:
  // No piece crosses a multiple of this: deflate's window, with which every
  // compressed block is read.
  static constexpr int64_t kSpan = int64_t{1} << 15;
  // For Matches: no end, for a file's last block.
  static constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

  // The digest of a piece, keyed (see read_digests.cc).
  using Digest = std::array<unsigned char, 16>;

  // The digest that a piece is recorded as: equal digests mean equal
  // bytes, whichever bytes a file system chose to serve, since the key is
  // drawn at random for the run and never leaves the process. Also for
  // checking, without keeping them, that bytes read twice were the same.
  static Digest DigestOf(absl::string_view bytes);

  ReadDigests();
  ReadDigests(const ReadDigests& other);
  ReadDigests& operator=(const ReadDigests& other);
  ReadDigests(ReadDigests&&) noexcept;
  ReadDigests& operator=(ReadDigests&&) noexcept;
  ~ReadDigests();

  // Records `bytes`, read at `offset` of the file. Reads may come in any
  // order and overlap; a range read twice must give the same bytes twice to
  // be matched.
  void Record(int64_t offset, absl::string_view bytes);
  // Adds what `other` recorded: two checks of one file.
  void Merge(const ReadDigests& other);

  bool empty() const { return spans_recorded_ == 0 && pieces_.empty(); }

  // Whether `bytes`, the file's bytes from `start` on, are the bytes
  // recorded for every piece that ends after `begin` and no later than
  // `end`. A piece that does not lie wholly within `bytes` does not match.
  // Safe to call from several threads at once.
  bool Matches(int64_t start, absl::string_view bytes, int64_t begin,
               int64_t end) const;

 private:
  // A piece that is not a whole span, or a whole span read again as other
  // bytes.
  struct Piece {
    int64_t end;
    int64_t offset;
    Digest digest;

    friend auto operator<=>(const Piece&, const Piece&) = default;
  };

  // The digests of the whole spans of 16 MiB of the file.
  static constexpr int64_t kSpansPerPage = 512;
  struct SpanPage {
    std::array<Digest, kSpansPerPage> digests;
    std::bitset<kSpansPerPage> recorded;
  };

  // Keeps `digest` of the whole span `span`.
  void RecordSpan(int64_t span, const Digest& digest);
  // The digest of whole span `span`, if it was recorded.
  const Digest* SpanDigest(int64_t span) const;

  // By page, from the file's first to the last one recorded; null where no
  // span of a page was.
  std::vector<std::unique_ptr<SpanPage>> span_pages_;
  int64_t spans_recorded_ = 0;
  // By end: the pieces a block checks are one run of them.
  absl::btree_set<Piece> pieces_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_READ_DIGESTS_H_
