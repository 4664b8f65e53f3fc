/*
 * Tests ErrorMessageText: sampled codes give Windows wording without the final full stop, each
 * declared code has its own text, and codes outside the table fall back to kUnknownErrorText.
 */
#include "packaging/tools/torvpublishingtool/validator/windows_errors.h"

#include <cstdint>

#include "absl/strings/match.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

// The samples cover the trust results, the decoding errors and the Win32 file errors.
TEST(ErrorMessageTextTest, GivesWindowsWordingWithoutFinalFullStop) {
  EXPECT_EQ(ErrorMessageText(TRUST_E_NOSIGNATURE),
            "No signature was present in the subject");
  EXPECT_EQ(ErrorMessageText(TRUST_E_BAD_DIGEST),
            "The digital signature of the object did not verify");
  EXPECT_EQ(ErrorMessageText(CRYPT_E_ASN1_EOD), "ASN1 unexpected end of data");
  EXPECT_EQ(ErrorMessageText(ERROR_FILE_NOT_FOUND),
            "The system cannot find the file specified");
}

TEST(ErrorMessageTextTest, EveryKnownCodeHasItsOwnText) {
  // Holds the twenty codes the header declares; ERROR_SUCCESS, zero, counts as known too.
  const uint32_t codes[] = {
      ERROR_SUCCESS,
      ERROR_FILE_NOT_FOUND,
      ERROR_ACCESS_DENIED,
      ERROR_READ_FAULT,
      TRUST_E_PROVIDER_UNKNOWN,
      TRUST_E_SUBJECT_FORM_UNKNOWN,
      TRUST_E_SUBJECT_NOT_TRUSTED,
      TRUST_E_NOSIGNATURE,
      CERT_E_EXPIRED,
      CERT_E_UNTRUSTEDROOT,
      CERT_E_CHAINING,
      TRUST_E_FAIL,
      CERT_E_WRONG_USAGE,
      TRUST_E_EXPLICIT_DISTRUST,
      TRUST_E_BAD_DIGEST,
      CRYPT_E_SECURITY_SETTINGS,
      CRYPT_E_ASN1_EOD,
      CRYPT_E_ASN1_CORRUPT,
      CRYPT_E_ASN1_LARGE,
      CRYPT_E_ASN1_BADTAG,
  };
  for (uint32_t code : codes) {
    absl::string_view text = ErrorMessageText(code);
    EXPECT_NE(text, kUnknownErrorText) << code;
    // Messages that quote the text add their own full stop and line end, so a text ending in
    // either would double it.
    EXPECT_FALSE(absl::EndsWith(text, ".")) << text;
    EXPECT_FALSE(absl::EndsWith(text, "\n")) << text;
  }
}

TEST(ErrorMessageTextTest, UnknownCodeGivesUnknownError) {
  // Comparing with the literal, not the constant, pins the fallback's wording; 0xFFFFFFFF tests
  // the top of the uint32_t range.
  EXPECT_EQ(ErrorMessageText(0x12345678), "Unknown error");
  EXPECT_EQ(ErrorMessageText(0xFFFFFFFF), "Unknown error");
}

}  // namespace
}  // namespace torv_kestrane_packaging
