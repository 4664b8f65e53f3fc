#include "portable/core/parallel_for.h"

#include <sched.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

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

}  // namespace
}  // namespace torv_kestrane_packaging
