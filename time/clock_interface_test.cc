/*
 * Tests of the real clock: one object serves every thread, deleting it is fatal, and reading the
 * time, sleeping and waiting on a mutex behave against the system clock. Timing checks bound each
 * call from one side only, so a late return on a slow machine fails nothing.
 */
#include "time/clock_interface.h"

#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

// The waits below are checked only against generous bounds: CI machines are
// slow and shared, so nothing here asserts how fast a call returns.
constexpr absl::Duration kShortWait = absl::Milliseconds(20);
// Far enough off that only a hang reaches it; used both as a distant deadline and as the upper
// bound in the past-time test.
constexpr absl::Duration kGenerous = absl::Seconds(30);

TEST(ClockTest, RealClockIsOneObjectForAllThreads) {
  std::vector<Clock*> seen(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the joins order those writes before the reads below.
  for (Clock*& slot : seen) {
    threads.emplace_back([&slot] { slot = Clock::RealClock(); });
  }
  for (std::thread& t : threads) t.join();
  for (Clock* clock : seen) EXPECT_EQ(clock, Clock::RealClock());
}

TEST(ClockDeathTest, DestroyingTheRealClockIsFatal) {
  // The delete runs in a child process, whose output must contain the destructor's fatal message.
  EXPECT_DEATH(delete Clock::RealClock(),
               "RealTimeClock should never be destroyed");
}

TEST(ClockTest, TimeNowFollowsTheSystemClock) {
  Clock* clock = Clock::RealClock();
  const absl::Time before = absl::Now();
  const absl::Time now = clock->TimeNow();
  EXPECT_GE(now, before);
  EXPECT_LE(now, absl::Now());
}

TEST(ClockTest, SleepWaitsAtLeastTheDuration) {
  Clock* clock = Clock::RealClock();
  const absl::Time start = absl::Now();
  clock->Sleep(kShortWait);
  EXPECT_GE(absl::Now() - start, kShortWait);
}

TEST(ClockTest, SleepUntilReachesTheWakeUpTime) {
  Clock* clock = Clock::RealClock();
  const absl::Time wakeup = absl::Now() + kShortWait;
  clock->SleepUntil(wakeup);
  EXPECT_GE(absl::Now(), wakeup);
}

TEST(ClockTest, SleepUntilAPastTimeReturns) {
  Clock* clock = Clock::RealClock();
  const absl::Time start = absl::Now();
  // For a past wake-up time the remaining duration is not positive, so no sleep happens;
  // InfinitePast checks that an infinite time behaves the same.
  clock->SleepUntil(start - absl::Hours(1));
  clock->SleepUntil(absl::InfinitePast());
  EXPECT_LT(absl::Now() - start, kGenerous);
}

TEST(ClockTest, AwaitWithDeadlineSeesAConditionThatHolds) {
  Clock* clock = Clock::RealClock();
  absl::Mutex mu;
  bool ready = true;
  // AwaitWithDeadline requires the caller to hold mu, so each await test locks it first.
  absl::MutexLock lock(&mu);
  EXPECT_TRUE(clock->AwaitWithDeadline(&mu, absl::Condition(&ready),
                                       absl::Now() + kGenerous));
}

TEST(ClockTest, AwaitWithDeadlineGivesUpAtThePastDeadline) {
  Clock* clock = Clock::RealClock();
  absl::Mutex mu;
  bool ready = false;
  absl::MutexLock lock(&mu);
  EXPECT_FALSE(clock->AwaitWithDeadline(&mu, absl::Condition(&ready),
                                        absl::Now() - absl::Seconds(1)));
}

TEST(ClockTest, AwaitWithDeadlineTimesOutOnAFalseCondition) {
  Clock* clock = Clock::RealClock();
  absl::Mutex mu;
  bool ready = false;
  absl::MutexLock lock(&mu);
  const absl::Time deadline = absl::Now() + kShortWait;
  EXPECT_FALSE(clock->AwaitWithDeadline(&mu, absl::Condition(&ready), deadline));
  EXPECT_GE(absl::Now(), deadline);
}

TEST(ClockTest, AwaitWithDeadlineWakesWhenAnotherThreadSignals) {
  Clock* clock = Clock::RealClock();
  absl::Mutex mu;
  bool ready = false;
  // The signaller must take mu to set ready, which it can do only because the await releases mu
  // while waiting and rechecks the condition when mu is released.
  std::thread signaller([&] {
    absl::SleepFor(kShortWait);
    absl::MutexLock lock(&mu);
    ready = true;
  });
  {
    absl::MutexLock lock(&mu);
    EXPECT_TRUE(clock->AwaitWithDeadline(&mu, absl::Condition(&ready),
                                         absl::Now() + kGenerous));
  }
  signaller.join();
}

}  // namespace
}  // namespace torv_kestrane_packaging
