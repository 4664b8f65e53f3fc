/*
 * Tests opening, reading and read recording in ImageFile, format detection, PE header parsing, the
 * program-image check and the Authenticode digest ranges. The inputs are checked-in fixtures and
 * small "MZ" files built in memory and written to a scratch directory. Broken-header cases copy
 * the known-good PE32+ fixture unsigned.exe, change one field in memory and write it back, so each
 * case differs from a sound image in that one place. The helpers find header fields from the
 * image's own pointers rather than from fixed offsets.
 */
#include "packaging/tools/torvpublishingtool/validator/pe_image.h"

#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/torvpublishingtool/validator/validator_testing.h"
#include "portable/core/file_identity.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using file_testing::ScratchDir;
using validator_testing::kValidatorTestData;
using validator_testing::PutUint16At;
using validator_testing::PutUint32At;
using validator_testing::ReadValidatorTestFile;
using validator_testing::Uint32At;
using validator_testing::ValidatorTestFile;

// Offsets in the PE32+ fixture unsigned.exe.
size_t FileHeader(absl::string_view image) { return Uint32At(image, 0x3C) + 4; }
// The 4-byte offset at 0x3C points at the "PE\0\0" signature, so the file header starts 4 bytes
// later; it is 20 bytes long, and the optional header follows it.
size_t OptionalHeader(absl::string_view image) {
  return FileHeader(image) + 20;
}
// The section table follows the optional header, whose size is the little-endian 16-bit
// SizeOfOptionalHeader at file header + 16.
size_t FirstSectionHeader(absl::string_view image) {
  return OptionalHeader(image) +
         (static_cast<uint8_t>(image[FileHeader(image) + 16]) |
          static_cast<uint8_t>(image[FileHeader(image) + 17]) << 8);
}

// An "MZ" file whose header points at `next`, where `signature` follows.
std::string MzImage(uint32_t next, absl::string_view signature) {
  // A 64-byte MS-DOS header with "MZ" at 0 and `next` at 0x3C.
  std::string image(64, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  PutUint32At(image, 0x3C, next);
  // Pads with zeros up to `next` only when it lies beyond the header. MzImage(128, "NE") gives 64
  // + 64 zero bytes, "NE", then 64 more zeros: 194 bytes.
  image.resize(std::max<size_t>(image.size(), next), '\0');
  image.append(signature.data(), signature.size());
  // With an empty signature and `next` of 64, the bytes at 64 are these zeros.
  return image.append(64, '\0');
}

class PeImageTest : public testing::Test {
 protected:
  // A copy of the fixture unsigned.exe changed by `edit`.
  std::string EditedProgram(const std::function<void(std::string&)>& edit) {
    // Each call writes to the same name, edited.exe, so a returned path holds only the latest edit
    // and must be used before the next call.
    std::string bytes = ReadValidatorTestFile("unsigned.exe");
    edit(bytes);
    return scratch_.WriteFile("edited.exe", bytes);
  }

  static absl::StatusOr<PeHeaders> HeadersOf(const std::string& path) {
    absl::StatusOr<ImageFile> file = ImageFile::Open(path);
    // An open failure is returned as it is, so a test can tell it apart from a header error.
    if (!file.ok()) return file.status();
    return ReadPeHeaders(*file);
  }

  static absl::StatusOr<ImageFormat> FormatOf(const std::string& path) {
    absl::StatusOr<ImageFile> file = ImageFile::Open(path);
    if (!file.ok()) return file.status();
    return ReadImageFormat(*file);
  }

  ScratchDir scratch_;
};

TEST_F(PeImageTest, OpenRefusesWhatIsNoRegularFile) {
  std::string fifo = scratch_.Path("pipe.exe");
  // Opening a FIFO that has no writer would block, so this also checks that Open refuses it
  // without opening it.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(absl::IsFailedPrecondition(ImageFile::Open(fifo).status()));
  // The test-data directory exists but is not a regular file.
  EXPECT_TRUE(
      absl::IsFailedPrecondition(ImageFile::Open(kValidatorTestData).status()));
  EXPECT_TRUE(
      absl::IsNotFound(ImageFile::Open(ValidatorTestFile("missing")).status()));
  // The path is 14 bytes with a NUL inside it, and it is reported as NotFound.
  EXPECT_TRUE(absl::IsNotFound(
      ImageFile::Open(std::string("unsigned.exe\0x", 14)).status()));
}

TEST_F(PeImageTest, ReadGivesExactlyTheBytesInsideTheFile) {
  absl::StatusOr<ImageFile> file =
      ImageFile::Open(ValidatorTestFile("notes.txt"));
  ASSERT_TRUE(file.ok());
  // value_or turns a failed read into a mismatch instead of a crash.
  EXPECT_EQ(file->Read(0, 7).value_or(""), "Release");
  // A zero-length read exactly at the end lies inside the file.
  EXPECT_EQ(file->Read(file->size(), 0).value_or("x"), "");
  // One byte in the file and one past its end: the whole read is refused.
  EXPECT_TRUE(absl::IsOutOfRange(file->Read(file->size() - 1, 2).status()));
  // offset + length wraps around 64 bits here; it must still be OutOfRange.
  EXPECT_TRUE(absl::IsOutOfRange(file->Read(UINT64_MAX, 2).status()));
}

// The file opened is the file its checks read and the identity tells,
// whatever comes to be at its path.
TEST_F(PeImageTest, OpenTakesTheIdentityOfTheFileItOpened) {
  const std::string path =
      scratch_.WriteFile("game.exe", ReadValidatorTestFile("unsigned.exe"));
  const FileIdentity opened = IdentifyPath(path).value();
  absl::StatusOr<ImageFile> file = ImageFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.status();
  const std::string other = scratch_.WriteFile("other.exe", "MZ, no program");
  // Replaces the path with another file while the ImageFile is still open.
  ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);

  EXPECT_EQ(file->path(), path);
  EXPECT_EQ(file->identity(), opened);
  EXPECT_EQ(file->size(), static_cast<uint64_t>(opened.size));
  // Reads go through the descriptor opened before the rename, so they still see the original
  // program.
  EXPECT_TRUE(IsWindowsProgramImage(*file));
  // Opening by path now reaches the replacement, whose 14 bytes hold no program image.
  EXPECT_FALSE(IsWindowsProgramImage(path));
  // Open records no reads unless asked.
  EXPECT_EQ(file->reads(), nullptr);
}

