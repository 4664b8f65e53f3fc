// What a check read of a file, so that the file is packed only as the very
// bytes the check vouched for: the SHA-256 digest of each piece of each read,
// its reads cut wherever the file's offset is a multiple of kSpan. A piece
// thus lies within the bytes that compressing one block of the file reads
// (the block and the window before it), and is checked there, on whichever
// thread compresses that block.
//
//   ReadDigests reads;
//   ... each read of the check: reads.Record(offset, bytes) ...
//   ... compressing block [begin, end), having read `bytes` from `start`:
//   if (!reads.Matches(start, bytes, begin, end)) ... the file changed ...
#ifndef PACKAGING_TOOLS_IO_ZIP_READ_DIGESTS_H_
#define PACKAGING_TOOLS_IO_ZIP_READ_DIGESTS_H_

#include <array>
#include <cstdint>
#include <limits>

#include "absl/container/btree_set.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

class ReadDigests {
 public:
  // No piece crosses a multiple of this: deflate's window, with which every
  // compressed block is read.
  static constexpr int64_t kSpan = int64_t{1} << 15;
  // For Matches: no end, for a file's last block.
  static constexpr int64_t kNoEnd = std::numeric_limits<int64_t>::max();

  // Records `bytes`, read at `offset` of the file. Reads may come in any
  // order and overlap; a range read twice must give the same bytes twice to
  // be matched.
  void Record(int64_t offset, absl::string_view bytes);
  // Records `bytes` as above, hashing them on a second thread while
  // `meanwhile` runs: for a large read whose bytes the reader digests itself,
  // which thus costs no more time than that.
  void Record(int64_t offset, absl::string_view bytes,
              absl::FunctionRef<void()> meanwhile);
  // Adds what `other` recorded: two checks of one file.
  void Merge(const ReadDigests& other);

  bool empty() const { return pieces_.empty(); }

  // Whether `bytes`, the file's bytes from `start` on, are the bytes
  // recorded for every piece that ends after `begin` and no later than
  // `end`. A piece that does not lie wholly within `bytes` does not match.
  // Safe to call from several threads at once.
  bool Matches(int64_t start, absl::string_view bytes, int64_t begin,
               int64_t end) const;

 private:
  using Digest = std::array<unsigned char, 32>;
  struct Piece {
    int64_t end;
    int64_t offset;
    Digest digest;

    friend auto operator<=>(const Piece&, const Piece&) = default;
  };
  static Digest DigestOf(absl::string_view bytes);

  // By end: the pieces a block checks are one run of them.
  absl::btree_set<Piece> pieces_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_READ_DIGESTS_H_
