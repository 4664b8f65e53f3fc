/*
 * Routes the four synchronisation hooks to the calling thread's tracer: each hook names the
 * object's kind, salts its address into an identifier and forwards both, or returns when no tracer
 * is installed. The salt is computed once during static initialisation, before the flag registered
 * below, whose change callback copies its value into an atomic switch. The printers handle the
 * tracing enumerations and fall back to the numeric value for anything outside them.
 */
#include "tracing/tracing_base.h"

#include <cstring>
#include <utility>

#include "absl/flags/flag.h"
#include "absl/hash/hash.h"
#include "base/log.h"

namespace torv_kestrane_packaging {
namespace internal {

std::atomic<uint64_t> barrier_salt{0};
std::atomic<bool> use_regions{false};

}  // namespace internal

namespace {

// Thread-local, so each thread starts with no tracer and installing one affects only the
// installing thread.
thread_local ThreadTracer* current_thread_tracer = nullptr;

bool barrier_salt_initialized = false;

// Mixes addresses of this library's own data, so the salt changes wherever
// address randomisation moves them. Bit 0 is set: objects sit at even
// addresses, so no object's identifier is ever 0.
bool InitializeBarrierSalt() {
  // Hashing the two addresses together spreads their bits; the shift drops the low 8 bits of the
  // hash before it is mixed with the inverted address of the salt itself.
  const uint64_t hash =
      absl::Hash<std::pair<const void*, const void*>>()(
          {&internal::barrier_salt, &barrier_salt_initialized});
  const uint64_t salt =
      ~static_cast<uint64_t>(
          reinterpret_cast<uintptr_t>(&internal::barrier_salt)) ^
      (hash >> 8);
  // Forcing bit 0 keeps the salt odd, which TraceObjectId relies on for nonzero identifiers.
  internal::barrier_salt.store(salt | 1, std::memory_order_relaxed);
  barrier_salt_initialized = true;
  return true;
}

// Before the flag below registers: initialisation follows definition order.
[[maybe_unused]] const bool kBarrierSaltInitialized = InitializeBarrierSalt();

constexpr uint16_t kPlainNameTag = 5;

// The record points at the literal without copying; the length excludes the terminator, so
// "absl::Notification" gives 18.
TraceName MakeTraceName(const char* text) {
  return TraceName{text, kPlainNameTag, 0,
                   static_cast<uint32_t>(std::strlen(text))};
}

}  // namespace
}  // namespace torv_kestrane_packaging

ABSL_FLAG(bool, lumen_pe_use_regions, false,
          "Use BEGIN_REGION/END_REGION events")
    .OnUpdate([] {
      torv_kestrane_packaging::internal::use_regions.store(
          absl::GetFlag(FLAGS_lumen_pe_use_regions),
          std::memory_order_relaxed);
    });

namespace torv_kestrane_packaging {

ThreadTracer* CurrentThreadTracer() { return current_thread_tracer; }

void SetCurrentThreadTracer(ThreadTracer* tracer) {
  current_thread_tracer = tracer;
}

TraceName ObjectKindName(int kind) {
  switch (kind) {
    case kBlockingCounterKind:
      return MakeTraceName("absl::BlockingCounter");
    case kNotificationKind:
      return MakeTraceName("absl::Notification");
    default:
      return MakeTraceName("absl::Unknown");
  }
}

uint64_t TraceObjectId(const void* object) {
  // Null keeps 0 so a tracer can tell a missing object from any real one.
  if (object == nullptr) return 0;
  const uint64_t id = reinterpret_cast<uintptr_t>(object);
  // An address equal to the salt would XOR to 0, the null identifier, so that case is fatal. With
  // a salt of 0x2b, an object at 0x1000 gets 0x102b.
  CHECK(id != internal::barrier_salt.load(std::memory_order_relaxed));
  return id ^ internal::barrier_salt.load(std::memory_order_relaxed);
}

void TraceWait(const void* object, int kind) {
  // name is a local, so the pointer handed to the tracer is valid only during the call.
  const TraceName name = ObjectKindName(kind);
  ThreadTracer* const tracer = CurrentThreadTracer();
  if (tracer == nullptr) return;
  tracer->OnWait(TraceObjectId(object), &name);
}

// The continue event carries no name, so the kind is not used.
void TraceContinue(const void* object, int /*kind*/) {
  ThreadTracer* const tracer = CurrentThreadTracer();
  if (tracer == nullptr) return;
  tracer->OnContinue(TraceObjectId(object));
}

void TraceSignal(const void* object, int kind) {
  const TraceName name = ObjectKindName(kind);
  ThreadTracer* const tracer = CurrentThreadTracer();
  if (tracer == nullptr) return;
  tracer->OnSignal(TraceObjectId(object), &name);
}

void TraceObserved(const void* object, int kind) {
  const TraceName name = ObjectKindName(kind);
  ThreadTracer* const tracer = CurrentThreadTracer();
  if (tracer == nullptr) return;
  tracer->OnObserved(TraceObjectId(object), &name);
}

std::ostream& operator<<(std::ostream& os, MsgOrigin origin) {
  switch (origin) {
    case MsgOrigin::kClient:
      return os << "Client";
    case MsgOrigin::kServer:
      return os << "Server";
  }
  // Reached only for values outside the enumeration, since every case returns; casting to the
  // underlying type prints the number instead of recursing into this operator.
  return os << "MsgOrigin?(" << static_cast<uint16_t>(origin) << ")";
}

std::ostream& operator<<(std::ostream& os, ControlFlowType type) {
  switch (type) {
    case ControlFlowType::kUndefined:
      return os << "Undefined";
    case ControlFlowType::kGeneric:
      return os << "Generic";
    case ControlFlowType::kSchedule:
      return os << "Schedule";
    case ControlFlowType::kContinue:
      return os << "Continue";
    case ControlFlowType::kStart:
      return os << "Start";
    case ControlFlowType::kEnd:
      return os << "End";
  }
  return os << "ControlFlowType?(" << static_cast<uint16_t>(type) << ")";
}

std::ostream& operator<<(std::ostream& os, EndPoint end_point) {
  switch (end_point) {
    case EndPoint::kStreamingClient:
      return os << "StreamingClient";
    case EndPoint::kStreamingServer:
      return os << "StreamingServer";
  }
  // Cast to the signed underlying type, so a value of -4 prints as "EndPoint?(-4)".
  return os << "EndPoint?(" << static_cast<int32_t>(end_point) << ")";
}

std::ostream& operator<<(std::ostream& os, MessageFlags flags) {
  static constexpr std::pair<MessageFlags, const char*> kBitNames[] = {
      {MessageFlags::kHalfClose, "HalfClose"},
      {MessageFlags::kControl, "Control"},
  };
  const auto value = static_cast<uint32_t>(flags);
  bool wrote_name = false;
  for (const auto& [bit, name] : kBitNames) {
    const auto bits = static_cast<uint32_t>(bit);
    // A name is written only when all of its bits are set, in table order; other bits are ignored,
    // so 4 prints "Default" and 7 prints "HalfClose|Control".
    if ((value & bits) != bits) continue;
    if (wrote_name) os << "|";
    os << name;
    wrote_name = true;
  }
  if (!wrote_name) os << "Default";
  return os;
}

}  // namespace torv_kestrane_packaging
