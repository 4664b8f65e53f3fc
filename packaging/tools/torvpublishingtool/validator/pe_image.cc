/*
 * Opens a path as a regular file held by its descriptor, reads exact byte ranges from it
 * (recording each into a ReadDigests when asked), and parses the MS-DOS and PE headers into
 * PeHeaders. ReadPeHeaders runs in a fixed order: ReadImageFormat finds the PE signature, then the
 * file header, the optional header, the certificate-table entry and the section table are read.
 * The file header, the optional header and the section table are read through ReadHeaderBytes, so
 * a file too short for them yields broken headers rather than OutOfRange. AuthenticodeDigestRanges
 * turns headers that parsed into the file ranges the Authenticode image digest hashes.
 */
#include "packaging/tools/torvpublishingtool/validator/pe_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

namespace torv_kestrane_packaging {
namespace {

// Sizes and offsets of the MS-DOS header and the PE headers.
constexpr uint64_t kDosHeaderSize = 64;
// The MS-DOS header's 32-bit field at this offset holds the file offset of the new-style header.
constexpr uint64_t kNewHeaderPointerOffset = 0x3C;
constexpr uint64_t kFileHeaderSize = 20;
constexpr uint64_t kSectionHeaderSize = 40;
constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
// Data directory 4 is the certificate table; each directory entry is two 32-bit fields, a position
// and a size.
constexpr uint64_t kCertificateDirectoryIndex = 4;
constexpr uint64_t kDirectoryEntrySize = 8;

// Little-endian with no bounds check: the caller must have two bytes at `offset`, e.g. 0x4D 0x5A
// gives 0x5A4D.
uint16_t Uint16At(absl::string_view bytes, size_t offset) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[offset]) |
                               static_cast<uint8_t>(bytes[offset + 1]) << 8);
}

uint32_t Uint32At(absl::string_view bytes, size_t offset) {
  return static_cast<uint32_t>(Uint16At(bytes, offset)) |
         static_cast<uint32_t>(Uint16At(bytes, offset + 2)) << 16;
}

// ENOENT and ENOTDIR become NotFound and EACCES and EPERM PermissionDenied; every other errno is
// Unavailable, with strerror in the message.
absl::Status ErrnoStatus(int error, absl::string_view what,
                         absl::string_view path) {
  std::string message = absl::StrCat(what, " ", path, ": ", strerror(error));
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return absl::NotFoundError(message);
    case EACCES:
    case EPERM:
      return absl::PermissionDeniedError(message);
    default:
      return absl::UnavailableError(message);
  }
}

absl::Status NotRegularFile(absl::string_view path) {
  return absl::FailedPreconditionError(
      absl::StrCat(path, " is not a regular file"));
}

absl::Status BrokenHeaders(absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat("broken PE headers: ", what));
}

// Reads a piece of the headers; one that runs past the end of the file
// makes the headers broken.
absl::StatusOr<std::string> ReadHeaderBytes(const ImageFile& file,
                                            uint64_t offset, uint64_t length,
                                            absl::string_view what) {
  absl::StatusOr<std::string> bytes = file.Read(offset, length);
  // Only OutOfRange is turned into broken headers; a DataLoss from a failed or short read passes
  // through unchanged.
  if (absl::IsOutOfRange(bytes.status())) {
    return BrokenHeaders(absl::StrCat(what, " runs past the end of the file"));
  }
  return bytes;
}

// Layout of the optional header fields that differ between PE32 and PE32+.
struct OptionalHeaderLayout {
  // Both offsets count from the start of the optional header: NumberOfRvaAndSizes, then the first
  // data directory.
  uint64_t directory_count_offset;
  uint64_t directories_offset;
};

// Reads the certificate-table entry, if the image has one. Only entries
// that fit in the optional header count, whatever NumberOfRvaAndSizes says.
absl::Status ReadCertificateEntry(uint64_t optional, uint64_t optional_size,
                                  const OptionalHeaderLayout& layout,
                                  absl::string_view optional_bytes,
                                  PeHeaders& headers) {
  // The caller has already checked optional_size >= directories_offset, so this cannot underflow.
  // E.g. PE32+ with a 240-byte optional header allows (240-112)/8 = 16 entries even if the field
  // claims 100; a 144-byte header allows 4, too few for entry 4.
  uint64_t count = std::min<uint64_t>(
      Uint32At(optional_bytes, layout.directory_count_offset),
      (optional_size - layout.directories_offset) / kDirectoryEntrySize);
  // With four entries or fewer, certificate_entry_offset stays empty and the table size stays as
  // PeHeaders starts it.
  if (count <= kCertificateDirectoryIndex) return absl::OkStatus();
  uint64_t entry = layout.directories_offset +
                   kCertificateDirectoryIndex * kDirectoryEntrySize;
  headers.certificate_entry_offset = optional + entry;
  headers.certificate_table_offset = Uint32At(optional_bytes, entry);
  headers.certificate_table_size = Uint32At(optional_bytes, entry + 4);
  // The entry must end within SizeOfHeaders, because the digest ranges that skip it are cut from
  // the header range.
  if (*headers.certificate_entry_offset + kDirectoryEntrySize >
      headers.size_of_headers) {
    return BrokenHeaders("certificate-table entry lies outside the headers");
  }
  return absl::OkStatus();
}