// Asked to, the file records what each of its reads gave, large or small:
// the bytes read, and none other, must be there again to match.
TEST_F(PeImageTest, RecordsWhatItsReadsGave) {
  // One MiB of pseudo-random bytes from a linear congruential step, taking bits 24 to 31 of each
  // state, so the ranges checked below hold distinct data.
  std::string bytes(uint64_t{1} << 20, '\0');
  uint32_t state = 1;
  for (char& byte : bytes) {
    state = state * 1103515245 + 12345;
    byte = static_cast<char>(state >> 24);
  }
  const std::string path = scratch_.WriteFile("data.bin", bytes);
  absl::StatusOr<ImageFile> file =
      ImageFile::Open(path, ImageFile::Reads::kRecorded);
  ASSERT_TRUE(file.ok()) << file.status();
  struct Read {
    uint64_t offset;
    uint64_t length;
  };
  // One small read, and two through a buffer, large and small.
  EXPECT_EQ(file->Read(10, 100).value(), bytes.substr(10, 100));
  std::string buffer;
  // Together with the read above, these cover bytes 10..109, 4096..604095 and 700000..700999.
  for (const Read& read : {Read{4096, 600000}, Read{700000, 1000}}) {
    std::string consumed;
    ASSERT_TRUE(file->ReadInto(read.offset, read.length, buffer,
                               [&consumed](absl::string_view given) {
                                 consumed = std::string(given);
                               })
                    .ok());
    EXPECT_EQ(consumed, bytes.substr(read.offset, read.length));
  }
  // A failed read must not add anything to the record.
  EXPECT_TRUE(absl::IsOutOfRange(
      file->ReadInto(bytes.size() - 1, 2, buffer, [](absl::string_view) {})));

  const std::shared_ptr<const ReadDigests> reads = file->reads();
  ASSERT_NE(reads, nullptr);
  EXPECT_TRUE(reads->Matches(0, bytes, 0, ReadDigests::kNoEnd));
  // Offsets 50, 300000 and 700500 fall inside the reads; 2000 and 900000 fall outside them.
  for (const size_t at : {50, 2000, 300000, 700500, 900000}) {
    std::string changed = bytes;
    // Inverting every bit makes sure the byte really changes.
    changed[at] = static_cast<char>(~changed[at]);
    const bool read = at != 2000 && at != 900000;
    // A change in bytes that were read must break the match, and a change in unread bytes must
    // not.
    EXPECT_EQ(reads->Matches(0, changed, 0, ReadDigests::kNoEnd), !read) << at;
  }
}

