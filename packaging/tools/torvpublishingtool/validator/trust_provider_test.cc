/*
 * Tests that the Authenticode provider is the default and that nested overrides install and
 * restore providers in order. They also check that verifying by path never reaches the provider
 * for a file that cannot be opened, and that a verdict prints both codes in hex.
 */
#include "packaging/tools/torvpublishingtool/validator/trust_provider.h"

#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "packaging/tools/torvpublishingtool/validator/authenticode_verifier.h"
#include "packaging/tools/torvpublishingtool/validator/windows_errors.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

// Answers every file with one chosen verdict and remembers the last path.
class FakeTrustProvider : public TrustProvider {
 public:
  explicit FakeTrustProvider(TrustVerdict verdict) : verdict_(verdict) {}

  // Records the path so a test can tell whether the fake was asked at all; an empty last_path_
  // means it never was.
  TrustVerdict Verify(const ImageFile& file) override {
    last_path_ = file.path();
    return verdict_;
  }

  const std::string& last_path() const { return last_path_; }

 private:
  TrustVerdict verdict_;
  std::string last_path_;
};

TEST(TrustProviderTest, AuthenticodeVerifierIsTheDefault) {
  EXPECT_NE(dynamic_cast<AuthenticodeTrustProvider*>(&CurrentTrustProvider()),
            nullptr);
}

TEST(TrustProviderTest, OverrideInstallsAndRestoresProviders) {
  const file_testing::ScratchDir scratch;
  // The test requires ImageFile::Open to accept this two-byte file; the fake provider never looks
  // at its content.
  const std::string game = scratch.WriteFile("game.exe", "MZ");
  // Captured before any override, so the last check proves the outer override restored whatever
  // was current.
  TrustProvider* original = &CurrentTrustProvider();
  FakeTrustProvider expired({CERT_E_EXPIRED, CERT_E_EXPIRED});
  FakeTrustProvider distrusted(
      {TRUST_E_EXPLICIT_DISTRUST, TRUST_E_EXPLICIT_DISTRUST});
  {
    ScopedTrustProviderOverride outer(&expired);
    const absl::StatusOr<ImageFile> file = ImageFile::Open(game);
    ASSERT_TRUE(file.ok()) << file.status();
    EXPECT_EQ(CurrentTrustProvider().Verify(*file),
              (TrustVerdict{CERT_E_EXPIRED, CERT_E_EXPIRED}));
    EXPECT_EQ(expired.last_path(), game);
    {
      // Nested inside outer: when this block ends, the current provider must go back to expired,
      // not to the default.
      ScopedTrustProviderOverride inner(&distrusted);
      EXPECT_EQ(&CurrentTrustProvider(), &distrusted);
    }
    EXPECT_EQ(&CurrentTrustProvider(), &expired);
  }
  EXPECT_EQ(&CurrentTrustProvider(), original);
}

// A file that cannot be opened or read gets the codes the Windows verifier
// gives such a file; a provider is never asked about it.
TEST(TrustProviderTest, AFileThatCannotBeOpenedGetsTheCodesOfItsFailure) {
  const file_testing::ScratchDir scratch;
  FakeTrustProvider never_asked({CERT_E_EXPIRED, CERT_E_EXPIRED});
  // Called through a base reference because the fake's Verify override hides the path overload of
  // Verify.
  TrustProvider& provider = never_asked;
  EXPECT_EQ(provider.Verify(scratch.Path("missing.exe")),
            (TrustVerdict{TRUST_E_FAIL, ERROR_FILE_NOT_FOUND}));
  // The scratch directory itself is no regular file, so the open fails with a status that maps to
  // TRUST_E_SUBJECT_FORM_UNKNOWN.
  EXPECT_EQ(provider.Verify(scratch.path()),
            (TrustVerdict{TRUST_E_SUBJECT_FORM_UNKNOWN,
                          TRUST_E_SUBJECT_FORM_UNKNOWN}));
  // Still empty, which proves that neither failed open reached the fake's Verify.
  EXPECT_EQ(never_asked.last_path(), "");

  EXPECT_EQ(VerdictForFileError(absl::PermissionDeniedError("open")),
            (TrustVerdict{TRUST_E_FAIL, ERROR_ACCESS_DENIED}));
  EXPECT_EQ(VerdictForFileError(absl::InvalidArgumentError("not a PE image")),
            (TrustVerdict{TRUST_E_SUBJECT_FORM_UNKNOWN,
                          TRUST_E_SUBJECT_FORM_UNKNOWN}));
  // DataLoss has no case of its own, so it falls to the default read fault.
  EXPECT_EQ(VerdictForFileError(absl::DataLossError("the file ended early")),
            (TrustVerdict{TRUST_E_FAIL, ERROR_READ_FAULT}));
}

TEST(TrustVerdictTest, PrintsBothCodesInHex) {
  std::ostringstream out;
  out << TrustVerdict{TRUST_E_NOSIGNATURE, CRYPT_E_ASN1_EOD};
  // The %08X format zero-pads both values to eight hex digits.
  EXPECT_EQ(out.str(), "result 0x800B0100, last error 0x80093102");
  EXPECT_TRUE(TrustVerdict{}.trusted());
  EXPECT_FALSE((TrustVerdict{TRUST_E_FAIL, ERROR_READ_FAULT}.trusted()));
}

}  // namespace
}  // namespace torv_kestrane_packaging
