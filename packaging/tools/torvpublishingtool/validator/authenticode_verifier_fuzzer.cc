// Feeds arbitrary bytes, as the contents of a file, to the program-image
// reader and the Authenticode verifier, with the trust store pinned to the
// test root of testdata/ (seeds signed by it can verify). Besides surviving,
// they must agree with each other: the digest covers only bytes inside the
// file, and of the headers and what follows the sections never the
// checksum, the certificate-table entry or the table;
// a verified signature needs sound headers and a certificate table; every
// verdict is one the verifier documents; the signature check reports exactly
// one event for each failure; a program that Windows can start is one whose
// headers say so; and recording the reads changes no verdict, and records
// the bytes the file holds.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "base/log.h"
#include "fuzz/fuzz_support.h"
#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/torvpublishingtool/validator/authenticode_verifier.h"
#include "packaging/tools/torvpublishingtool/validator/pe_image.h"
#include "packaging/tools/torvpublishingtool/validator/signature_validator.h"
#include "packaging/tools/torvpublishingtool/validator/windows_errors.h"

namespace torv_kestrane_packaging {
namespace {

const char kTestData[] =
    TORV_SOURCE_DIR "/packaging/tools/torvpublishingtool/validator/testdata";

bool Overlaps(const FileRange& range, uint64_t begin, uint64_t length) {
  return length > 0 && range.length > 0 && range.offset < begin + length &&
         begin < range.offset + range.length;
}

// The digest covers the headers but for the checksum and the certificate
// entry, then each section's data where the section table puts it (which
// may be anywhere in the file, as the Windows digest takes it), then what
// follows but for the certificate table.
void CheckDigestRanges(const PeHeaders& headers, uint64_t file_size) {
  const absl::StatusOr<std::vector<FileRange>> ranges =
      AuthenticodeDigestRanges(headers, file_size);
  if (!ranges.ok()) return;
  for (const FileRange& range : *ranges) {
    CHECK_LE(range.offset, file_size);
    CHECK_LE(range.length, file_size - range.offset);
  }
  const size_t sections = headers.sections.size();
  CHECK_GE(ranges->size(), sections);
  size_t first_section = 0;
  while (first_section + sections <= ranges->size() &&
         !std::equal(headers.sections.begin(), headers.sections.end(),
                     ranges->begin() + first_section)) {
    ++first_section;
  }
  CHECK_LE(first_section + sections, ranges->size());
  for (size_t i = 0; i < ranges->size(); ++i) {
    if (i >= first_section && i < first_section + sections) continue;
    const FileRange& range = (*ranges)[i];
    CHECK(!Overlaps(range, headers.checksum_offset, 4)) << range.offset;
    CHECK(!Overlaps(range, *headers.certificate_entry_offset, 8))
        << range.offset;
    CHECK(!Overlaps(range, headers.certificate_table_offset,
                    headers.certificate_table_size))
        << range.offset;
  }
}

void CheckVerdict(const TrustVerdict& verdict, bool sound_headers,
                  const PeHeaders& headers, uint64_t file_size) {
  static const absl::flat_hash_set<uint32_t> kResults = {
      0,
      TRUST_E_NOSIGNATURE,
      TRUST_E_SUBJECT_FORM_UNKNOWN,
      TRUST_E_BAD_DIGEST,
      CERT_E_UNTRUSTEDROOT,
      CERT_E_CHAINING,
      CERT_E_EXPIRED,
      CERT_E_WRONG_USAGE,
      TRUST_E_EXPLICIT_DISTRUST,
      TRUST_E_FAIL};
  CHECK(kResults.contains(verdict.result)) << verdict;
  CHECK_EQ(verdict.result == 0, verdict.last_error == 0) << verdict;
  if (verdict.trusted()) {
    CHECK(sound_headers);
    CHECK_GT(headers.certificate_table_size, 0u);
    CHECK(AuthenticodeDigestRanges(headers, file_size).ok());
  }
  if (!sound_headers) CHECK(!verdict.trusted()) << verdict;
}

}  // namespace
}  // namespace torv_kestrane_packaging

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("SSL_CERT_FILE",
         (std::string(torv_kestrane_packaging::kTestData) + "/test_root.pem")
             .c_str(),
         1);
  // A folder without hashed certificate names: no further roots.
  setenv("SSL_CERT_DIR", torv_kestrane_packaging::kTestData, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torv_kestrane_packaging;
  static const std::string path = fuzz::ScratchFolder() + "/image.exe";
  const absl::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz::WriteFile(path, input);
  // Every read of the checks below is recorded, as the checks of a file to
  // be packed record theirs.
  absl::StatusOr<ImageFile> file =
      ImageFile::Open(path, ImageFile::Reads::kRecorded);
  CHECK(file.ok()) << file.status();
  CHECK_EQ(file->size(), size);
  const absl::StatusOr<ImageFormat> format = ReadImageFormat(*file);
  const absl::StatusOr<PeHeaders> headers = ReadPeHeaders(*file);
  if (headers.ok()) {
    CHECK(format.ok() && *format == ImageFormat::kPe);
    CHECK_LE(headers->size_of_headers, size);
    for (const FileRange& section : headers->sections) {
      CHECK_LE(section.offset, size);
      CHECK_LE(section.length, size - section.offset);
    }
    CheckDigestRanges(*headers, size);
  }

  const bool program = IsWindowsProgramImage(*file);
  if (program) {
    CHECK(format.ok());
    if (*format == ImageFormat::kPe) {
      CHECK(headers.ok());
      CHECK(headers->characteristics & kImageFileExecutableImage);
      CHECK(!(headers->characteristics & kImageFileDll));
    }
  }
  if (!format.ok()) CHECK(!program);
  CHECK_EQ(IsWindowsProgramImage(path), program);

  const TrustVerdict verdict = AuthenticodeTrustProvider().Verify(*file);
  CheckVerdict(verdict, headers.ok(), headers.value_or(PeHeaders()), size);
  // What the reads recorded is what the file holds where they read it.
  CHECK(file->reads()->Matches(0, input, 0, ReadDigests::kNoEnd));

  // Opened anew and not recorded, the file gets the same verdict.
  const absl::Status signature = ValidateSignature(path);
  CHECK_EQ(signature.ok(), verdict.trusted()) << signature;
  if (!signature.ok()) {
    CHECK_EQ(GetCollectedEventsOrEmpty(signature).events_size(), 1)
        << signature;
  }
  return 0;
}
