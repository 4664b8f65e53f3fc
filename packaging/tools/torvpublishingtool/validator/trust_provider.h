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
//     TrustVerdict Verify(absl::string_view path) override {
//       return {CERT_E_EXPIRED, CERT_E_EXPIRED};
//     }
//   };
//   FakeTrustProvider fake;
//   ScopedTrustProviderOverride override(&fake);
//   ... code under test calls CurrentTrustProvider().Verify(path) ...
#ifndef PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_TRUST_PROVIDER_H_
#define PACKAGING_TOOLS_TORVPUBLISHINGTOOL_VALIDATOR_TRUST_PROVIDER_H_

#include <cstdint>
#include <ostream>

#include "absl/strings/string_view.h"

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

// Verifies the primary Authenticode signature of a file.
class TrustProvider {
 public:
  virtual ~TrustProvider() = default;

  // Verifies the file at `path` (bytes, as given; UTF-8 in this program)
  // from scratch. Every failure carries a result code.
  virtual TrustVerdict Verify(absl::string_view path) = 0;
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
