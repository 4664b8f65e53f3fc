// The trust provider: what the signature check asks whether a file carries
// a valid and trusted Authenticode signature. It answers as the Windows
// verifier does, with a result code and the last-error code that goes with
// it; the text of a code comes from `ErrorMessageText` (windows_errors.h).
//
// The real provider is `AuthenticodeTrustProvider`; tests install a
// substitute with `ScopedTrustProviderOverride`:
//
//   class FakeTrustProvider : public TrustProvider {
//    public:
//     TrustVerdict Verify(const ImageFile& file) override {
//       return {CERT_E_EXPIRED, CERT_E_EXPIRED};
//     }
//   };
//   FakeTrustProvider fake;
//   ScopedTrustProviderOverride override(&fake);
//   ... code under test calls CurrentTrustProvider().Verify(file) ...
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_TRUST_PROVIDER_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_TRUST_PROVIDER_H_

#include <cstdint>
#include <ostream>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "packaging/tools/torvpublishingtool/validator/pe_image.h"

namespace torv_kestrane_packaging {

// The answer of a trust provider for one file.
struct TrustVerdict {
  // 0 when the signature verified; otherwise a result code such as
  // TRUST_E_NOSIGNATURE.
  uint32_t result = 0;
  // The last-error code that goes with a failing result: its reason, which
  // is often the result itself. 0 when the signature verified.
  uint32_t last_error = 0;

  bool trusted() const { return result == 0; }

  friend bool operator==(const TrustVerdict&, const TrustVerdict&) = default;
};

// Prints "result 0x800B0100, last error 0x800B0100".
std::ostream& operator<<(std::ostream& out, const TrustVerdict& verdict);

// The verdict on a file that could not be opened or read, or whose headers
// are broken, from the status that pe_image.h gave: TRUST_E_FAIL with
// ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED or ERROR_READ_FAULT as last
// error, or TRUST_E_SUBJECT_FORM_UNKNOWN for what is no regular file or no
// sound program image, as the Windows verifier answers for such a file.
TrustVerdict VerdictForFileError(const absl::Status& status);

// Verifies the primary Authenticode signature of a file.
class TrustProvider {
 public:
  virtual ~TrustProvider() = default;

  // Verifies `file` from scratch, reading it only through `file`, so that
  // the verdict is on the file that the other checks of it read, and its
  // reads are recorded with theirs. Every failure carries a result code.
  virtual TrustVerdict Verify(const ImageFile& file) = 0;

  // Opens the file at `path` (bytes, as given; UTF-8 in this program) for
  // this check alone and verifies it; one that cannot be opened gets
  // VerdictForFileError of that failure.
  TrustVerdict Verify(absl::string_view path);
};

// The provider that signature checks ask: the Authenticode verifier, unless
// a substitute is installed.
TrustProvider& CurrentTrustProvider();

// Makes `provider` the current provider for the lifetime of this object and
// then restores the one before it. For tests; not thread-safe: install it
// before the code under test runs. `provider` must outlive this object.
class ScopedTrustProviderOverride {
 public:
  explicit ScopedTrustProviderOverride(TrustProvider* provider);
  ~ScopedTrustProviderOverride();

  ScopedTrustProviderOverride(const ScopedTrustProviderOverride&) = delete;
  ScopedTrustProviderOverride& operator=(const ScopedTrustProviderOverride&) =
      delete;

 private:
  TrustProvider* previous_;
};

}  // namespace torv_kestrane_packaging

#endif  // PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_TRUST_PROVIDER_H_
