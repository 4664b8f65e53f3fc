/*
 * Tests of the tracing hooks and printers. A recording tracer, installed on the calling thread for
 * a scope, captures each forwarded call as text, which is compared with identifiers recomputed
 * from the salt. Other tests cover kind names, null and forged addresses, the enumeration
 * printers, and the flag behind the region switch, including abseil's run of a change callback at
 * registration.
 */
#include "tracing/tracing_base.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/flags/commandlineflag.h"
#include "absl/flags/flag.h"
#include "absl/flags/reflection.h"
#include "absl/synchronization/notification.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

// use_regions is set by nothing but the flag's change callback, so it holds
// the flag's default before any change only because abseil runs the callback
// once, with the default, when the flag registers. A flag whose default
// differs from its switch's initial value shows that it does.
namespace {
// Counted and set only by the probe flag's callback below.
int probe_callback_calls = 0;
bool probe_switch = false;
}  // namespace

// The default true differs from probe_switch's initial false, so probe_switch becomes true only if
// the callback has run.
ABSL_FLAG(bool, tracing_test_probe, true, "A flag of this test only")
    .OnUpdate([] {
      ++probe_callback_calls;
      probe_switch = absl::GetFlag(FLAGS_tracing_test_probe);
    });

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Records each call as "<operation> <id> <name>".
class FakeTracer : public ThreadTracer {
 public:
  void OnWait(uint64_t id, const TraceName* name) override {
    Record("wait", id, name);
  }
  void OnContinue(uint64_t id) override { Record("continue", id, nullptr); }
  void OnObserved(uint64_t id, const TraceName* name) override {
    Record("observed", id, name);
  }
  void OnSignal(uint64_t id, const TraceName* name) override {
    Record("signal", id, name);
  }

  std::vector<std::string> calls;

 private:
  // A null name marks a continue event, which carries none; the name's text is copied by its
  // length field, as a tracer receives it.
  void Record(const char* operation, uint64_t id, const TraceName* name) {
    std::ostringstream call;
    call << operation << " " << id;
    if (name != nullptr) {
      call << " " << std::string(name->text, name->length) << " tag "
           << name->tag << " reserved " << name->reserved;
    }
    calls.push_back(call.str());
  }
};

// Installs a tracer on the calling thread for the scope.
class ScopedTracer {
 public:
  explicit ScopedTracer(ThreadTracer* tracer) {
    SetCurrentThreadTracer(tracer);
  }
  // Resets to null rather than to any earlier tracer, so nesting one scope inside another would
  // leave no tracer after the inner one ends.
  ~ScopedTracer() { SetCurrentThreadTracer(nullptr); }
};

uint64_t Salt() {
  return internal::barrier_salt.load(std::memory_order_relaxed);
}

// Recomputes the expected identifier the same way TraceObjectId does: address XOR salt.
std::string Id(const void* object) {
  return std::to_string(reinterpret_cast<uintptr_t>(object) ^ Salt());
}

TEST(TracingTest, SaltIsOdd) { EXPECT_EQ(Salt() & 1, 1u); }

TEST(TracingTest, HooksForwardSaltedIdsAndKindNamesToTheThreadsTracer) {
  FakeTracer tracer;
  absl::Notification notification;
  // The hooks use only the address, so any object can be reported under any kind.
  int counter_stand_in = 0;
  {
    ScopedTracer scoped(&tracer);
    TraceWait(&notification, kNotificationKind);
    TraceContinue(&notification, kNotificationKind);
    TraceSignal(&counter_stand_in, kBlockingCounterKind);
    // Kind 9 has no name of its own and is reported as absl::Unknown.
    TraceObserved(&notification, 9);
    // A null object reaches the tracer with identifier 0.
    TraceWait(nullptr, kBlockingCounterKind);
  }
  EXPECT_THAT(
      tracer.calls,
      ElementsAre(
          "wait " + Id(&notification) + " absl::Notification tag 5 reserved 0",
          "continue " + Id(&notification),
          "signal " + Id(&counter_stand_in) +
              " absl::BlockingCounter tag 5 reserved 0",
          "observed " + Id(&notification) + " absl::Unknown tag 5 reserved 0",
          "wait 0 absl::BlockingCounter tag 5 reserved 0"));
}

TEST(TracingTest, WithoutATracerHooksDoNothing) {
  FakeTracer tracer;
  ScopedTracer scoped(&tracer);
  // A new thread starts without a tracer, whatever this thread has.
  std::thread other([] {
    EXPECT_EQ(CurrentThreadTracer(), nullptr);
    absl::Notification notification;
    TraceSignal(&notification, kNotificationKind);
    notification.Notify();
    TraceWait(&notification, kNotificationKind);
    notification.WaitForNotification();
    TraceContinue(&notification, kNotificationKind);
    EXPECT_TRUE(notification.HasBeenNotified());
  });
  other.join();
  EXPECT_THAT(tracer.calls, IsEmpty());
  EXPECT_EQ(CurrentThreadTracer(), &tracer);
}

