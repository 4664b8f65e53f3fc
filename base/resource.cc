/*
 * Defines the --virtual_memory_limit_mb flag; ApplyResourceLimits has an empty body and never
 * reads it.
 */
#include "base/resource.h"

#include <cstdint>

#include "absl/flags/flag.h"

ABSL_FLAG(int32_t, virtual_memory_limit_mb, 0,
          "The maximum size of process's virtual memory (address space) in MB. "
          "Unlimited if a non-positive value is specified. This limits the "
          "virtual memory size.  In the presence of swap, or tcmalloc (which "
          "can madvise physical memory back to the system without reducing "
          "the virtual memory footprint), this is unlikely to be a useful way "
          "to limit real memory usage.");

namespace torv_kestrane_packaging {

void ApplyResourceLimits() {}

}  // namespace torv_kestrane_packaging
