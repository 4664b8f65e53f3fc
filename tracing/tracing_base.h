// Tracing of waits on and signals of synchronisation objects (abseil's
// `Notification` and `BlockingCounter`), forwarded to a tracer installed per
// thread, and the stream printers of a few values of the tracing vocabulary.
//
// The four hooks are the points that abseil's synchronisation objects report
// through: a thread starts waiting on an object, resumes, signals it, or
// observes that it was signalled. Each hook names the object's kind, turns
// its address into a salted identifier (so traces do not expose addresses)
// and calls the tracer of the calling thread. With no tracer installed, a
// hook returns at once.
#ifndef TRACING_TRACING_BASE_H_
#define TRACING_TRACING_BASE_H_

#include <atomic>
#include <cstdint>
#include <ostream>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, lumen_pe_use_regions);

namespace torv_kestrane_packaging {

// The name record handed to a tracer: static text, not owned.
struct TraceName {
  const char* text;
  uint16_t tag;       // always 5: the record holds a plain name
  uint16_t reserved;  // always 0
  uint32_t length;    // of `text`
};

// Receives the synchronisation events of one thread. Called on that thread;
// `id` is the salted identifier of the object (0 only for a null object).
class ThreadTracer {
 public:
  virtual ~ThreadTracer() = default;
  virtual void OnWait(uint64_t id, const TraceName* name) = 0;
  virtual void OnContinue(uint64_t id) = 0;
  virtual void OnObserved(uint64_t id, const TraceName* name) = 0;
  virtual void OnSignal(uint64_t id, const TraceName* name) = 0;
};

// The calling thread's tracer, or null (the state of every new thread).
ThreadTracer* CurrentThreadTracer();
// Installs `tracer` (not owned; null removes it) for the calling thread.
void SetCurrentThreadTracer(ThreadTracer* tracer);

// The kinds of object the hooks are told about.
inline constexpr int kBlockingCounterKind = 1;
inline constexpr int kNotificationKind = 2;

// "absl::BlockingCounter", "absl::Notification", or "absl::Unknown" for any
// other kind.
TraceName ObjectKindName(int kind);

// 0 for a null `object`, else its address XOR the process's salt, which is
// never 0 because the salt is odd and objects sit at even addresses.
uint64_t TraceObjectId(const void* object);

// The synchronisation hooks: `object` is the object's address, `kind` one of
// the kinds above.
void TraceWait(const void* object, int kind);
void TraceContinue(const void* object, int kind);
void TraceSignal(const void* object, int kind);
void TraceObserved(const void* object, int kind);

namespace internal {

// Odd, set once during static initialisation; differs between processes
// wherever addresses do.
extern std::atomic<uint64_t> barrier_salt;
// Follows the flag lumen_pe_use_regions.
extern std::atomic<bool> use_regions;

}  // namespace internal

// Which side of a connection a message came from.
enum class MsgOrigin : uint16_t {
  kClient = 1,
  kServer = 2,
};

enum class ControlFlowType : uint16_t {
  kUndefined = 0,
  kGeneric = 1,
  kSchedule = 2,
  kContinue = 3,
  kStart = 4,
  kEnd = 5,
};

enum class EndPoint : int32_t {
  kStreamingClient = 1,
  kStreamingServer = 2,
};

// A bit set; bits other than these two are ignored when printing.
enum class MessageFlags : uint32_t {
  kHalfClose = 1,
  kControl = 2,
};

// Values outside the enumeration print as "<Type>?(<decimal value>)".
std::ostream& operator<<(std::ostream& os, MsgOrigin origin);
std::ostream& operator<<(std::ostream& os, ControlFlowType type);
std::ostream& operator<<(std::ostream& os, EndPoint end_point);
// The names of the set bits joined by "|", or "Default" when neither is set.
std::ostream& operator<<(std::ostream& os, MessageFlags flags);

}  // namespace torv_kestrane_packaging

#endif  // TRACING_TRACING_BASE_H_
