/*
 * Chooses which trust provider answers signature checks and maps file-opening failures to
 * verdicts. One function-local pointer holds the installed substitute. CurrentTrustProvider falls
 * back to an Authenticode provider that is built on first use and never freed. Each
 * ScopedTrustProviderOverride saves the pointer it replaces and restores it on destruction, so
 * overrides nest correctly only if they end in reverse order.
 */
#include "packaging/tools/torvpublishingtool/validator/trust_provider.h"

#include "absl/strings/str_format.h"
#include "base/log.h"
#include "packaging/tools/torvpublishingtool/validator/authenticode_verifier.h"
#include "packaging/tools/torvpublishingtool/validator/windows_errors.h"

namespace torv_kestrane_packaging {
namespace {

// Null until an override is installed; it is returned by reference so that the override can assign
// it.
TrustProvider*& InstalledProvider() {
  static TrustProvider* provider = nullptr;
  return provider;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const TrustVerdict& verdict) {
  return out << absl::StrFormat("result 0x%08X, last error 0x%08X",
                                verdict.result, verdict.last_error);
}

TrustVerdict VerdictForFileError(const absl::Status& status) {
  switch (status.code()) {
    case absl::StatusCode::kNotFound:
      return {TRUST_E_FAIL, ERROR_FILE_NOT_FOUND};
    case absl::StatusCode::kPermissionDenied:
      return {TRUST_E_FAIL, ERROR_ACCESS_DENIED};
    case absl::StatusCode::kFailedPrecondition:
    case absl::StatusCode::kInvalidArgument:
      // Both fields carry the same code for these failures.
      return {TRUST_E_SUBJECT_FORM_UNKNOWN, TRUST_E_SUBJECT_FORM_UNKNOWN};
    default:
      return {TRUST_E_FAIL, ERROR_READ_FAULT};
  }
}

TrustVerdict TrustProvider::Verify(absl::string_view path) {
  absl::StatusOr<ImageFile> file = ImageFile::Open(path);
  if (!file.ok()) return VerdictForFileError(file.status());
  return Verify(*file);
}

TrustProvider& CurrentTrustProvider() {
  static AuthenticodeTrustProvider* const authenticode =
      new AuthenticodeTrustProvider;
  TrustProvider* installed = InstalledProvider();
  return installed != nullptr ? *installed : *authenticode;
}

ScopedTrustProviderOverride::ScopedTrustProviderOverride(
    TrustProvider* provider)
    : previous_(InstalledProvider()) {
  CHECK(provider != nullptr);
  InstalledProvider() = provider;
}

ScopedTrustProviderOverride::~ScopedTrustProviderOverride() {
  InstalledProvider() = previous_;
}

}  // namespace torv_kestrane_packaging
