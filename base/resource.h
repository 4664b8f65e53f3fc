// The process resource flag `virtual_memory_limit_mb` and the start-up step
// that would apply it.
#ifndef BASE_RESOURCE_H_
#define BASE_RESOURCE_H_

#include <cstdint>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(int32_t, virtual_memory_limit_mb);

namespace torv_kestrane_packaging {

// Start-up's resource step. The limit is not applied by this program, so
// the flag has no effect.
void ApplyResourceLimits();

}  // namespace torv_kestrane_packaging

#endif  // BASE_RESOURCE_H_
