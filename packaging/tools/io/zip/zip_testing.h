// Reads archives back in tests, with libzip, the way a consumer of the
// bundle would: entries by name, each with its bytes; and makes and checks
// the data that compression tests feed and get back.
#ifndef PACKAGING_TOOLS_IO_ZIP_ZIP_TESTING_H_
#define PACKAGING_TOOLS_IO_ZIP_ZIP_TESTING_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {
namespace zip_testing {

// Entry name to the entry's uncompressed bytes, for every entry of the
// archive at `path`. When the archive cannot be read, the test fails and the
// result is empty.
std::map<std::string, std::string> ReadZipArchive(absl::string_view path);

// Entry `name` of the archive at `path` as the archive holds it: its bytes
// as written (its deflate stream, when deflated), the CRC-32 recorded for
// its uncompressed bytes, and its compression method (ZIP_CM_*). When the
// entry cannot be read, the test fails and the bytes are empty.
struct RawEntry {
  std::string bytes;
  uint32_t crc = 0;
  uint16_t method = 0;
};
RawEntry ReadRawEntry(absl::string_view path, absl::string_view name);

// `size` bytes from a generator seeded with `seed`.
std::string RandomBytes(size_t size, unsigned seed);

// `size` bytes of runs of text, which compress well, and of random bytes,
// which do not, so that both literal and match coding occur.
std::string MixedData(size_t size, unsigned seed);

// Data of `size` bytes whose deflated form (DeflateWhole) is exactly
// `deflated` bytes long: a run of one letter, which deflate shortens, before
// random bytes, which it cannot. The test fails when there is none.
std::string DataDeflatedTo(size_t size, size_t deflated);

// The bytes a raw deflate stream (no zlib header) inflates to. The test
// fails when `stream` is not exactly one complete stream.
std::string InflateRaw(absl::string_view stream);

}  // namespace zip_testing
}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_IO_ZIP_ZIP_TESTING_H_
