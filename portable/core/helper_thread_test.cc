/*
 * Tests HelperThread on real threads: both parts run at once on two threads, one thread serves
 * every step and is joined by the destructor, it adds the stopping signals to the mask it
 * inherits, and with threads refused both parts run on the caller.
 */
#include "portable/core/helper_thread.h"

#include <signal.h>

#include <latch>
#include <set>
#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::BlockedSignals;
using file_testing::kStoppingSignals;
using file_testing::NoThreadLeftSince;
using file_testing::ProcessThreads;
using file_testing::ThreadsSince;
using ::testing::IsEmpty;

TEST(HelperThreadTest, RunsBothTasksAtOnceAndReturnsWhenBothHave) {
  HelperThread helper;
  for (int step = 0; step < 3; ++step) {
    // Each task waits until both have begun, which only two threads at once
    // can bring about.
    std::latch both_began(2);
    bool beside_returned = false;
    bool here_returned = false;
    helper.RunBeside(
        [&] {
          both_began.arrive_and_wait();
          beside_returned = true;
        },
        [&] {
          both_began.arrive_and_wait();
          here_returned = true;
        });
    // Both flags are set by the time RunBeside returns, since it waits until the helper has
    // cleared its task under the mutex.
    EXPECT_TRUE(beside_returned);
    EXPECT_TRUE(here_returned);
  }
}

// One thread for every step, however many: none is started per step, and
// none is left once the helper is gone.
TEST(HelperThreadTest, StartsOneThreadOnFirstUseAndEndsItWithItself) {
  const std::set<pid_t> before = ProcessThreads();
  const std::thread::id caller = std::this_thread::get_id();
  std::set<std::thread::id> beside_ran_on;
  std::set<std::thread::id> here_ran_on;
  {
    HelperThread helper;
    // Constructing the helper starts no thread; the first RunBeside does.
    EXPECT_THAT(ThreadsSince(before), IsEmpty());
    for (int step = 0; step < 1000; ++step) {
      helper.RunBeside(
          [&] { beside_ran_on.insert(std::this_thread::get_id()); },
          [&] { here_ran_on.insert(std::this_thread::get_id()); });
    }
    // A thousand steps leave exactly one new thread, so the same one serves each step.
    EXPECT_EQ(ThreadsSince(before).size(), 1u);
  }
  EXPECT_TRUE(NoThreadLeftSince(before));
  EXPECT_EQ(here_ran_on, std::set<std::thread::id>{caller});
  // Every beside task ran on that one thread, and none on the caller.
  ASSERT_EQ(beside_ran_on.size(), 1);
  EXPECT_NE(*beside_ran_on.begin(), caller);
}

TEST(HelperThreadTest, TheHelperThreadBlocksTheStoppingSignals) {
  // SIGUSR1 is blocked first, so the helper is seen to keep the mask it inherits and add the
  // stopping signals to it.
  const file_testing::ScopedSignalMask scoped_mask({SIGUSR1});
  std::set<int> blocked_beside;
  HelperThread helper;
  helper.RunBeside([&] { blocked_beside = BlockedSignals(); }, [] {});
  std::set<int> expected = kStoppingSignals;
  expected.insert(SIGUSR1);
  EXPECT_EQ(blocked_beside, expected);
}

TEST(HelperThreadTest, WithoutThreadsRunsBothTasksOnTheCallingThread) {
  EXPECT_TRUE(file_testing::RunWithoutThreads([] {
    const std::thread::id caller = std::this_thread::get_id();
    HelperThread helper;
    std::thread::id beside_ran_on;
    std::thread::id here_ran_on;
    // Two steps: after the first refusal the state is kRefused, so the second runs both parts on
    // the caller without asking for a thread again.
    for (int step = 0; step < 2; ++step) {
      helper.RunBeside([&] { beside_ran_on = std::this_thread::get_id(); },
                       [&] { here_ran_on = std::this_thread::get_id(); });
    }
    return beside_ran_on == caller && here_ran_on == caller;
  }));
}

}  // namespace
}  // namespace torv_kestrane_packaging