absl::Status ReadSections(const ImageFile& file, uint64_t table, uint16_t count,
                          PeHeaders& headers) {
  absl::StatusOr<std::string> bytes = ReadHeaderBytes(
      file, table, uint64_t{count} * kSectionHeaderSize, "section table");
  if (!bytes.ok()) return bytes.status();
  for (uint16_t i = 0; i < count; ++i) {
    size_t header = i * kSectionHeaderSize;
    // PointerToRawData is at byte 20 of a section header and SizeOfRawData at byte 16; both are
    // 32-bit, so their sum cannot overflow uint64.
    FileRange data{Uint32At(*bytes, header + 20),
                   Uint32At(*bytes, header + 16)};
    // Sections without raw data are left out; the rest must fit inside the file.
    if (data.length == 0) continue;
    if (data.offset + data.length > file.size()) {
      return BrokenHeaders("section data runs past the end of the file");
    }
    headers.sections.push_back(data);
  }
  // Sorted by file offset as the digest takes them; stable, so sections at the same offset keep
  // their table order.
  std::stable_sort(headers.sections.begin(), headers.sections.end(),
                   [](const FileRange& a, const FileRange& b) {
                     return a.offset < b.offset;
                   });
  return absl::OkStatus();
}

// Returns the offset of the PE signature, or InvalidArgument.
absl::StatusOr<uint64_t> FindPeSignature(const ImageFile& file) {
  absl::StatusOr<ImageFormat> format = ReadImageFormat(file);
  if (!format.ok()) return format.status();
  if (*format != ImageFormat::kPe) {
    return absl::InvalidArgumentError("not a PE image");
  }
  // ReadImageFormat only answered kPe after reading "PE\0\0" at this pointer, so the offset lies
  // inside the file.
  absl::StatusOr<std::string> pointer = file.Read(kNewHeaderPointerOffset, 4);
  if (!pointer.ok()) return pointer.status();
  return Uint32At(*pointer, 0);
}

}  // namespace

absl::StatusOr<ImageFile> ImageFile::Open(absl::string_view path, Reads reads) {
  std::string name(path);
  // c_str() would stop at the NUL and name a different file, so such a path is refused outright.
  if (name.find('\0') != std::string::npos) {
    return absl::NotFoundError("a path with a NUL character names no file");
  }
  struct stat info;
  if (stat(name.c_str(), &info) != 0) return ErrnoStatus(errno, "stat", path);
  // Devices, directories and FIFOs are refused before any open().
  if (!S_ISREG(info.st_mode)) return NotRegularFile(path);
  // O_NONBLOCK keeps open() from waiting should the path have been replaced
  // by a FIFO since the stat() above; the identity below catches that case.
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return ErrnoStatus(errno, "open", path);
  // Taken of the descriptor, before any read: whatever is found at the path
  // later, this is the file the checks read.
  absl::StatusOr<FileIdentity> identity = IdentifyFd(fd);
  if (!identity.ok() || !identity->IsRegularFile()) {
    close(fd);
    return NotRegularFile(path);
  }
  // The recorder is created only for kRecorded; otherwise reads_ is null and Read and ReadInto
  // record nothing.
  return ImageFile(
      fd, std::move(name), *identity,
      reads == Reads::kRecorded ? std::make_shared<ReadDigests>() : nullptr);
}

// The moved-from object keeps descriptor -1, so its destructor closes nothing.
ImageFile::ImageFile(ImageFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      identity_(other.identity_),
      reads_(std::move(other.reads_)) {}

ImageFile& ImageFile::operator=(ImageFile&& other) noexcept {
  // Without this guard, self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    identity_ = other.identity_;
    reads_ = std::move(other.reads_);
  }
  return *this;
}

ImageFile::~ImageFile() {
  if (fd_ >= 0) close(fd_);
}

