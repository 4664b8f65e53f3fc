#include "packaging/tools/torvpublishingtool/validator/authenticode_verifier.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "packaging/tools/io/zip/read_digests.h"
#include "packaging/tools/torvpublishingtool/validator/pe_image.h"
#include "packaging/tools/torvpublishingtool/validator/validator_testing.h"
#include "packaging/tools/torvpublishingtool/validator/windows_errors.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::ScratchDir;
using validator_testing::FixtureTestName;
using validator_testing::kValidatorTestData;
using validator_testing::PutUint16At;
using validator_testing::PutUint32At;
using validator_testing::ReadValidatorTestFile;
using validator_testing::TrustOnly;
using validator_testing::Uint32At;
using validator_testing::ValidatorTestFile;

// The file offset of the certificate-table entry of a PE32+ image.
size_t CertificateEntryOffset(absl::string_view image) {
  return Uint32At(image, 0x3C) + 24 + 112 + 4 * 8;
}

// Tests run against a trust store that holds only the test root.
class AuthenticodeVerifierTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { TrustOnly("test_root.pem"); }
  void TearDown() override { TrustOnly("test_root.pem"); }

  // A copy of a fixture, changed by `edit`.
  template <typename Edit>
  std::string EditedCopy(absl::string_view fixture, Edit edit) {
    std::string bytes = ReadValidatorTestFile(fixture);
    edit(bytes);
    return scratch_.WriteFile(absl::StrCat("edited_", fixture), bytes);
  }

  AuthenticodeTrustProvider verifier_;
  ScratchDir scratch_;
};

struct FixtureCase {
  const char* file;
  uint32_t result;
  uint32_t last_error;
};

class AuthenticodeFixtureTest
    : public AuthenticodeVerifierTest,
      public testing::WithParamInterface<FixtureCase> {};

TEST_P(AuthenticodeFixtureTest, GivesTheWindowsVerdict) {
  const FixtureCase& c = GetParam();
  EXPECT_EQ(verifier_.Verify(ValidatorTestFile(c.file)),
            (TrustVerdict{c.result, c.last_error}));
}

// Its reads recorded, the file gets the same verdict, and what they recorded
// is what the file holds.
TEST_P(AuthenticodeFixtureTest, GivesTheSameVerdictWithItsReadsRecorded) {
  const FixtureCase& c = GetParam();
  const absl::StatusOr<ImageFile> file =
      ImageFile::Open(ValidatorTestFile(c.file), ImageFile::Reads::kRecorded);
  ASSERT_TRUE(file.ok()) << file.status();

  EXPECT_EQ(verifier_.Verify(*file), (TrustVerdict{c.result, c.last_error}));

  EXPECT_TRUE(file->reads()->Matches(0, ReadValidatorTestFile(c.file), 0,
                                     ReadDigests::kNoEnd));
}

// The fixtures come from scripts/make_signature_fixtures.
const FixtureCase kFixtureCases[] = {
    // Signed by a publisher under the test root, through an intermediate.
    {"signed.exe", 0, 0},
    {"signed_sha1.exe", 0, 0},
    {"signed_sha384.exe", 0, 0},
    {"signed_pe32.exe", 0, 0},
    {"signed.dll", 0, 0},
    // The publisher's certificate expired in 2012; the timestamps (RFC 3161
    // and Authenticode countersignature) date the signature to 2011.
    {"expired_timestamped.exe", 0, 0},
    {"expired_legacy_timestamped.exe", 0, 0},
    // The same for certificates with the lifetime-signing usage: a timestamp
    // does not extend their signatures.
    {"lifetime_timestamped.exe", 0, 0},
    {"expired_lifetime_timestamped.exe", CERT_E_EXPIRED, CERT_E_EXPIRED},
    {"unsigned.exe", TRUST_E_NOSIGNATURE, TRUST_E_NOSIGNATURE},
    {"notes.txt", TRUST_E_SUBJECT_FORM_UNKNOWN, TRUST_E_SUBJECT_FORM_UNKNOWN},
    {"dos.exe", TRUST_E_SUBJECT_FORM_UNKNOWN, TRUST_E_SUBJECT_FORM_UNKNOWN},
    {"truncated_certificate_table.exe", TRUST_E_NOSIGNATURE, CRYPT_E_ASN1_EOD},
    {"corrupt_signature_blob.exe", TRUST_E_NOSIGNATURE, CRYPT_E_ASN1_BADTAG},
    {"flipped_code_byte.exe", TRUST_E_BAD_DIGEST, TRUST_E_BAD_DIGEST},
    {"flipped_signature_byte.exe", TRUST_E_BAD_DIGEST, TRUST_E_BAD_DIGEST},
    // Signed under a root that is not in the store; the signature carries it.
    {"untrusted_root.exe", CERT_E_UNTRUSTEDROOT, CERT_E_UNTRUSTEDROOT},
    // The signature lacks the intermediate between publisher and root.
    {"missing_intermediate.exe", CERT_E_CHAINING, CERT_E_CHAINING},
    {"expired.exe", CERT_E_EXPIRED, CERT_E_EXPIRED},
    // A valid timestamp from after the certificate expired.
    {"expired_late_timestamp.exe", CERT_E_EXPIRED, CERT_E_EXPIRED},
    // A certificate for web servers, without the code-signing usage.
    {"wrong_usage.exe", CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE},
};

