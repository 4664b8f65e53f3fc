#include "base/examine_stack.h"

#include <execinfo.h>
#include <unwind.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ostream>
#include <string>

#include "absl/base/attributes.h"
#include "absl/base/internal/raw_logging.h"
#include "absl/debugging/internal/examine_stack.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"

namespace torv_kestrane_packaging {
namespace {

// The copy of `symbolize_stacktrace` that the dump reads without locking.
std::atomic<bool> symbolize_switch{true};

constexpr int kMaxFrames = 64;
constexpr int kAddressWidth = 18;
constexpr char kPrefix[] = "    ";

// glibc loads its unwinder on the first backtrace() call, which allocates;
// doing that at start-up keeps a later dump on a failing process
// allocation-free.
[[maybe_unused]] const bool unwinder_loaded = [] {
  void* frame;
  backtrace(&frame, 1);
  return true;
}();

// Frames that a stack walk may report above the frame of the function that
// called a dump: the dump's own, and those of whatever the unwinder is
// wrapped in (a sanitizer's interceptor of backtrace() adds one).
constexpr int kMaxOwnFrames = 8;

// The index in `pcs` of the frame of the function that called a dump, found
// by its return address `caller_pc` (__builtin_return_address(0) of the
// dump). When it is not among the first frames, the walk is taken to have
// reported only the dump's own frame above it.
int CallerFrameIndex(void* const pcs[], int depth, void* caller_pc) {
  for (int i = 0; i < std::min(depth, kMaxOwnFrames); ++i) {
    if (pcs[i] == caller_pc) return i;
  }
  return std::min(depth, 1);
}

void WriteFrame(void* pc, bool symbolize, StackTraceWriter writer,
                void* arg) {
  if (!symbolize) {
    char line[100];
    std::snprintf(line, sizeof(line), "%s@ %*p\n", kPrefix, kAddressWidth, pc);
    writer(line, arg);
    return;
  }
  // The return address may already belong to the next function; looking up
  // the byte before it finds the call instruction's own function.
  char symbol[1024];
  const char* name = "(unknown)";
  if (absl::Symbolize(static_cast<char*>(pc) - 1, symbol, sizeof(symbol)) ||
      absl::Symbolize(pc, symbol, sizeof(symbol))) {
    name = symbol;
  }
  char line[1024];
  std::snprintf(line, sizeof(line), "%s@ %*p  %s\n", kPrefix, kAddressWidth,
                pc, name);
  writer(line, arg);
}

// Hands the addresses of a dump to the debug stack-trace hook, if one is
// installed.
void CallDebugStackTraceHook(void* const pcs[], int depth,
                             StackTraceWriter writer, void* arg) {
  auto hook = absl::debugging_internal::GetDebugStackTraceHook();
  if (hook != nullptr) hook(pcs, depth, writer, arg);
}

// The state of a walk of the stack by the unwinder. At each step the
// unwinder gives a frame's program counter together with the canonical frame
// address of the frame it called, which is where the frame's own stack
// starts; the next step gives where it ends. A frame's size is thus known one
// step after its address.
struct FrameWalk {
  void** pcs;
  int* sizes;
  int capacity;
  int depth = 0;
  int dropped = 0;
  int unsized = -1;  // the frame that waits for its size, if any
  uintptr_t frame_start = 0;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* context, void* arg) {
  auto* walk = static_cast<FrameWalk*>(arg);
  const uintptr_t pc = _Unwind_GetIP(context);
  const uintptr_t cfa = _Unwind_GetCFA(context);
  if (walk->unsized >= 0 && cfa > walk->frame_start) {
    // Abseil prints a size of 0 or less as "(unknown)".
    walk->sizes[walk->unsized] = static_cast<int>(
        std::min<uintptr_t>(cfa - walk->frame_start, 1 << 30));
  }
  walk->unsized = -1;
  walk->frame_start = cfa;
  if (pc == 0) return _URC_END_OF_STACK;
  if (walk->depth < walk->capacity) {
    walk->pcs[walk->depth] = reinterpret_cast<void*>(pc);
    walk->sizes[walk->depth] = 0;
    walk->unsized = walk->depth++;
  } else {
    ++walk->dropped;
  }
  return _URC_NO_REASON;
}

}  // namespace
}  // namespace torv_kestrane_packaging

ABSL_FLAG(bool, dump_all_maps_on_failure, false,
          "Include all mappings (rather than just code files) "
          "from/proc/self/maps in a failure dump");
ABSL_FLAG(bool, symbolize_stacktrace, true,
          "Symbolize the stack trace in the tombstone (and any stack trace "
          "dumped with various Dump*StackTrace() functions)")
    .OnUpdate([] {
      torv_kestrane_packaging::symbolize_switch.store(
          absl::GetFlag(FLAGS_symbolize_stacktrace));
    });
ABSL_FLAG(bool, skip_address_map, false,
          "Skip the address map in the tombstone");
