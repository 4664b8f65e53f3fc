// Writes the current call stack as text, one line per frame, innermost
// first:
//
//     @     0x55d0c0a1b2c3  torv_kestrane_packaging::Foo()
//
// The dump allocates nothing, so a failing process can still use it. When a
// debug stack-trace hook is installed (absl's RegisterDebugStackTraceHook),
// the dumps hand it their addresses after their own lines.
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

// Further dump forms, for failure handlers and debugging tools.

// Writes one frame line for `fault_pc` (unless null), then one for each of
// the `count` addresses of `pcs`, in the format of DumpStackTrace; symbols
// follow `symbolize_stacktrace`. Returns `count`.
int DumpPCs(void* fault_pc, void* const pcs[], int count,
            StackTraceWriter writer, void* arg);

// The return addresses of part of the current stack, innermost first.
struct CapturedStack {
  static constexpr int kMaxFrames = 32;
  int depth = 0;
  void* pcs[kMaxFrames];
};
// Up to 32 return addresses: with `skip` 0 the first is in the caller of
// CaptureStack.
CapturedStack CaptureStack(int skip);

// The current stack, starting at the caller, with each frame's size in bytes
// ("(unknown)" where the unwinder cannot tell):
//
//     @     0x55d0c0a1b2c3        112  torv_kestrane_packaging::Foo()
//
// With a machine context (a ucontext_t*, for a signal handler) its program
// counter comes first on a line that starts with "PC: ". At most one less
// than `dump_stack_frames_limit` (and than 128) frames are written, followed
// by "    @ ... and at least N more frames" when frames were left out.
void DumpStackTraceWithFrameSizes(void* context, StackTraceWriter writer,
                                  void* arg);

// Writes the machine registers of `context`; this platform offers none, so
// it writes one line saying so.
void DumpRegisters(void* context, StackTraceWriter writer, void* arg);

}  // namespace torv_kestrane_packaging

#endif  // BASE_EXAMINE_STACK_H_
