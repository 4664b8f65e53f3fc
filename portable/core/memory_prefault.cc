#include "portable/core/memory_prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace torv_kestrane_packaging {

void PrefaultForWriting(void* data, size_t bytes) {
  if (bytes == 0) return;
  static const uintptr_t kPageSize = static_cast<uintptr_t>(getpagesize());
  const uintptr_t start = reinterpret_cast<uintptr_t>(data);
  const uintptr_t begin = start & ~(kPageSize - 1);
  const uintptr_t end = (start + bytes + kPageSize - 1) & ~(kPageSize - 1);
  // Systems before Linux 5.14 refuse the request: the pages then fault as
  // they are written, as without it.
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace torv_kestrane_packaging
