/*
 * Gives the English message text for a fixed set of Windows error and trust result codes, so a
 * verdict can be shown in words as well as in hex. Any code outside the switch gets the shared
 * kUnknownErrorText.
 */
#include "packaging/tools/torvpublishingtool/validator/windows_errors.h"

namespace torv_kestrane_packaging {

// Returns views of string literals, which live for the whole program, so callers may keep them.
// Every case label must be a distinct constant, so adding a code whose value equals one already
// listed will not compile.
absl::string_view ErrorMessageText(uint32_t code) {
  switch (code) {
    // The zero code, which a trusted verdict carries.
    case ERROR_SUCCESS:
      return "The operation completed successfully";
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified";
    case ERROR_ACCESS_DENIED:
      return "Access is denied";
    case ERROR_READ_FAULT:
      return "The system cannot read from the specified device";
    case TRUST_E_PROVIDER_UNKNOWN:
      return "Unknown trust provider";
    case TRUST_E_SUBJECT_FORM_UNKNOWN:
      return "The form specified for the subject is not one supported or "
             "known by the specified trust provider";
    case TRUST_E_SUBJECT_NOT_TRUSTED:
      return "The subject is not trusted for the specified action";
    case TRUST_E_NOSIGNATURE:
      return "No signature was present in the subject";
    case CERT_E_EXPIRED:
      return "A required certificate is not within its validity period when "
             "verifying against the current system clock or the timestamp in "
             "the signed file";
    case CERT_E_UNTRUSTEDROOT:
      return "A certificate chain processed, but terminated in a root "
             "certificate which is not trusted by the trust provider";
    case CERT_E_CHAINING:
      return "A certificate chain could not be built to a trusted root "
             "authority";
    case TRUST_E_FAIL:
      return "Generic trust failure";
    case CERT_E_WRONG_USAGE:
      return "The certificate is not valid for the requested usage";
    case TRUST_E_EXPLICIT_DISTRUST:
      return "The certificate was explicitly marked as untrusted by the user";
    case TRUST_E_BAD_DIGEST:
      return "The digital signature of the object did not verify";
    case CRYPT_E_SECURITY_SETTINGS:
      return "The cryptographic operation failed due to a local security "
             "option setting";
    case CRYPT_E_ASN1_EOD:
      return "ASN1 unexpected end of data";
    case CRYPT_E_ASN1_CORRUPT:
      return "ASN1 corrupted data";
    case CRYPT_E_ASN1_LARGE:
      return "ASN1 value too large";
    case CRYPT_E_ASN1_BADTAG:
      return "ASN1 bad tag value met";
    default:
      // Every unlisted code shares this one text, so a caller that needs to tell such codes apart
      // must print the number itself.
      return kUnknownErrorText;
  }
}

}  // namespace torv_kestrane_packaging
