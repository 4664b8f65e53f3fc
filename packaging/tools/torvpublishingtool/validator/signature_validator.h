// Whether an executable carries a valid and trusted Authenticode signature.
//
// The answer is OK or an event status holding one internal event, which each
// caller translates into its own event with the same arguments:
//
//   absl::Status signature = ValidateSignature(installer);
//   if (!signature.ok()) {
//     ... read the one event of `signature` and record the caller's own ...
//   }
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_SIGNATURE_VALIDATOR_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_SIGNATURE_VALIDATOR_H_

#include <cstdint>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "packaging/tools/torvpublishingtool/validator/pe_image.h"

namespace torv_kestrane_packaging {

// Asks the current trust provider (trust_provider.h) to verify the primary
// signature of `file`, from scratch. OK when it verified; otherwise
// SignatureErrorToStatus of the provider's codes, with the file's path and
// the text of its last-error code as the message. Never prints.
absl::Status ValidateSignature(const ImageFile& file);
// The same for the file at `path` (UTF-8, used as given), opened for this
// check alone: one that cannot be opened gets the verdict
// VerdictForFileError gives it.
absl::Status ValidateSignature(absl::string_view path);

// A new event status holding one event for a failed verification, chosen by
// the verification's `result` (non-zero) and `last_error`:
// - CRYPT_E_SECURITY_SETTINGS, TRUST_E_SUBJECT_NOT_TRUSTED or
//   TRUST_E_EXPLICIT_DISTRUST: INTERNAL_EXECUTABLE_UNTRUSTED_SIGNATURE;
// - TRUST_E_NOSIGNATURE with a last error of TRUST_E_NOSIGNATURE,
//   TRUST_E_SUBJECT_FORM_UNKNOWN or TRUST_E_PROVIDER_UNKNOWN:
//   INTERNAL_EXECUTABLE_UNSIGNED, with FILE_PATH only;
// - any other result: INTERNAL_EXECUTABLE_INVALID_SIGNATURE.
// FILE_PATH is `path` and ERROR_MESSAGE is `message`, both unchanged.
absl::Status SignatureErrorToStatus(uint32_t result, uint32_t last_error,
                                    absl::string_view path,
                                    absl::string_view message);

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_SIGNATURE_VALIDATOR_H_