ABSL_FLAG(int, dump_stack_frames_limit, 128,
          "Maximum number of stack frames to print. Caution: increasing the "
          "default may cause timeout during stack printing. You may need to "
          "adjust --stacktrace_timeout and/or set --alarm_on_failure=no.");

namespace torv_kestrane_packaging {

void StderrWriter(const char* text, void*) {
  absl::raw_logging_internal::AsyncSignalSafeWriteToStderr(
      text, std::char_traits<char>::length(text));
}

void StringWriter(const char* text, void* arg) {
  static_cast<std::string*>(arg)->append(text);
}

void FileWriter(const char* text, void* arg) {
  std::fputs(text, static_cast<std::FILE*>(arg));
}

void StreamWriter(const char* text, void* arg) {
  *static_cast<std::ostream*>(arg) << text;
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackTrace(int skip, StackTraceWriter writer,
                                            void* arg) {
  const bool symbolize = symbolize_switch.load(std::memory_order_relaxed);
  const int limit =
      std::clamp(absl::GetFlag(FLAGS_dump_stack_frames_limit), 0, kMaxFrames);
  // Room for the frames above the caller's, the skipped frames and the limit.
  constexpr int kCapacity = kMaxOwnFrames + 2 * kMaxFrames;
  void* frames[kCapacity];
  const int skipped = std::clamp(skip, 0, kMaxFrames);
  const int walked =
      backtrace(frames, std::min(kCapacity, kMaxOwnFrames + skipped + limit));
  const int first =
      CallerFrameIndex(frames, walked, __builtin_return_address(0)) + skipped;
  const int depth = std::min(walked, first + limit);
  for (int i = first; i < depth; ++i) {
    WriteFrame(frames[i], symbolize, writer, arg);
  }
  CallDebugStackTraceHook(frames + first, std::max(depth - first, 0), writer,
                          arg);
}

ABSL_ATTRIBUTE_NOINLINE std::string CurrentStackTrace() {
  std::string text = "Stack trace:\n";
  DumpStackTrace(1, &StringWriter, &text);
  return text;
}

int DumpPCs(void* fault_pc, void* const pcs[], int count,
            StackTraceWriter writer, void* arg) {
  const bool symbolize = absl::GetFlag(FLAGS_symbolize_stacktrace);
  if (fault_pc != nullptr) WriteFrame(fault_pc, symbolize, writer, arg);
  for (int i = 0; i < count; ++i) WriteFrame(pcs[i], symbolize, writer, arg);
  return count;
}

ABSL_ATTRIBUTE_NOINLINE CapturedStack CaptureStack(int skip) {
  constexpr int kCapacity =
      kMaxOwnFrames + kMaxFrames + CapturedStack::kMaxFrames;
  void* frames[kCapacity];
  const int skipped = std::clamp(skip, 0, kMaxFrames);
  const int walked = backtrace(
      frames,
      std::min(kCapacity, kMaxOwnFrames + skipped + CapturedStack::kMaxFrames));
  const int first =
      CallerFrameIndex(frames, walked, __builtin_return_address(0)) + skipped;
  const int depth = std::min(walked, first + CapturedStack::kMaxFrames);
  CapturedStack stack;
  for (int i = first; i < depth; ++i) stack.pcs[stack.depth++] = frames[i];
  return stack;
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackTraceWithFrameSizes(
    void* context, StackTraceWriter writer, void* arg) {
  constexpr int kMaxSizedFrames = 128;
  const bool symbolize = absl::GetFlag(FLAGS_symbolize_stacktrace);
  const int limit = std::clamp(absl::GetFlag(FLAGS_dump_stack_frames_limit),
                               1, kMaxSizedFrames) -
                    1;
  void* pcs[kMaxOwnFrames + kMaxSizedFrames];
  int sizes[kMaxOwnFrames + kMaxSizedFrames];
  FrameWalk walk;
  walk.pcs = pcs;
  walk.sizes = sizes;
  walk.capacity = kMaxOwnFrames + limit;
  _Unwind_Backtrace(&CollectFrame, &walk);
  const int first =
      CallerFrameIndex(pcs, walk.depth, __builtin_return_address(0));
  const int depth = std::min(walk.depth - first, limit);
  const int dropped = walk.dropped + (walk.depth - first - depth);
  void* pc = context == nullptr
                 ? nullptr
                 : absl::debugging_internal::GetProgramCounter(context);
  absl::debugging_internal::DumpPCAndFrameSizesAndStackTrace(
      pc, pcs + first, sizes + first, depth, dropped, symbolize, writer, arg);
  CallDebugStackTraceHook(pcs + first, depth, writer, arg);
}

void DumpRegisters(void*, StackTraceWriter writer, void* arg) {
  writer("Register dump on this platform in not yet supported\n", arg);
}

}  // namespace torv_kestrane_packaging
