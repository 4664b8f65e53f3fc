#include "packaging/tools/io/zip/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {
namespace {

// The zip library's deflate settings: level 9, raw stream with a 32 KiB
// window, largest memory level.
constexpr int kLevel = 9;
constexpr int kWindowBits = -15;
constexpr int kMemoryLevel = 9;
constexpr size_t kWindowSize = size_t{1} << 15;

// zlib takes lengths as unsigned int: feed larger inputs in pieces.
constexpr size_t kMaxPiece = std::numeric_limits<unsigned int>::max();

}  // namespace

// A deflate stream that ends itself on every path. Begin() starts a new
// stream; after the first, it reuses the state of the one before, which
// spares allocating and clearing it for every small file.
class BlockDeflater::Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (initialised_) deflateEnd(&stream_);
  }

  absl::Status Begin() {
    if (initialised_) {
      const int result = deflateReset(&stream_);
      if (result != Z_OK) return Error("deflateReset", result);
      return absl::OkStatus();
    }
    const int result = deflateInit2(&stream_, kLevel, Z_DEFLATED, kWindowBits,
                                    kMemoryLevel, Z_DEFAULT_STRATEGY);
    if (result != Z_OK) return Error("deflateInit2", result);
    initialised_ = true;
    return absl::OkStatus();
  }

  absl::Status SetDictionary(absl::string_view dictionary) {
    const int result = deflateSetDictionary(
        &stream_, reinterpret_cast<const Bytef*>(dictionary.data()),
        static_cast<uInt>(dictionary.size()));
    if (result != Z_OK) return Error("deflateSetDictionary", result);
    return absl::OkStatus();
  }

  // Deflates all of `input` and then flushes with `flush`, appending the
  // output to `*out`.
  absl::Status Compress(absl::string_view input, int flush, std::string* out) {
    do {
      const size_t piece = std::min(input.size(), kMaxPiece);
      stream_.next_in =
          reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
      stream_.avail_in = static_cast<uInt>(piece);
      input.remove_prefix(piece);
      const int piece_flush = input.empty() ? flush : Z_NO_FLUSH;
      absl::Status status = Drain(piece_flush, out);
      if (!status.ok()) return status;
    } while (!input.empty());
    return absl::OkStatus();
  }

 private:
  // Memory zlib could not have says nothing about the data: the process
  // ran out of it.
  static absl::Status Error(absl::string_view call, int result) {
    if (result == Z_MEM_ERROR) {
      return absl::ResourceExhaustedError(
          absl::StrCat("zlib ", call, " failed: out of memory"));
    }
    return absl::InternalError(
        absl::StrCat("zlib ", call, " failed with ", result));
  }

  // Runs deflate until it has taken all input and, for a flush, written
  // everything the flush asks for.
  absl::Status Drain(int flush, std::string* out) {
    const size_t bound = deflateBound(&stream_, stream_.avail_in) + 16;
    while (true) {
      const size_t old_size = out->size();
      out->resize(old_size + bound);
      stream_.next_out = reinterpret_cast<Bytef*>(out->data() + old_size);
      stream_.avail_out = static_cast<uInt>(bound);
      const int result = deflate(&stream_, flush);
      out->resize(out->size() - stream_.avail_out);
      if (result == Z_STREAM_END) return absl::OkStatus();
      if (result != Z_OK && result != Z_BUF_ERROR) {
        return Error("deflate", result);
      }
      // Done when the input is used up and deflate had room to spare: it
      // has nothing more to write for this flush.
      if (stream_.avail_in == 0 && stream_.avail_out > 0 &&
          flush != Z_FINISH) {
        return absl::OkStatus();
      }
    }
  }

  z_stream stream_{};
  bool initialised_ = false;
};

BlockDeflater::BlockDeflater() : stream_(std::make_unique<Stream>()) {}

BlockDeflater::~BlockDeflater() = default;

absl::Status BlockDeflater::DeflateInto(absl::string_view preceding,
                                        absl::string_view block, bool last,
                                        std::string* out) {
  out->clear();
  if (block.empty() && !last) return absl::OkStatus();
  absl::Status status = stream_->Begin();
  if (!status.ok()) return status;
  if (!preceding.empty()) {
    status = stream_->SetDictionary(
        preceding.substr(preceding.size() - std::min(preceding.size(),
                                                     kWindowSize)));
    if (!status.ok()) return status;
  }
  return stream_->Compress(block, last ? Z_FINISH : Z_SYNC_FLUSH, out);
}

absl::StatusOr<std::string> DeflateWhole(absl::string_view data) {
  return DeflateBlock(absl::string_view(), data, /*last=*/true);
}

absl::StatusOr<std::string> DeflateBlock(absl::string_view preceding,
                                         absl::string_view block, bool last) {
  std::string out;
  absl::Status status =
      BlockDeflater().DeflateInto(preceding, block, last, &out);
  if (!status.ok()) return status;
  return out;
}

uint32_t Crc32(absl::string_view data) {
  uLong crc = crc32(0, nullptr, 0);
  do {
    const size_t piece = std::min(data.size(), kMaxPiece);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uInt>(piece));
    data.remove_prefix(piece);
  } while (!data.empty());
  return static_cast<uint32_t>(crc);
}

uint32_t CombineCrc32(uint32_t first_crc, uint32_t second_crc,
                      uint64_t second_length) {
  return static_cast<uint32_t>(crc32_combine64(
      first_crc, second_crc, static_cast<z_off64_t>(second_length)));
}

}  // namespace torv_kestrane_packaging