INSTANTIATE_TEST_SUITE_P(Fixtures, AuthenticodeFixtureTest,
                         testing::ValuesIn(kFixtureCases),
                         [](const testing::TestParamInfo<FixtureCase>& info) {
                           return FixtureTestName(info.param.file);
                         });

// A signature that verified vouches for the image its digest covers: the
// reads recorded cover every byte of it, the certificate table too.
TEST_F(AuthenticodeVerifierTest, TheReadsOfAVerifiedFileCoverItsSignedImage) {
  const std::string bytes = ReadValidatorTestFile("signed.exe");
  const absl::StatusOr<ImageFile> file = ImageFile::Open(
      ValidatorTestFile("signed.exe"), ImageFile::Reads::kRecorded);
  ASSERT_TRUE(file.ok()) << file.status();
  ASSERT_TRUE(verifier_.Verify(*file).trusted());
  const absl::StatusOr<PeHeaders> headers = ReadPeHeaders(*file);
  ASSERT_TRUE(headers.ok()) << headers.status();
  std::vector<FileRange> covered =
      AuthenticodeDigestRanges(*headers, bytes.size()).value();
  covered.push_back(
      {headers->certificate_table_offset, headers->certificate_table_size});

  for (const FileRange& range : covered) {
    for (const uint64_t at : {range.offset, range.offset + range.length - 1}) {
      std::string changed = bytes;
      changed[at] = static_cast<char>(~changed[at]);
      EXPECT_FALSE(file->reads()->Matches(0, changed, 0, ReadDigests::kNoEnd))
          << at;
    }
  }
}

// An image cut short after it was opened ends its reads early: a read
// fault, as the Windows verifier reports it, never a verdict on the bytes
// that were there.
TEST_F(AuthenticodeVerifierTest, AnImageTruncatedAfterItWasOpenedIsAReadFault) {
  const std::string bytes = ReadValidatorTestFile("signed.exe");
  const std::string path = scratch_.WriteFile("cut.exe", bytes);
  const absl::StatusOr<ImageFile> file = ImageFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.status();
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes.size() / 2)), 0);

  EXPECT_EQ(verifier_.Verify(*file),
            (TrustVerdict{TRUST_E_FAIL, ERROR_READ_FAULT}));
}

TEST_F(AuthenticodeVerifierTest, FifoIsRefusedWithoutBlocking) {
  std::string fifo = scratch_.Path("pipe.exe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(verifier_.Verify(fifo),
            (TrustVerdict{TRUST_E_SUBJECT_FORM_UNKNOWN,
                          TRUST_E_SUBJECT_FORM_UNKNOWN}));
}

TEST_F(AuthenticodeVerifierTest, DirectoryIsNoSubject) {
  EXPECT_EQ(verifier_.Verify(kValidatorTestData),
            (TrustVerdict{TRUST_E_SUBJECT_FORM_UNKNOWN,
                          TRUST_E_SUBJECT_FORM_UNKNOWN}));
}

TEST_F(AuthenticodeVerifierTest, MissingFileFailsWithFileNotFound) {
  EXPECT_EQ(verifier_.Verify(ValidatorTestFile("no_such_file.exe")),
            (TrustVerdict{TRUST_E_FAIL, ERROR_FILE_NOT_FOUND}));
}

TEST_F(AuthenticodeVerifierTest, NonAsciiPathIsOpenedAsGiven) {
  std::string path = scratch_.WriteFile("spiel-\xC3\xBC\xE2\x82\xAC.exe",
                                        ReadValidatorTestFile("signed.exe"));
  EXPECT_TRUE(verifier_.Verify(path).trusted());
}

TEST_F(AuthenticodeVerifierTest, RootRejectedForCodeSigningIsDistrusted) {
  TrustOnly("test_root_distrusted.pem");
  EXPECT_EQ(
      verifier_.Verify(ValidatorTestFile("signed.exe")),
      (TrustVerdict{TRUST_E_EXPLICIT_DISTRUST, TRUST_E_EXPLICIT_DISTRUST}));
}

