// The Windows result codes and last-error codes that the signature check
// deals in, and the English texts that Windows gives for them.
//
// The codes keep their Windows names so that they read as in the Windows
// documentation; they are plain values here, with no Windows header behind
// them.
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_WINDOWS_ERRORS_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_WINDOWS_ERRORS_H_

#include <cstdint>

#include "absl/strings/string_view.h"

namespace torv_kestrane_packaging {

// Win32 error codes: the last error after a failed file access.
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_READ_FAULT = 30;

// Results of the trust verification (HRESULTs).
inline constexpr uint32_t TRUST_E_PROVIDER_UNKNOWN = 0x800B0001;
inline constexpr uint32_t TRUST_E_SUBJECT_FORM_UNKNOWN = 0x800B0003;
inline constexpr uint32_t TRUST_E_SUBJECT_NOT_TRUSTED = 0x800B0004;
inline constexpr uint32_t TRUST_E_NOSIGNATURE = 0x800B0100;
inline constexpr uint32_t CERT_E_EXPIRED = 0x800B0101;
inline constexpr uint32_t CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr uint32_t CERT_E_CHAINING = 0x800B010A;
inline constexpr uint32_t TRUST_E_FAIL = 0x800B010B;
inline constexpr uint32_t CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr uint32_t TRUST_E_EXPLICIT_DISTRUST = 0x800B0111;
inline constexpr uint32_t TRUST_E_BAD_DIGEST = 0x80096010;
inline constexpr uint32_t CRYPT_E_SECURITY_SETTINGS = 0x80092026;

// Decoding errors: the last error when a signature blob is malformed.
inline constexpr uint32_t CRYPT_E_ASN1_EOD = 0x80093102;
inline constexpr uint32_t CRYPT_E_ASN1_CORRUPT = 0x80093103;
inline constexpr uint32_t CRYPT_E_ASN1_LARGE = 0x80093104;
inline constexpr uint32_t CRYPT_E_ASN1_BADTAG = 0x8009310B;

// The text shown for a code without one of its own.
inline constexpr absl::string_view kUnknownErrorText = "Unknown error";

// The English text of `code` as Windows words it, without the final full
// stop and line end (messages that quote it add their own); for a code that
// this table does not know, `kUnknownErrorText`.
absl::string_view ErrorMessageText(uint32_t code);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_WINDOWS_ERRORS_H_
