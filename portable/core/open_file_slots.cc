#include "portable/core/open_file_slots.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace torv_kestrane_packaging {
namespace {

// Descriptors left for everything else per slot: the process's own files,
// the archive, and the threads' short-lived opens beyond the slots.
constexpr uint64_t kDescriptorsPerSlot = 4;

// A counting semaphore whose slots are taken and given back without a
// system call while any is free: files are opened by the thousand.
class Slots {
 public:
  explicit Slots(int count) : free_(count) {}

  void Acquire() {
    if (TryAcquire()) return;
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    freed_.wait(lock, [this] { return TryAcquire(); });
    --waiting_;
  }

  int Waiting() const { return waiting_.load(); }

  void Release() {
    free_.fetch_add(1, std::memory_order_release);
    // A waiter counts itself under the lock before it looks, so it either
    // sees this slot or is woken.
    if (waiting_.load() > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      freed_.notify_one();
    }
  }

 private:
  bool TryAcquire() {
    int free = free_.load(std::memory_order_relaxed);
    while (free > 0) {
      if (free_.compare_exchange_weak(free, free - 1,
                                      std::memory_order_acquire)) {
        return true;
      }
    }
    return false;
  }

  std::atomic<int> free_;
  std::atomic<int> waiting_{0};
  std::mutex mu_;
  std::condition_variable freed_;
};

Slots& TheSlots() {
  static auto* slots = new Slots(OpenFileSlots());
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

int OpenFileSlotWaitersForTesting() { return TheSlots().Waiting(); }

ScopedOpenFileSlot::ScopedOpenFileSlot() { TheSlots().Acquire(); }

ScopedOpenFileSlot::~ScopedOpenFileSlot() { TheSlots().Release(); }

}  // namespace torv_kestrane_packaging
