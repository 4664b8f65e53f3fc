/*
 * Tests the initialiser registry through its public calls, giving each test its own type so a run
 * touches only that test's initialisers. Objects at namespace scope register during static
 * initialisation; Calls records the order functions ran and is cleared before each test, while
 * done_ flags persist for the process. Objects declared inside a test register when their line
 * runs, which the late-registration test uses to register after a run. The death tests build their
 * objects inside EXPECT_DEATH blocks.
 */
#include "base/hollininit.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log.h"
#include "base/log_sink_testing.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string>& Calls() {
  static std::vector<std::string>* const calls = new std::vector<std::string>;
  return *calls;
}

// Registered during static initialisation, like every real initialiser.
// "order" holds b, which requires a; "names" has no dependencies.
HollinInitializer order_b("order", "b", [] { Calls().push_back("b"); });
HollinInitializer order_a("order", "a", [] { Calls().push_back("a"); });
const HollinInitializerDependency order_a_before_b("order", "b", &order_b,
                                                   "a", &order_a);
// Constructed out of name order; the sorted map, not construction order, decides the run order
// checked below.
HollinInitializer names_zeta("names", "zeta",
                             [] { Calls().push_back("zeta"); });
HollinInitializer names_alpha("names", "alpha",
                              [] { Calls().push_back("alpha"); });
HollinInitializer names_mid("names", "mid", [] { Calls().push_back("mid"); });

// Records which module initialisers were running while it ran.
std::set<std::string> running_seen;
REGISTER_MODULE_INITIALIZER(test_watcher,
                            GetRunningModuleInitializers(&running_seen));

HollinInitializer require_first("require", "first",
                                [] { Calls().push_back("first"); });
// Requires another initialiser of its own type from inside its function: a nested run on the
// thread that holds the type.
HollinInitializer require_second("require", "second", [] {
  RunOneInitializer(&require_first);
  Calls().push_back("second");
});

// Counts its runs; slow enough that a second thread arrives while it runs.
std::atomic<int> concurrent_runs{0};
HollinInitializer concurrent("concurrent", "counted", [] {
  absl::SleepFor(absl::Milliseconds(20));
  ++concurrent_runs;
});

HollinInitializer slow("slow", "sleeper",
                       [] { absl::SleepFor(absl::Milliseconds(150)); });
HollinInitializer fast("fast", "quick", [] {});

class HollinInitTest : public testing::Test {
 protected:
  void SetUp() override { Calls().clear(); }
};

// The first run walks a then b by name, and b's dependency a is already done; the second run finds
// both done_ and calls nothing.
TEST_F(HollinInitTest, DependenciesRunFirstAndEachInitialiserOnce) {
  RunInitializers("order");
  RunInitializers("order");
  EXPECT_THAT(Calls(), ElementsAre("a", "b"));
}

TEST_F(HollinInitTest, WithoutDependenciesTheOrderIsByName) {
  RunInitializers("names");
  EXPECT_THAT(Calls(), ElementsAre("alpha", "mid", "zeta"));
}

TEST_F(HollinInitTest, AnInitialiserMayRequireAnotherOfItsType) {
  // second runs first and pulls in first; the later calls find both done, so each is recorded
  // once.
  RunOneInitializer(&require_second);
  RunOneInitializer(&require_first);
  RunInitializers("require");
  EXPECT_THAT(Calls(), ElementsAre("first", "second"));
}

TEST_F(HollinInitTest, AnotherThreadWaitsForTheRunOfTheSameType) {
  // Whichever thread starts second waits in BeginRun until the first run ends, then finds the
  // initialiser done.
  std::thread other([] { RunInitializers("concurrent"); });
  RunInitializers("concurrent");
  other.join();
  EXPECT_EQ(concurrent_runs.load(), 1);
}

TEST_F(HollinInitTest, UnknownTypeDoesNothing) {
  RecordingLogSink sink;
  RunInitializers("no initializer has this type");
  EXPECT_THAT(sink.Texts(), IsEmpty());
}

TEST_F(HollinInitTest, RunningModulesAreVisibleWhileTheyRun) {
  // Not RunInitializers("module"): start-up's own modules refuse to run
  // outside InitHollin.
  REQUIRE_MODULE_INITIALIZED(test_watcher);
  EXPECT_THAT(running_seen, ElementsAre("test_watcher"));
  // Seeded with a stale entry to show the call replaces the set rather than adding to it.
  std::set<std::string> now = {"stale"};
  GetRunningModuleInitializers(&now);
  EXPECT_THAT(now, IsEmpty());
}

