// Bounds the number of files that the program's threads hold open at once,
// whatever the number of threads, so that a machine with many cores, or a
// process with a low descriptor limit, never runs out of descriptors only
// because many threads opened a file at the same moment.
//
//   ScopedOpenFileSlot slot;  // waits while every slot is taken
//   const int fd = open(path, O_RDONLY);
//   ... read, close ...
//
// Slots are for files opened briefly, one at a time per thread: a thread
// holding one never waits for another.
#ifndef PORTABLE_CORE_OPEN_FILE_SLOTS_H_
#define PORTABLE_CORE_OPEN_FILE_SLOTS_H_

#include <cstdint>

namespace torv_kestrane_packaging {

// The most slots there are: files held open at once by all threads.
inline constexpr int kMaxOpenFileSlots = 64;

// The number of slots of a process that may hold `descriptors` files open:
// a quarter of them, from 1 to kMaxOpenFileSlots.
int OpenFileSlotsFor(uint64_t descriptors);

// The number of slots of this process, fixed by its descriptor limit when
// first asked.
int OpenFileSlots();

// For tests: the number of threads waiting for a slot, counted before they
// wait, so that a slot released once they are counted wakes one of them.
int OpenFileSlotWaitersForTesting();

// Holds one slot while it lives.
class ScopedOpenFileSlot {
 public:
  ScopedOpenFileSlot();
  ScopedOpenFileSlot(const ScopedOpenFileSlot&) = delete;
  ScopedOpenFileSlot& operator=(const ScopedOpenFileSlot&) = delete;
  ~ScopedOpenFileSlot();
};

}  // namespace torv_kestrane_packaging

#endif  // PORTABLE_CORE_OPEN_FILE_SLOTS_H_