absl::Status ImageFile::ReadExactly(uint64_t offset, uint64_t length,
                                    std::string& buffer) const {
  // Bounds are checked against size(), not the file on disk, and in a form that cannot overflow:
  // offset 10 with length 2^64-1 fails here instead of wrapping.
  if (offset > size() || length > size() - offset) {
    return absl::OutOfRangeError(absl::StrCat("bytes ", offset, "+", length,
                                              " lie beyond the file's ", size(),
                                              " bytes"));
  }
  buffer.resize(length);
  uint64_t done = 0;
  // pread may return fewer bytes than asked, so the loop continues from `done`, retrying after
  // EINTR. A zero return means the file is now shorter than size() (cut after opening).
  while (done < length) {
    ssize_t n = pread(fd_, buffer.data() + done, length - done,
                      static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      return absl::DataLossError(absl::StrCat("read: ", strerror(errno)));
    }
    if (n == 0) return absl::DataLossError("the file ended early");
    done += static_cast<uint64_t>(n);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::string> ImageFile::Read(uint64_t offset,
                                            uint64_t length) const {
  std::string bytes;
  absl::Status status = ReadExactly(offset, length, bytes);
  if (!status.ok()) return status;
  // Only bytes that were read in full are recorded, at the offset they came from.
  if (reads_ != nullptr) reads_->Record(static_cast<int64_t>(offset), bytes);
  return bytes;
}

absl::Status ImageFile::ReadInto(
    uint64_t offset, uint64_t length, std::string& buffer,
    absl::FunctionRef<void(absl::string_view bytes)> consume) const {
  // The caller's buffer is reused for each piece, and consume sees the bytes before they are
  // recorded.
  absl::Status status = ReadExactly(offset, length, buffer);
  if (!status.ok()) return status;
  consume(buffer);
  // On the caller's thread: handed to a thread of the file's beside the
  // caller's digest, each read of 1 MiB cost about a tenth of a millisecond
  // of processor time in waking that thread, as much as hashing it, and
  // the two hashes slowed each other where their threads shared a core, as
  // the processors of virtual machines may. Spans of zeros, the bulk of a
  // sparse installer, are not hashed at all (read_digests.cc).
  if (reads_ != nullptr) reads_->Record(static_cast<int64_t>(offset), buffer);
  return absl::OkStatus();
}

absl::StatusOr<ImageFormat> ReadImageFormat(const ImageFile& file) {
  if (file.size() < kDosHeaderSize) {
    return absl::InvalidArgumentError("too short for an MS-DOS header");
  }
  absl::StatusOr<std::string> dos = file.Read(0, kDosHeaderSize);
  if (!dos.ok()) return dos.status();
  if (dos->compare(0, 2, "MZ") != 0) {
    return absl::InvalidArgumentError("no MZ signature");
  }
  uint64_t next = Uint32At(*dos, kNewHeaderPointerOffset);
  // Testing `next >= size` first keeps the subtraction from underflowing; a pointer with fewer
  // than two bytes after it leaves a plain MS-DOS program.
  if (next >= file.size() || file.size() - next < 2) return ImageFormat::kDos;
  absl::StatusOr<std::string> signature =
      file.Read(next, std::min<uint64_t>(4, file.size() - next));
  if (!signature.ok()) return signature.status();
  absl::string_view magic = *signature;
  if (magic == absl::string_view("PE\0\0", 4)) return ImageFormat::kPe;
  magic = magic.substr(0, 2);
  if (magic == "NE") return ImageFormat::kNe;
  if (magic == "LE" || magic == "LX") return ImageFormat::kLe;
  return ImageFormat::kDos;
}

absl::StatusOr<PeHeaders> ReadPeHeaders(const ImageFile& file) {
  absl::StatusOr<uint64_t> signature = FindPeSignature(file);
  if (!signature.ok()) return signature.status();
  // The COFF file header follows the 4-byte PE signature.
  uint64_t file_header = *signature + 4;
  absl::StatusOr<std::string> coff =
      ReadHeaderBytes(file, file_header, kFileHeaderSize, "file header");
  if (!coff.ok()) return coff.status();
  // NumberOfSections is at byte 2 of the file header, SizeOfOptionalHeader at 16 and
  // Characteristics at 18.
  uint16_t section_count = Uint16At(*coff, 2);
  uint64_t optional_size = Uint16At(*coff, 16);
  uint64_t optional = file_header + kFileHeaderSize;
  absl::StatusOr<std::string> optional_bytes =
      ReadHeaderBytes(file, optional, optional_size, "optional header");
  if (!optional_bytes.ok()) return optional_bytes.status();
  // Reading zero bytes succeeds, so the two bytes of the magic are checked here.
  if (optional_size < 2) return BrokenHeaders("no optional header");

  PeHeaders headers;
  headers.characteristics = Uint16At(*coff, 18);
  uint16_t magic = Uint16At(*optional_bytes, 0);
  if (magic != kPe32Magic && magic != kPe32PlusMagic) {
    return BrokenHeaders("unknown optional header magic");
  }
  headers.pe32_plus = magic == kPe32PlusMagic;
  // PE32+ widens ImageBase and the stack and heap sizes to 64 bits, which moves
  // NumberOfRvaAndSizes from 92 to 108.
  OptionalHeaderLayout layout = headers.pe32_plus
                                    ? OptionalHeaderLayout{108, 112}
                                    : OptionalHeaderLayout{92, 96};
  if (optional_size < layout.directories_offset) {
    return BrokenHeaders("optional header too short");
  }
  // SizeOfHeaders (60) and CheckSum (64) share their offsets in both layouts. E.g. an optional
  // header at 0x98 puts the checksum at 0xD8, so SizeOfHeaders must be at least 0xDC.
  headers.size_of_headers = Uint32At(*optional_bytes, 60);
  headers.checksum_offset = optional + 64;
  if (headers.size_of_headers > file.size() ||
      headers.checksum_offset + 4 > headers.size_of_headers) {
    return BrokenHeaders("SizeOfHeaders does not fit the file");
  }
  absl::Status status = ReadCertificateEntry(optional, optional_size, layout,
                                             *optional_bytes, headers);
  if (!status.ok()) return status;
  // The section table starts where SizeOfOptionalHeader says the optional header ends, not where
  // the layout's fields end.
  status = ReadSections(file, optional + optional_size, section_count, headers);
  if (!status.ok()) return status;
  return headers;
}

bool IsWindowsProgramImage(const ImageFile& file) {
  absl::StatusOr<ImageFormat> format = ReadImageFormat(file);
  if (!format.ok()) return false;
  // Any MZ image that is not PE (MS-DOS, NE, LE, LX) counts as a program; a PE image counts only
  // if its headers parse and it is marked executable and not a DLL.
  if (*format != ImageFormat::kPe) return true;
  absl::StatusOr<PeHeaders> headers = ReadPeHeaders(file);
  return headers.ok() &&
         (headers->characteristics & kImageFileExecutableImage) != 0 &&
         (headers->characteristics & kImageFileDll) == 0;
}

bool IsWindowsProgramImage(absl::string_view path) {
  // Opened without recording; a path that cannot be opened is no program.
  absl::StatusOr<ImageFile> file = ImageFile::Open(path);
  return file.ok() && IsWindowsProgramImage(*file);
}

absl::StatusOr<std::vector<FileRange>> AuthenticodeDigestRanges(
    const PeHeaders& headers, uint64_t file_size) {
  if (!headers.certificate_entry_offset.has_value()) {
    return absl::InvalidArgumentError("no certificate-table entry");
  }
  uint64_t entry = *headers.certificate_entry_offset;
  std::vector<FileRange> ranges;
  // Empty or reversed spans are dropped, so a checksum at offset 0 adds no first range.
  auto add = [&ranges](uint64_t begin, uint64_t end) {
    if (end > begin) ranges.push_back({begin, end - begin});
  };
  // E.g. checksum at 0xD8, entry at 0x128 and SizeOfHeaders 0x400 give [0, 0xD8), [0xDC, 0x128)
  // and [0x130, 0x400).
  add(0, headers.checksum_offset);
  add(headers.checksum_offset + 4, entry);
  add(entry + kDirectoryEntrySize, headers.size_of_headers);
  // What follows the sections is taken to start where the headers and the
  // section data would end if they were laid out back to back, which is how
  // the Windows digest counts it.
  uint64_t hashed = headers.size_of_headers;
  for (const FileRange& section : headers.sections) {
    ranges.push_back(section);
    hashed += section.length;
  }
  uint64_t table = headers.certificate_table_offset;
  uint64_t table_end = table + headers.certificate_table_size;
  // Without a table, everything from `hashed` to the end is hashed; nothing is added if `hashed`
  // is already at or past the end.
  if (headers.certificate_table_size == 0) {
    add(hashed, file_size);
    return ranges;
  }
  // Both sums come from 32-bit fields, so they cannot wrap. E.g. `hashed` 0x1600, a table at
  // 0x1800 of 0x100 bytes and a 0x1A00-byte file give [0x1600, 0x1800) and [0x1900, 0x1A00).
  if (table < hashed || table_end > file_size) {
    return absl::InvalidArgumentError(
        "the certificate table overlaps the image or the end of the file");
  }
  add(hashed, table);
  add(table_end, file_size);
  return ranges;
}

}  // namespace torv_kestrane_packaging
