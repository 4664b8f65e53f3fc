// Makes memory that is about to be filled present in one request, rather
// than one page fault per page as it is first written.
//
// Where page faults are dear, as in many virtual machines (about 10
// microseconds each, against 1 for the same pages asked for at once), the
// arrays that a scan of many files fills on one thread, one entry per file,
// cost more in faults than in filling:
//
//   std::vector<Entry> entries;
//   ReservePrefaulted(entries, count);
//   for (...) entries.push_back(...);
//
// Where the system cannot do it, the memory is left to fault as before.
#ifndef PORTABLE_CORE_MEMORY_PREFAULT_H_
#define PORTABLE_CORE_MEMORY_PREFAULT_H_

#include <cstddef>
#include <vector>

namespace torv_kestrane_packaging {

// Makes the pages that hold the `bytes` bytes at `data`, writable memory
// of the caller's, present and writable without a fault. Their contents
// stay as they are.
void PrefaultForWriting(void* data, size_t bytes);

// Reserves room for `count` elements in `elements` and prefaults the room
// beyond its elements.
template <typename T>
void ReservePrefaulted(std::vector<T>& elements, size_t count) {
  elements.reserve(count);
  PrefaultForWriting(elements.data() + elements.size(),
                     (elements.capacity() - elements.size()) * sizeof(T));
}

}  // namespace torv_kestrane_packaging

#endif  // PORTABLE_CORE_MEMORY_PREFAULT_H_
