/*
 * Asks the current trust provider for a verdict on a file and turns that verdict into a status,
 * with no event when the file is trusted. Otherwise it records an event that classes the failure
 * as an untrusted signature, a missing signature or an invalid one.
 */
#include "packaging/tools/torvpublishingtool/validator/signature_validator.h"

#include <string>

#include "packaging/tools/events/event_recorder.h"
#include "packaging/tools/torvpublishingtool/validator/trust_provider.h"
#include "packaging/tools/torvpublishingtool/validator/windows_errors.h"

namespace torv_kestrane_packaging {
namespace {

using ::torv::kestrane::packaging::tools::events::protos::EventCode;

// The last errors with which a missing signature means that the file is
// simply not signed, rather than that its signature is unreadable.
bool IsUnsignedReason(uint32_t last_error) {
  return last_error == TRUST_E_NOSIGNATURE ||
         last_error == TRUST_E_SUBJECT_FORM_UNKNOWN ||
         last_error == TRUST_E_PROVIDER_UNKNOWN;
}

// Only an untrusted verdict reaches SignatureErrorToStatus and its event.
absl::Status StatusOfVerdict(const TrustVerdict& verdict,
                             absl::string_view path) {
  if (verdict.trusted()) return absl::OkStatus();
  // The message explains the last error, the reason for the result.
  return SignatureErrorToStatus(verdict.result, verdict.last_error, path,
                                ErrorMessageText(verdict.last_error));
}

}  // namespace

// Checks the file that is already open, which is the file the other checks read, and reports the
// path it was opened at.
absl::Status ValidateSignature(const ImageFile& file) {
  return StatusOfVerdict(CurrentTrustProvider().Verify(file), file.path());
}

absl::Status ValidateSignature(absl::string_view path) {
  return StatusOfVerdict(CurrentTrustProvider().Verify(path), path);
}

// `result` picks the class. Any result not listed here, and a missing signature whose last error
// is not an unsigned reason, ends as an invalid signature.
absl::Status SignatureErrorToStatus(uint32_t result, uint32_t last_error,
                                    absl::string_view path,
                                    absl::string_view message) {
  const std::string file_path(path);
  switch (result) {
    case CRYPT_E_SECURITY_SETTINGS:
    case TRUST_E_SUBJECT_NOT_TRUSTED:
    case TRUST_E_EXPLICIT_DISTRUST:
      return RecordEvent(EventCode::INTERNAL_EXECUTABLE_UNTRUSTED_SIGNATURE,
                         {{"FILE_PATH", file_path},
                          {"ERROR_MESSAGE", std::string(message)}});
    case TRUST_E_NOSIGNATURE:
      if (IsUnsignedReason(last_error)) {
        // The unsigned event carries no error message, only the path.
        return RecordEvent(EventCode::INTERNAL_EXECUTABLE_UNSIGNED,
                           {{"FILE_PATH", file_path}});
      }
      // For example, TRUST_E_NOSIGNATURE with some other last error is recorded as an invalid
      // signature, together with its message.
      break;
  }
  return RecordEvent(EventCode::INTERNAL_EXECUTABLE_INVALID_SIGNATURE,
                     {{"FILE_PATH", file_path},
                      {"ERROR_MESSAGE", std::string(message)}});
}

}  // namespace torv_kestrane_packaging
