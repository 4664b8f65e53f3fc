// Reading the headers of Windows program images (MS-DOS "MZ" files and the
// NE, LE and PE formats behind them) without trusting them: every offset is
// checked against the file before it is used. Shared by the executable-file
// check and the Authenticode verifier.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_PE_IMAGE_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_PE_IMAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "portable/core/file_identity.h"

namespace torv_kestrane_packaging {

// A regular file opened once for all the checks that read it: each check
// reads the very file the others read, and what it was when it was opened
// tells whether it is still that file when it is packed. When asked, the
// file records what its reads gave (read_digests.h), so that it is packed
// only as the bytes its checks vouched for.
//
// Reads are not to be made from two threads at once while they are recorded.
class ImageFile {
 public:
  enum class Reads { kNotRecorded, kRecorded };

  // Opens the file at `path` (bytes, as given) and takes its identity from
  // the open descriptor. Never blocks: anything but a regular file (a FIFO,
  // a device, a directory) is refused before it is opened. Errors: NotFound,
  // PermissionDenied, FailedPrecondition (not a regular file), Unavailable
  // (any other failure to open).
  static absl::StatusOr<ImageFile> Open(absl::string_view path,
                                        Reads reads = Reads::kNotRecorded);

  ImageFile(ImageFile&& other) noexcept;
  ImageFile& operator=(ImageFile&& other) noexcept;
  ~ImageFile();

  // The path it was opened at, as given.
  const std::string& path() const { return path_; }
  // What the file was when it was opened. Reads stay within its size.
  const FileIdentity& identity() const { return identity_; }
  uint64_t size() const { return static_cast<uint64_t>(identity_.size); }
  // What the reads so far gave; null unless they are recorded.
  std::shared_ptr<const ReadDigests> reads() const { return reads_; }

  // Reads exactly `length` bytes at `offset`. Errors: OutOfRange when the
  // range does not lie within the file, DataLoss when the file ends early
  // or the read fails.
  absl::StatusOr<std::string> Read(uint64_t offset, uint64_t length) const;

  // Reads `length` bytes at `offset` into `buffer`, as Read does, and hands
  // them to `consume`: for a large read whose bytes the caller digests
  // itself, and which is recorded once `consume` returns.
  absl::Status ReadInto(
      uint64_t offset, uint64_t length, std::string& buffer,
      absl::FunctionRef<void(absl::string_view bytes)> consume) const;

 private:
  ImageFile(int fd, std::string path, const FileIdentity& identity,
            std::shared_ptr<ReadDigests> reads)
      : fd_(fd),
        path_(std::move(path)),
        identity_(identity),
        reads_(std::move(reads)) {}

  // Reads exactly `length` bytes at `offset` into `buffer`.
  absl::Status ReadExactly(uint64_t offset, uint64_t length,
                           std::string& buffer) const;

  int fd_;
  std::string path_;
  FileIdentity identity_;
  std::shared_ptr<ReadDigests> reads_;
};

// The formats an "MZ" file can hold.
enum class ImageFormat {
  kDos,  // a plain MS-DOS program
  kNe,   // 16-bit Windows or OS/2
  kLe,   // LE or LX (virtual device drivers, OS/2)
  kPe,   // a 32- or 64-bit Windows image; its headers are not checked here
};

// Tells which format the file holds. InvalidArgument when it is not an "MZ"
// image at all; a read failure as from `ImageFile::Read`.
absl::StatusOr<ImageFormat> ReadImageFormat(const ImageFile& file);

// A range of bytes in a file.
struct FileRange {
  uint64_t offset = 0;
  uint64_t length = 0;

  friend bool operator==(const FileRange&, const FileRange&) = default;
};

// IMAGE_FILE_HEADER Characteristics bits.
inline constexpr uint16_t kImageFileExecutableImage = 0x0002;
inline constexpr uint16_t kImageFileDll = 0x2000;

// What the Authenticode digest needs of a PE image's headers. Offsets are
// file offsets.
struct PeHeaders {
  bool pe32_plus = false;
  uint16_t characteristics = 0;
  uint32_t size_of_headers = 0;
  uint64_t checksum_offset = 0;
  // The certificate-table entry of the data directory; absent when the
  // image has fewer than five directory entries.
  absl::optional<uint64_t> certificate_entry_offset;
  // The certificate table as that entry gives it (its address is a file
  // offset); zero when absent. Not checked against the file.
  uint32_t certificate_table_offset = 0;
  uint32_t certificate_table_size = 0;
  // The raw data of each section that has any, in file order.
  std::vector<FileRange> sections;
};

// Reads and checks the headers of a PE image: the signature, a PE32 or PE32+
// optional header, header fields and section data inside the file.
// InvalidArgument when the file is not a PE image or its headers are broken;
// a read failure as from `ImageFile::Read`.
absl::StatusOr<PeHeaders> ReadPeHeaders(const ImageFile& file);

// Whether `file` is a program image that Windows can start: it holds an
// MS-DOS, NE, LE/LX or PE image, where a PE image must have sound headers,
// be marked executable and not be a DLL. False when it cannot be read.
bool IsWindowsProgramImage(const ImageFile& file);
// The same for the file at `path`, opened for this alone; false for anything
// that cannot be opened. Never blocks.
bool IsWindowsProgramImage(absl::string_view path);

// The byte ranges of a signed PE image that its Authenticode digest covers,
// in hashing order: the headers without the CheckSum field and the
// certificate-table entry, the sections in file order, then whatever
// follows them except the certificate table. InvalidArgument when the image
// has no certificate-table entry or the table overlaps the hashed image.
absl::StatusOr<std::vector<FileRange>> AuthenticodeDigestRanges(
    const PeHeaders& headers, uint64_t file_size);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_PE_IMAGE_H_