// Large reads are recorded on the reading thread: no thread is started
// for them, none left behind.
TEST_F(PeImageTest, RecordsLargeReadsWithoutAThreadOfItsOwn) {
  const std::string path =
      scratch_.WriteFile("data.bin", std::string(uint64_t{1} << 20, 'x'));
  // The threads that exist before the file is opened, to compare against.
  const std::set<pid_t> before = file_testing::ProcessThreads();
  {
    absl::StatusOr<ImageFile> file =
        ImageFile::Open(path, ImageFile::Reads::kRecorded);
    ASSERT_TRUE(file.ok()) << file.status();
    std::string buffer;
    for (int read = 0; read < 20; ++read) {
      std::set<pid_t> during;
      // read % 3 * 1000 cycles the offset through 0, 1000 and 2000, so the 800000-byte reads
      // overlap one another.
      ASSERT_TRUE(file->ReadInto(read % 3 * 1000, 800000, buffer,
                                 [&during, &before](absl::string_view) {
                                   // Sampled while the read is under way, after the bytes are in
                                   // the buffer.
                                   during = file_testing::ThreadsSince(before);
                                 })
                      .ok());
      EXPECT_THAT(during, IsEmpty()) << read;
    }
  }
  // Checked after the ImageFile has been destroyed at the end of the block.
  EXPECT_TRUE(file_testing::NoThreadLeftSince(before));
}

TEST_F(PeImageTest, ReadImageFormatTellsTheFormats) {
  EXPECT_EQ(FormatOf(ValidatorTestFile("unsigned.exe")).value(),
            ImageFormat::kPe);
  EXPECT_EQ(FormatOf(ValidatorTestFile("dos.exe")).value(), ImageFormat::kDos);
  EXPECT_EQ(FormatOf(scratch_.WriteFile("ne.exe", MzImage(128, "NE"))).value(),
            ImageFormat::kNe);
  EXPECT_EQ(FormatOf(scratch_.WriteFile("le.exe", MzImage(128, "LE"))).value(),
            ImageFormat::kLe);
  EXPECT_EQ(FormatOf(scratch_.WriteFile("lx.exe", MzImage(128, "LX"))).value(),
            ImageFormat::kLe);
  // A pointer past the end of the file leaves a plain MS-DOS program.
  EXPECT_EQ(FormatOf(scratch_.WriteFile("far.exe", MzImage(64, ""))).value(),
            ImageFormat::kDos);
  std::string far = MzImage(64, "");
  // 0xFFFFFFF0 lies far past the 128-byte file, and this is not an error.
  PutUint32At(far, 0x3C, 0xFFFFFFF0);
  EXPECT_EQ(FormatOf(scratch_.WriteFile("far2.exe", far)).value(),
            ImageFormat::kDos);

  EXPECT_TRUE(absl::IsInvalidArgument(
      FormatOf(ValidatorTestFile("notes.txt")).status()));
  // "MZ short" is 8 bytes, shorter than the 64-byte MS-DOS header.
  EXPECT_TRUE(absl::IsInvalidArgument(
      FormatOf(scratch_.WriteFile("short.exe", "MZ short")).status()));
}

TEST_F(PeImageTest, ReadsPe32PlusHeaders) {
  std::string image = ReadValidatorTestFile("unsigned.exe");
  absl::StatusOr<PeHeaders> headers =
      HeadersOf(ValidatorTestFile("unsigned.exe"));
  ASSERT_TRUE(headers.ok()) << headers.status();
  EXPECT_TRUE(headers->pe32_plus);
  // In both PE32 and PE32+ the CheckSum is at optional header + 64.
  EXPECT_EQ(headers->checksum_offset, OptionalHeader(image) + 64);
  // The data directory starts at + 112 in PE32+. Entries are 8 bytes and the certificate table is
  // entry 4, so 112 + 32 = 144.
  EXPECT_EQ(headers->certificate_entry_offset,
            OptionalHeader(image) + 112 + 32);
  EXPECT_EQ(headers->certificate_table_size, 0u);
  EXPECT_NE(headers->characteristics & kImageFileExecutableImage, 0);
  EXPECT_EQ(headers->characteristics & kImageFileDll, 0);
  EXPECT_FALSE(headers->sections.empty());
  EXPECT_TRUE(std::is_sorted(headers->sections.begin(), headers->sections.end(),
                             [](const FileRange& a, const FileRange& b) {
                               return a.offset < b.offset;
                             }));
}

