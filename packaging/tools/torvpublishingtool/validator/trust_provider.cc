#include "packaging/tools/torvpublishingtool/validator/trust_provider.h"

#include "absl/strings/str_format.h"
#include "base/log.h"
#include "packaging/tools/torvpublishingtool/validator/authenticode_verifier.h"

namespace torv_kestrane_packaging {
namespace {

TrustProvider*& InstalledProvider() {
  static TrustProvider* provider = nullptr;
  return provider;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const TrustVerdict& verdict) {
  return out << absl::StrFormat("result 0x%08X, last error 0x%08X",
                                verdict.result, verdict.last_error);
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
