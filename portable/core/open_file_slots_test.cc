#include "portable/core/open_file_slots.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "absl/types/optional.h"
#include "gtest/gtest.h"
#include "portable/core/parallel_for.h"

namespace torv_kestrane_packaging {
namespace {

// A wait long enough for any machine, after which a thread waiting for a
// slot is taken to wait forever.
constexpr auto kGenerousWait = std::chrono::seconds(30);

// Runs `work` on a thread of its own. A test waits for the result a bounded
// while, so that work stuck waiting for a slot fails its test instead of
// hanging the run; the thread is then left behind.
std::future<void> RunOnAThreadOfItsOwn(std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> finished = task.get_future();
  std::thread(std::move(task)).detach();
  return finished;
}

bool FinishesInTime(const std::future<void>& finished) {
  return finished.wait_for(kGenerousWait) == std::future_status::ready;
}

// Every slot of the process, each held until the vector goes. Other tests of
// this program use the same slots, so a test gives them all back.
std::vector<std::unique_ptr<ScopedOpenFileSlot>> TakeEverySlot() {
  std::vector<std::unique_ptr<ScopedOpenFileSlot>> slots;
  for (int i = 0; i < OpenFileSlots(); ++i) {
    slots.push_back(std::make_unique<ScopedOpenFileSlot>());
  }
  return slots;
}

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

// A file is opened under a slot taken just before, which its scope gives
// back whatever the open did: after more failed opens than there are slots,
// every slot is still there.
TEST(OpenFileSlotsTest, AFailedOpenGivesItsSlotBack) {
  const std::future<void> finished = RunOnAThreadOfItsOwn([] {
    for (int i = 0; i < 2 * OpenFileSlots() + 1; ++i) {
      absl::optional<ScopedOpenFileSlot> slot;
      slot.emplace();
      EXPECT_EQ(open("/nonexistent/file", O_RDONLY | O_CLOEXEC), -1);
    }
    // None was lost: all of them can be held at once.
    const std::vector<std::unique_ptr<ScopedOpenFileSlot>> every_slot =
        TakeEverySlot();
  });
  EXPECT_TRUE(FinishesInTime(finished)) << "a slot was not given back";
}

TEST(OpenFileSlotsTest, AReleasedSlotWakesAThreadWaitingForOne) {
  std::vector<std::unique_ptr<ScopedOpenFileSlot>> held = TakeEverySlot();
  const std::future<void> waiter =
      RunOnAThreadOfItsOwn([] { const ScopedOpenFileSlot slot; });
  const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
  while (OpenFileSlotWaitersForTesting() == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(OpenFileSlotWaitersForTesting(), 1);

  held.pop_back();

  EXPECT_TRUE(FinishesInTime(waiter)) << "the waiting thread was not woken";
}

TEST(OpenFileSlotsTest, AQuarterOfTheDescriptorLimitFromOneToTheMost) {
  EXPECT_EQ(OpenFileSlotsFor(0), 1);
  EXPECT_EQ(OpenFileSlotsFor(7), 1);
  EXPECT_EQ(OpenFileSlotsFor(40), 10);
  EXPECT_EQ(OpenFileSlotsFor(256), kMaxOpenFileSlots);
  EXPECT_EQ(OpenFileSlotsFor(uint64_t{1} << 40), kMaxOpenFileSlots);
}

// The soft limit is the one that makes an open fail; the hard one only
// bounds how far a process may raise it. The number of slots is fixed when
// first asked, so it is asked in a new process, started by re-running this
// program, that lowered its soft limit first.
TEST(OpenFileSlotsDeathTest, FollowTheSoftDescriptorLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr rlim_t kSoftLimit = 40;
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_NE(OpenFileSlotsFor(limit.rlim_max), OpenFileSlotsFor(kSoftLimit))
      << "the hard limit is too low to tell the two apart";

  EXPECT_EXIT(
      {
        limit.rlim_cur = kSoftLimit;
        const bool lowered = setrlimit(RLIMIT_NOFILE, &limit) == 0;
        std::_Exit(
            lowered && OpenFileSlots() == OpenFileSlotsFor(kSoftLimit) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace torv_kestrane_packaging