TEST_F(PeImageTest, ReadsPe32Headers) {
  std::string image = ReadValidatorTestFile("unsigned_pe32.exe");
  absl::StatusOr<PeHeaders> headers =
      HeadersOf(ValidatorTestFile("unsigned_pe32.exe"));
  ASSERT_TRUE(headers.ok()) << headers.status();
  EXPECT_FALSE(headers->pe32_plus);
  EXPECT_EQ(headers->checksum_offset, OptionalHeader(image) + 64);
  // In PE32 the data directory starts at + 96, so 96 + 32 = 128.
  EXPECT_EQ(headers->certificate_entry_offset, OptionalHeader(image) + 96 + 32);
}

TEST_F(PeImageTest, CertificateEntryNeedsFiveDirectoryEntries) {
  absl::StatusOr<PeHeaders> headers = HeadersOf(EditedProgram(
      [](std::string& b) { PutUint32At(b, OptionalHeader(b) + 108, 4); }));
  ASSERT_TRUE(headers.ok()) << headers.status();
  EXPECT_FALSE(headers->certificate_entry_offset.has_value());
  // A count beyond the optional header is cut to the entries that fit.
  headers = HeadersOf(EditedProgram(
      [](std::string& b) { PutUint32At(b, OptionalHeader(b) + 108, 1000); }));
  ASSERT_TRUE(headers.ok()) << headers.status();
  EXPECT_TRUE(headers->certificate_entry_offset.has_value());
}

TEST_F(PeImageTest, SignedImageHasItsCertificateTableAtTheEnd) {
  std::string image = ReadValidatorTestFile("signed.exe");
  absl::StatusOr<PeHeaders> headers =
      HeadersOf(ValidatorTestFile("signed.exe"));
  ASSERT_TRUE(headers.ok()) << headers.status();
  EXPECT_GT(headers->certificate_table_size, 0u);
  // Widening to 64 bits keeps offset + size from wrapping.
  EXPECT_EQ(uint64_t{headers->certificate_table_offset} +
                headers->certificate_table_size,
            image.size());
}

TEST_F(PeImageTest, BrokenHeadersAreRejected) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> edit;
  };
  const Case cases[] = {
      {"unknown optional header magic",
       [](std::string& b) { PutUint16At(b, OptionalHeader(b), 0x107); }},
      {"section data past the end",
       [](std::string& b) {
         // SizeOfRawData at section header + 16, set to 1 MiB.
         PutUint32At(b, FirstSectionHeader(b) + 16, 0x100000);
       }},
      {"SizeOfHeaders past the end",
       [](std::string& b) {
         // SizeOfHeaders is at optional header + 60.
         PutUint32At(b, OptionalHeader(b) + 60, 0x100000);
       }},
      {"optional header shorter than its fields",
       [](std::string& b) { PutUint16At(b, FileHeader(b) + 16, 40); }},
      {"file cut after the PE signature",
       [](std::string& b) { b.resize(FileHeader(b) + 10); }},
  };
  for (const Case& c : cases) {
    absl::StatusOr<PeHeaders> headers = HeadersOf(EditedProgram(c.edit));
    EXPECT_TRUE(absl::IsInvalidArgument(headers.status()))
        << c.what << ": " << headers.status();
  }
  // dos.exe is an "MZ" file but has no PE signature.
  EXPECT_TRUE(absl::IsInvalidArgument(
      HeadersOf(ValidatorTestFile("dos.exe")).status()));
}