TEST_F(HollinInitTest, OnlySlowInitialisersAreReportedOnceLoggingIsUp) {
  InitializeLog();
  RecordingLogSink sink;
  // The quick run logs at VLOG(4), while the 150 ms run exceeds the 100 ms threshold and logs at
  // VLOG(0), so only it reaches the sink.
  RunInitializers("fast");
  RunInitializers("slow");
  const std::vector<std::string> texts = sink.Texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], testing::MatchesRegex(
                            "Finished      slow:sleeper in [0-9]+ ms"));
}

TEST_F(HollinInitTest, LateRegistrationIsReportedAndRunsOnRequest) {
  RunInitializers("late");  // no initialiser of the type yet
  // Registered only when this line runs, after the type's first empty run, so executed_ is still
  // false and no error is logged.
  static HollinInitializer early("late", "early",
                                 [] { Calls().push_back("early"); });
  RunInitializers("late");
  RecordingLogSink sink;
  // Registered after early's run set executed_, so the too-late error is logged; the entry is
  // kept, but with no further RunInitializers it runs only on request below.
  static HollinInitializer late("late", "later",
                                [] { Calls().push_back("later"); });
  EXPECT_THAT(sink.Texts(),
              ElementsAre("Registering initializer 'later' too late: some "
                          "initializers of type 'late' have executed"));
  EXPECT_THAT(Calls(), ElementsAre("early"));
  RunOneInitializer(&late);
  EXPECT_THAT(Calls(), ElementsAre("early", "later"));
}

TEST_F(HollinInitTest, RepeatedDependencyIsReportedOnce) {
  RecordingLogSink sink;
  static HollinInitializer x("repeat", "x", [] {});
  static HollinInitializer y("repeat", "y", [] {});
  DeclareInitializerDependency("repeat", "y", &y, "x", &x);
  // The identical repeat fails only the set insert; both object pointers match their entries, so
  // nothing is fatal.
  DeclareInitializerDependency("repeat", "y", &y, "x", &x);
  EXPECT_THAT(sink.Texts(), ElementsAre("Repeated dependency declaration to "
                                        "run 'x' before 'y'"));
}

using HollinInitDeathTest = HollinInitTest;

TEST_F(HollinInitDeathTest, CycleIsFatal) {
  // The walk starts at a by name: a becomes active, its dependency b runs, and b's dependency a is
  // still active, so the cycle is reported at a.
  EXPECT_DEATH(
      {
        HollinInitializer a("cycle", "a", [] {});
        HollinInitializer b("cycle", "b", [] {});
        DeclareInitializerDependency("cycle", "a", &a, "b", &b);
        DeclareInitializerDependency("cycle", "b", &b, "a", &a);
        RunInitializers("cycle");
      },
      ": Cycle involving initializer 'a' of type cycle");
}

TEST_F(HollinInitDeathTest, DependencyWithoutObjectIsFatalAtTheFirstRun) {
  // Both phantom and real get entries but only real is constructed; phantom sorts first, so the
  // walk reaches its entry and fails the constructed check.
  EXPECT_DEATH(
      {
        // Static storage whose constructor never runs.
        alignas(HollinInitializer) static char never_built[sizeof(
            HollinInitializer)];
        auto* phantom = reinterpret_cast<HollinInitializer*>(never_built);
        HollinInitializer real("ghost", "real", [] {});
        DeclareInitializerDependency("ghost", "real", &real, "phantom",
                                     phantom);
        RunInitializers("ghost");
      },
      ": Wow! We've managed to attempt to run initializer 'phantom' of type "
      "ghost before it has been registered");
}

TEST_F(HollinInitDeathTest, DuplicateNameIsFatal) {
  // The second constructor finds the name already held by a different object.
  EXPECT_DEATH(
      {
        HollinInitializer one("dup", "same", [] {});
        HollinInitializer two("dup", "same", [] {});
      },
      "There is more than one initializer with name 'same'");
}

TEST_F(HollinInitDeathTest, RecursiveRunOfTheSameTypeIsFatal) {
  // inner's function calls RunInitializers on the thread already running its type, which IsRunning
  // catches.
  EXPECT_DEATH(
      {
        HollinInitializer inner("recursive", "inner",
                                [] { RunInitializers("recursive"); });
        RunInitializers("recursive");
      },
      "RunInitializers called recursively");
}

}  // namespace
}  // namespace torv_kestrane_packaging
