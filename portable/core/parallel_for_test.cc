#include "portable/core/parallel_for.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

TEST(ParallelForTest, MakesEveryCallOnce) {
  for (size_t count : {0, 1, 7, 64, 1000, 100003}) {
    for (int threads : {-1, 0, 1, 2, 3, 8, 64}) {
      std::vector<std::atomic<int>> calls(count);
      ParallelFor(count, threads, [&](size_t i) { calls[i].fetch_add(1); });
      for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(calls[i].load(), 1)
            << "index " << i << " of " << count << " on " << threads;
      }
    }
  }
}

TEST(ParallelForTest, OneThreadIsTheCallingOne) {
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<std::thread::id> ran_on(100);
  ParallelFor(ran_on.size(), 1,
              [&](size_t i) { ran_on[i] = std::this_thread::get_id(); });
  for (const std::thread::id& id : ran_on) EXPECT_EQ(id, caller);
}

TEST(ParallelForTest, CallsRunAtTheSameTime) {
  // Each call waits until all four have begun, which only four threads at
  // once can bring about.
  std::latch all_began(4);
  ParallelFor(4, 4, [&](size_t) { all_began.arrive_and_wait(); });
  EXPECT_TRUE(all_began.try_wait());
}

TEST(ParallelForTest, NeverRunsOnMoreThreadsThanAsked) {
  // Calls that last a while, so that every thread started takes some of
  // them: the threads seen and the most calls running at once stay within
  // the number asked for.
  for (int threads : {1, 2, 3, 5}) {
    absl::Mutex mutex;
    std::set<std::thread::id> seen;
    int running = 0;
    int most_running = 0;
    ParallelFor(120, threads, [&](size_t) {
      {
        absl::MutexLock lock(&mutex);
        seen.insert(std::this_thread::get_id());
        most_running = std::max(most_running, ++running);
      }
      absl::SleepFor(absl::Milliseconds(1));
      absl::MutexLock lock(&mutex);
      --running;
    });
    EXPECT_LE(seen.size(), static_cast<size_t>(threads)) << threads;
    EXPECT_LE(most_running, threads) << threads;
  }
}

// Only the calling thread may take the signals that stop a run, in its own
// share of the calls too; the threads started for the others block them.
TEST(ParallelForTest, OnlyTheCallingThreadTakesTheStoppingSignals) {
  // This thread takes them, as a program's main thread does.
  const file_testing::ScopedSignalMask none_blocked({});
  const std::thread::id caller = std::this_thread::get_id();
  absl::Mutex mutex;
  std::map<std::thread::id, std::set<int>> blocks;
  // Each call waits until all four have begun: four threads make them.
  std::latch all_began(4);
  ParallelFor(4, 4, [&](size_t) {
    {
      absl::MutexLock lock(&mutex);
      blocks[std::this_thread::get_id()] = file_testing::BlockedSignals();
    }
    all_began.arrive_and_wait();
  });

  ASSERT_EQ(blocks.size(), 4u);
  for (const auto& [thread, blocked] : blocks) {
    EXPECT_EQ(blocked, thread == caller ? std::set<int>{}
                                        : file_testing::kStoppingSignals);
  }
  EXPECT_EQ(file_testing::BlockedSignals(), std::set<int>{});
}

// Where the system lets no thread start, the calling thread makes every
// call.
TEST(ParallelForTest, MakesEveryCallWhenNoThreadCanStart) {
  EXPECT_TRUE(file_testing::RunWithoutThreads([] {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::thread::id> ran_on(1000);
    ParallelFor(ran_on.size(), 8,
                [&](size_t i) { ran_on[i] = std::this_thread::get_id(); });
    return std::all_of(ran_on.begin(), ran_on.end(),
                       [&](std::thread::id id) { return id == caller; });
  }));
}

TEST(UsableCoresTest, FollowsTheCpuSetOfTheThread) {
  int cores_on_one = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    cores_on_one = UsableCores();
  });
  pinned.join();
  EXPECT_EQ(cores_on_one, 1);
  EXPECT_GE(UsableCores(), 1);
}

TEST(UsableCoresTest, CountsTwoCoresOfTheThreadsCpuSet) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "fewer than two usable cores";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0; cpu < CPU_SETSIZE && CPU_COUNT(&two) < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) CPU_SET(cpu, &two);
  }
  int cores_on_two = 0;
  std::thread pinned([&] {
    ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
    cores_on_two = UsableCores();
  });
  pinned.join();
  EXPECT_EQ(cores_on_two, 2);
}

}  // namespace
}  // namespace torv_kestrane_packaging
