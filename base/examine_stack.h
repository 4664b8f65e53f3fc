// Writes the current call stack as text, one line per frame, innermost
// first:
//
//     @     0x55d0c0a1b2c3  torv_kestrane_packaging::Foo()
//
// The dump allocates nothing, so a failing process can still use it.
#ifndef BASE_EXAMINE_STACK_H_
#define BASE_EXAMINE_STACK_H_

#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, dump_all_maps_on_failure);
ABSL_DECLARE_FLAG(bool, symbolize_stacktrace);
ABSL_DECLARE_FLAG(bool, skip_address_map);
ABSL_DECLARE_FLAG(int, dump_stack_frames_limit);

namespace torv_kestrane_packaging {

// Receives one NUL-terminated line of a dump and the writer's argument.
using StackTraceWriter = void (*)(const char* text, void* arg);

// Writers: to standard error (lock-free; `arg` is ignored), appended to the
// std::string `arg` points to, to the FILE* `arg`, to the std::ostream* `arg`.
void StderrWriter(const char* text, void* arg);
void StringWriter(const char* text, void* arg);
void FileWriter(const char* text, void* arg);
void StreamWriter(const char* text, void* arg);

// Hands one line per frame of the current stack to `writer`. With `skip` 0
// the first line is the function that called DumpStackTrace; each unit of
// `skip` leaves out one more caller. At most 64 frames (and at most
// `dump_stack_frames_limit`) are written; with `symbolize_stacktrace` off the
// lines carry addresses only.
void DumpStackTrace(int skip, StackTraceWriter writer, void* arg);

// "Stack trace:\n" followed by the dump, starting at the caller.
std::string CurrentStackTrace();

}  // namespace torv_kestrane_packaging

#endif  // BASE_EXAMINE_STACK_H_
