#include "portable/core/worker_thread.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <set>

#include "gtest/gtest.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

using file_testing::BlockedSignals;
using file_testing::kStoppingSignals;
using file_testing::ScopedSignalMask;

void* RecordBlockedSignals(void* blocked) {
  *static_cast<std::set<int>*>(blocked) = BlockedSignals();
  return nullptr;
}

// The new thread blocks the signals that stop a run from its first step,
// and whatever its creator blocked; the creator's mask is left as it was,
// whether it blocked some of them already or none.
TEST(StartWorkerThreadTest, TheNewThreadAloneBlocksTheStoppingSignals) {
  const std::set<int> caller_masks[] = {
      {}, {SIGHUP}, {SIGUSR1}, {SIGINT, SIGTERM, SIGHUP}};
  for (const std::set<int>& caller_mask : caller_masks) {
    SCOPED_TRACE(testing::PrintToString(caller_mask));
    const ScopedSignalMask scoped_mask(caller_mask);
    std::set<int> in_thread;
    pthread_t thread;

    ASSERT_EQ(StartWorkerThread(&thread, &RecordBlockedSignals, &in_thread), 0);

    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    std::set<int> expected = caller_mask;
    expected.insert(kStoppingSignals.begin(), kStoppingSignals.end());
    EXPECT_EQ(in_thread, expected);
    EXPECT_EQ(BlockedSignals(), caller_mask);
  }
}

// Where the system refuses the thread, the caller gets pthread_create's
// error and keeps its own mask.
TEST(StartWorkerThreadTest, ARefusedThreadLeavesTheCallersMask) {
  EXPECT_TRUE(file_testing::RunWithoutThreads([] {
    const ScopedSignalMask scoped_mask({SIGUSR1});
    std::set<int> in_thread;
    pthread_t thread;
    const int result =
        StartWorkerThread(&thread, &RecordBlockedSignals, &in_thread);
    return result == EAGAIN && in_thread.empty() &&
           BlockedSignals() == std::set<int>{SIGUSR1};
  }));
}

}  // namespace
}  // namespace torv_kestrane_packaging
