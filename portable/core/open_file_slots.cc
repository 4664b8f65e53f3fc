#include "portable/core/open_file_slots.h"

#include <sys/resource.h>

#include <algorithm>
#include <semaphore>

namespace torv_kestrane_packaging {
namespace {

// Descriptors left for everything else per slot: the process's own files,
// the archive, and the threads' short-lived opens beyond the slots.
constexpr uint64_t kDescriptorsPerSlot = 4;

std::counting_semaphore<kMaxOpenFileSlots>& Slots() {
  static auto* slots =
      new std::counting_semaphore<kMaxOpenFileSlots>(OpenFileSlots());
  return *slots;
}

}  // namespace

int OpenFileSlotsFor(uint64_t descriptors) {
  return static_cast<int>(std::clamp<uint64_t>(
      descriptors / kDescriptorsPerSlot, 1, kMaxOpenFileSlots));
}

int OpenFileSlots() {
  static const int slots = [] {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMaxOpenFileSlots;
    return OpenFileSlotsFor(limit.rlim_cur);
  }();
  return slots;
}

ScopedOpenFileSlot::ScopedOpenFileSlot() { Slots().acquire(); }

ScopedOpenFileSlot::~ScopedOpenFileSlot() { Slots().release(); }

}  // namespace torv_kestrane_packaging
