// Raw deflate at the archive's settings, whole or in independent blocks.
//
// The bundle's entries are deflated at level 9 with a 32 KiB window and the
// largest memory level, which is what the zip library writes for a file it
// compresses itself, so DeflateWhole gives the very bytes of such an entry.
// A large file can instead be cut into blocks compressed apart (on several
// threads), each primed with the 32 KiB before it and ended on a byte
// boundary, so that their concatenation is one valid deflate stream:
//
//   std::string stream;
//   uint32_t crc = 0;
//   for (size_t start = 0; start < data.size(); start += kBlock) {
//     const absl::string_view block = data.substr(start, kBlock);
//     const bool last = start + block.size() == data.size();
//     stream += *DeflateBlock(data.substr(0, start), block, last);
//     crc = CombineCrc32(crc, Crc32(block), block.size());
//   }
//
// Such a stream inflates to the same bytes as a single-stream deflate, but
// its bytes differ from it (each block starts a new deflate block).
#ifndef PACKAGING_TOOLS_IO_ZIP_DEFLATE_H_
#define PACKAGING_TOOLS_IO_ZIP_DEFLATE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

// `data` as one raw deflate stream (no zlib header or trailer).
absl::StatusOr<std::string> DeflateWhole(absl::string_view data);

// One block of a block-wise stream: `block` deflated with the last 32 KiB of
// `preceding` (the bytes of the file before it) as its dictionary. A block
// that is not `last` ends with a sync flush, on a byte boundary, with the
// stream left open; the `last` one finishes the stream. An empty `block`
// gives an empty stream piece unless it is `last`.
absl::StatusOr<std::string> DeflateBlock(absl::string_view preceding,
                                         absl::string_view block, bool last);

// Deflates blocks one after another, as DeflateBlock does, each into a
// buffer whose room is reused, with one stream whose state is reset rather
// than made anew: for a thread that deflates many blocks, for which
// allocating and clearing that state would cost more than a small file's
// deflate. Not for several threads at once.
class BlockDeflater {
 public:
  BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;
  ~BlockDeflater();

  // DeflateBlock(preceding, block, last), into `*out`.
  absl::Status DeflateInto(absl::string_view preceding, absl::string_view block,
                           bool last, std::string* out);

 private:
  class Stream;
  std::unique_ptr<Stream> stream_;
};

// The CRC-32 of `data`, as the zip format records it.
uint32_t Crc32(absl::string_view data);

// The CRC-32 of the concatenation of two pieces, from the CRC of the first,
// and the CRC and length of the second.
uint32_t CombineCrc32(uint32_t first_crc, uint32_t second_crc,
                      uint64_t second_length);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_DEFLATE_H_