TEST_F(PeImageTest, ProgramImagesAreRecognised) {
  std::string fifo = scratch_.Path("pipe.exe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool expected;
  };
  const Case cases[] = {
      {ValidatorTestFile("unsigned.exe"), true},
      {ValidatorTestFile("unsigned_pe32.exe"), true},
      {ValidatorTestFile("signed.exe"), true},
      {ValidatorTestFile("dos.exe"), true},
      {scratch_.WriteFile("ne.exe", MzImage(128, "NE")), true},
      {scratch_.WriteFile("le.exe", MzImage(128, "LE")), true},
      {ValidatorTestFile("signed.dll"), false},
      {ValidatorTestFile("notes.txt"), false},
      {ValidatorTestFile("missing.exe"), false},
      {kValidatorTestData, false},
      {fifo, false},
      {EditedProgram([](std::string& b) {
         // Characteristics is at file header + 18. Clearing its executable bit makes a sound PE
         // that must still be refused.
         b[FileHeader(b) + 18] &= ~kImageFileExecutableImage;
       }),
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWindowsProgramImage(c.path), c.expected) << c.path;
  }
}

// Worked case: the checksum at 100..103 leaves {0,100}, then {104,46} up to the entry at 150. The
// 8-byte entry ends at 158, so {158,242} runs to SizeOfHeaders 400. The sections follow, then
// {550,50} up to the table at 600, and the table at 600..639 is skipped.
TEST(AuthenticodeDigestRangesTest, SkipsChecksumEntryAndTable) {
  PeHeaders headers;
  headers.checksum_offset = 100;
  headers.certificate_entry_offset = 150;
  headers.size_of_headers = 400;
  headers.sections = {{400, 100}, {500, 50}};
  headers.certificate_table_offset = 600;
  headers.certificate_table_size = 40;
  EXPECT_THAT(
      AuthenticodeDigestRanges(headers, 640).value(),
      ElementsAre(FileRange{0, 100}, FileRange{104, 46}, FileRange{158, 242},
                  FileRange{400, 100}, FileRange{500, 50}, FileRange{550, 50}));
  // Bytes after the table are covered too.
  EXPECT_THAT(
      AuthenticodeDigestRanges(headers, 650).value(),
      ElementsAre(FileRange{0, 100}, FileRange{104, 46}, FileRange{158, 242},
                  FileRange{400, 100}, FileRange{500, 50}, FileRange{550, 50},
                  FileRange{640, 10}));
}

TEST(AuthenticodeDigestRangesTest, RefusesMisplacedTables) {
  PeHeaders headers;
  headers.checksum_offset = 100;
  headers.size_of_headers = 400;
  headers.sections = {{400, 100}};
  headers.certificate_table_offset = 500;
  headers.certificate_table_size = 40;
  // The table is present, but there is no certificate-table entry to skip.
  EXPECT_FALSE(AuthenticodeDigestRanges(headers, 540).ok());  // no entry
  headers.certificate_entry_offset = 150;
  // The table at 500..539 ends exactly at the 540-byte file end.
  EXPECT_TRUE(AuthenticodeDigestRanges(headers, 540).ok());
  // A 530-byte file ends before the table does.
  EXPECT_FALSE(AuthenticodeDigestRanges(headers, 530).ok());  // past the end
  headers.certificate_table_offset = 450;                     // in a section
  // 450..489 overlaps the section at 400..499.
  EXPECT_FALSE(AuthenticodeDigestRanges(headers, 540).ok());
}

TEST(AuthenticodeDigestRangesTest, CoverAllOfASignedFileButTheSkippedParts) {
  std::string path = ValidatorTestFile("signed.exe");
  absl::StatusOr<ImageFile> file = ImageFile::Open(path);
  ASSERT_TRUE(file.ok());
  absl::StatusOr<PeHeaders> headers = ReadPeHeaders(*file);
  ASSERT_TRUE(headers.ok());
  absl::StatusOr<std::vector<FileRange>> ranges =
      AuthenticodeDigestRanges(*headers, file->size());
  ASSERT_TRUE(ranges.ok());
  uint64_t covered = 0;
  for (const FileRange& range : *ranges) covered += range.length;
  // The lengths sum to the file less the 4-byte CheckSum, the 8-byte entry and the table, so the
  // ranges add no bytes twice and leave no others out.
  EXPECT_EQ(covered, file->size() - 4 - 8 - headers->certificate_table_size);
}

}  // namespace
}  // namespace torv_kestrane_packaging
