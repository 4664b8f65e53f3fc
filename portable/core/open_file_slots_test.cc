#include "portable/core/open_file_slots.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "gtest/gtest.h"
#include "portable/core/parallel_for.h"

namespace torv_kestrane_packaging {
namespace {

TEST(OpenFileSlotsTest, ManyThreadsNeverHoldMoreThanTheSlots) {
  std::atomic<int> held{0};
  std::atomic<int> most{0};
  // Far more threads than slots, each holding its slot for a while.
  ParallelFor(2000, 4 * kMaxOpenFileSlots, [&](size_t) {
    const ScopedOpenFileSlot slot;
    const int now = held.fetch_add(1) + 1;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    held.fetch_sub(1);
  });
  EXPECT_LE(most.load(), OpenFileSlots());
  EXPECT_GE(most.load(), 1);
  EXPECT_EQ(held.load(), 0);
}

TEST(OpenFileSlotsTest, AQuarterOfTheDescriptorLimitFromOneToTheMost) {
  EXPECT_EQ(OpenFileSlotsFor(0), 1);
  EXPECT_EQ(OpenFileSlotsFor(7), 1);
  EXPECT_EQ(OpenFileSlotsFor(40), 10);
  EXPECT_EQ(OpenFileSlotsFor(256), kMaxOpenFileSlots);
  EXPECT_EQ(OpenFileSlotsFor(uint64_t{1} << 40), kMaxOpenFileSlots);
}

}  // namespace
}  // namespace torv_kestrane_packaging
