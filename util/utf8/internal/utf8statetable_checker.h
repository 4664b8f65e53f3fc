// A check that a UTF-8 state machine's tables hold together, for tests of
// every machine that is shipped or built by hand: a table that passes keeps
// every read of the engines inside the table, the remap entries and the
// remap bytes, whatever the input.
#ifndef UTIL_UTF8_INTERNAL_UTF8STATETABLE_CHECKER_H_
#define UTIL_UTF8_INTERNAL_UTF8STATETABLE_CHECKER_H_

#include <cstddef>

#include "absl/status/status.h"
#include "util/utf8/internal/utf8statetable.h"

namespace torv_kestrane_packaging {

// What the machine record does not say about its own arrays.
struct Utf8StateMachineExtent {
  size_t remap_entry_count = 0;  // entries in `remap_entries`
  size_t remap_bytes_size = 0;   // bytes in `remap_bytes`
  bool blocked = false;  // a property machine read by LookupPropertyBlocked
};

// OK when the machine is of one kind and, for every row an engine can
// reach from the start row on any input:
//   - every entry an engine may read (the row's bytes, and the extra data of
//     its exit codes) lies inside the table, and every entry below the first
//     exit code names a row inside the table;
//   - every exit code is one the machine's kind acts on, and a replacement
//     rewrites or deletes no more bytes than the character has written;
//   - every remap index (and its alternative) lies inside the remap
//     entries, every run of added bytes (and the row named after it when
//     the walk continues) inside the remap bytes;
//   - a walk reaches a character boundary within four bytes;
// and, for scan machines, every byte that the fast skip passes (a zero in
// `fast_exit`, or a byte in the fast range of the biases) is one that keeps
// the walk in the start row. Otherwise an error that names the first fault.
absl::Status CheckUtf8StateMachine(const Utf8StateMachine& st,
                                   const Utf8StateMachineExtent& extent);
absl::Status CheckUtf8StateMachine(const Utf8StateMachine_2& st,
                                   const Utf8StateMachineExtent& extent);

}  // namespace torv_kestrane_packaging

#endif  // UTIL_UTF8_INTERNAL_UTF8STATETABLE_CHECKER_H_