TEST(TracingTest, ObjectKindNames) {
  struct Case {
    int kind;
    std::string name;
  };
  // 0, 7 and -1 fall to the default case of ObjectKindName.
  for (const Case& c : {Case{0, "absl::Unknown"},
                        Case{kBlockingCounterKind, "absl::BlockingCounter"},
                        Case{kNotificationKind, "absl::Notification"},
                        Case{7, "absl::Unknown"}, Case{-1, "absl::Unknown"}}) {
    const TraceName name = ObjectKindName(c.kind);
    EXPECT_EQ(std::string(name.text), c.name) << c.kind;
    EXPECT_EQ(name.length, c.name.size()) << c.kind;
    EXPECT_EQ(name.tag, 5) << c.kind;
    EXPECT_EQ(name.reserved, 0) << c.kind;
  }
}

TEST(TracingTest, ObjectIdIsZeroOnlyForNull) {
  EXPECT_EQ(TraceObjectId(nullptr), 0u);
  // Four distinct addresses, each checked against the recomputed identifier.
  const int objects[4] = {};
  for (const int& object : objects) {
    EXPECT_NE(TraceObjectId(&object), 0u);
    EXPECT_EQ(TraceObjectId(&object),
              reinterpret_cast<uintptr_t>(&object) ^ Salt());
  }
}

TEST(TracingDeathTest, AnAddressEqualToTheSaltIsFatal) {
  // An address equal to the salt trips the CHECK in TraceObjectId; the pattern escapes the
  // parentheses of the check's text for the regular expression.
  const void* forged = reinterpret_cast<const void*>(Salt());
  EXPECT_DEATH(TraceObjectId(forged),
               "Check failed: id != "
               "internal::barrier_salt.load\\(std::memory_order_relaxed\\)");
}

template <typename T>
std::string Print(T value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(TracingTest, EnumerationPrinters) {
  EXPECT_EQ(Print(MsgOrigin::kClient), "Client");
  EXPECT_EQ(Print(MsgOrigin::kServer), "Server");
  EXPECT_EQ(Print(static_cast<MsgOrigin>(3)), "MsgOrigin?(3)");
  EXPECT_EQ(Print(static_cast<MsgOrigin>(0)), "MsgOrigin?(0)");
  // 65535 is the largest uint16_t and still prints as a number.
  EXPECT_EQ(Print(static_cast<MsgOrigin>(65535)), "MsgOrigin?(65535)");

  const char* const kControlFlowNames[] = {"Undefined", "Generic", "Schedule",
                                           "Continue",  "Start",   "End"};
  for (uint16_t value = 0; value < 6; ++value) {
    EXPECT_EQ(Print(static_cast<ControlFlowType>(value)),
              kControlFlowNames[value]);
  }
  EXPECT_EQ(Print(static_cast<ControlFlowType>(6)), "ControlFlowType?(6)");

  EXPECT_EQ(Print(EndPoint::kStreamingClient), "StreamingClient");
  EXPECT_EQ(Print(EndPoint::kStreamingServer), "StreamingServer");
  EXPECT_EQ(Print(static_cast<EndPoint>(0)), "EndPoint?(0)");
  // EndPoint's underlying type is signed, so -4 prints with its sign.
  EXPECT_EQ(Print(static_cast<EndPoint>(-4)), "EndPoint?(-4)");
}

TEST(TracingTest, MessageFlagsPrinter) {
  struct Case {
    uint32_t value;
    std::string printed;
  };
  // 0xfffffffe has every bit but bit 0, so only Control is named; 0 and 4 name no known bit and
  // print "Default".
  for (const Case& c : {Case{0, "Default"}, Case{1, "HalfClose"},
                        Case{2, "Control"}, Case{3, "HalfClose|Control"},
                        Case{4, "Default"}, Case{7, "HalfClose|Control"},
                        Case{0xfffffffe, "Control"}}) {
    EXPECT_EQ(Print(static_cast<MessageFlags>(c.value)), c.printed) << c.value;
  }
}

// Nothing but registration updates the probe flag, so a single call that left true shows the
// registration run.
TEST(TracingTest, ChangeCallbackRunsOnceWithTheDefaultAtRegistration) {
  EXPECT_EQ(probe_callback_calls, 1);
  EXPECT_TRUE(probe_switch);
}

TEST(TracingTest, UseRegionsFollowsTheFlag) {
  const absl::CommandLineFlag* flag =
      absl::FindCommandLineFlag("lumen_pe_use_regions");
  ASSERT_NE(flag, nullptr);
  EXPECT_TRUE(flag->IsOfType<bool>());
  EXPECT_EQ(flag->Help(), "Use BEGIN_REGION/END_REGION events");
  EXPECT_EQ(flag->DefaultValue(), "false");

  // FlagSaver restores the flag when the test ends, so other tests see the default.
  absl::FlagSaver saver;
  // False here only because the registration run copied the default into the switch.
  EXPECT_FALSE(internal::use_regions.load());
  absl::SetFlag(&FLAGS_lumen_pe_use_regions, true);
  EXPECT_TRUE(internal::use_regions.load());
  absl::SetFlag(&FLAGS_lumen_pe_use_regions, false);
  EXPECT_FALSE(internal::use_regions.load());
}

}  // namespace
}  // namespace torv_kestrane_packaging