TEST_F(AuthenticodeVerifierTest, TrustStoreIsReadForEachFile) {
  TrustOnly("no_such_root.pem");
  EXPECT_EQ(verifier_.Verify(ValidatorTestFile("signed.exe")),
            (TrustVerdict{CERT_E_CHAINING, CERT_E_CHAINING}));
  TrustOnly("test_root.pem");
  EXPECT_TRUE(verifier_.Verify(ValidatorTestFile("signed.exe")).trusted());
}

TEST_F(AuthenticodeVerifierTest, DataAppendedAfterTheSignatureBreaksTheDigest) {
  std::string path = EditedCopy(
      "signed.exe", [](std::string& bytes) { bytes.append("appended"); });
  EXPECT_EQ(verifier_.Verify(path),
            (TrustVerdict{TRUST_E_BAD_DIGEST, TRUST_E_BAD_DIGEST}));
}

// The header of the first certificate-table entry outside the signed image:
// only revisions 1.0 and 2.0 of a PKCS #7 signed-data entry carry a
// signature.
TEST_F(AuthenticodeVerifierTest, OnlyKnownEntryRevisionsAndTypesAreSigned) {
  struct Case {
    uint16_t revision;
    uint16_t type;
    bool signed_entry;
  };
  const Case cases[] = {
      {0x0200, 2, true},  {0x0100, 2, true},  {0x0000, 2, false},
      {0x0101, 2, false}, {0x0300, 2, false}, {0x0002, 2, false},
      {0x0200, 1, false},  // an X.509 certificate
      {0x0200, 0, false}, {0x0200, 3, false}, {0x0200, 0x0200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.revision << " " << c.type);
    std::string path = EditedCopy("signed.exe", [&c](std::string& bytes) {
      size_t table = Uint32At(bytes, CertificateEntryOffset(bytes));
      PutUint16At(bytes, table + 4, c.revision);
      PutUint16At(bytes, table + 6, c.type);
    });
    const TrustVerdict verdict = verifier_.Verify(path);
    if (c.signed_entry) {
      EXPECT_TRUE(verdict.trusted());
    } else {
      EXPECT_EQ(verdict,
                (TrustVerdict{TRUST_E_NOSIGNATURE, TRUST_E_NOSIGNATURE}));
    }
  }
}

TEST_F(AuthenticodeVerifierTest, EntryLongerThanTheTableIsTruncated) {
  std::string path = EditedCopy("signed.exe", [](std::string& bytes) {
    size_t entry = CertificateEntryOffset(bytes);
    size_t table = Uint32At(bytes, entry);
    PutUint32At(bytes, table, Uint32At(bytes, entry + 4) + 8);
  });
  EXPECT_EQ(verifier_.Verify(path),
            (TrustVerdict{TRUST_E_NOSIGNATURE, CRYPT_E_ASN1_EOD}));
}

TEST_F(AuthenticodeVerifierTest, SignatureLongerThanItsEntryIsTruncated) {
  std::string path = EditedCopy("signed.exe", [](std::string& bytes) {
    size_t blob = Uint32At(bytes, CertificateEntryOffset(bytes)) + 8;
    ASSERT_EQ(bytes.substr(blob, 2), "\x30\x82");  // SEQUENCE, 2-byte length
    bytes[blob + 2] = '\x7F';
  });
  EXPECT_EQ(verifier_.Verify(path),
            (TrustVerdict{TRUST_E_NOSIGNATURE, CRYPT_E_ASN1_EOD}));
}

TEST_F(AuthenticodeVerifierTest,
       SignedContentOtherThanIndirectDataIsMalformed) {
  std::string path = EditedCopy("signed.exe", [](std::string& bytes) {
    // The first 1.3.6.1.4.1.311.2.1.4 is the type of the signed content.
    const std::string indirect_data(
        "\x06\x0A\x2B\x06\x01\x04\x01\x82\x37"
        "\x02\x01\x04");
    size_t type = bytes.find(indirect_data);
    ASSERT_NE(type, std::string::npos);
    bytes[type + indirect_data.size() - 1] = '\x05';
  });
  EXPECT_EQ(verifier_.Verify(path),
            (TrustVerdict{TRUST_E_NOSIGNATURE, CRYPT_E_ASN1_CORRUPT}));
}

TEST_F(AuthenticodeVerifierTest, TableInsideTheImageIsABrokenSubject) {
  std::string path = EditedCopy("signed.exe", [](std::string& bytes) {
    PutUint32At(bytes, CertificateEntryOffset(bytes), 0x200);
  });
  EXPECT_EQ(verifier_.Verify(path),
            (TrustVerdict{TRUST_E_SUBJECT_FORM_UNKNOWN,
                          TRUST_E_SUBJECT_FORM_UNKNOWN}));
}

}  // namespace
}  // namespace torv_kestrane_packaging
