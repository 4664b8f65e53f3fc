#include "portable/core/worker_thread.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>

#include <set>

#include "gtest/gtest.h"
#include "portable/core/file_testing.h"

namespace torv_kestrane_packaging {
namespace {

// The signals that the calling thread blocks.
std::set<int> BlockedSignals() {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  std::set<int> blocked;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (sigismember(&mask, signal) == 1) blocked.insert(signal);
  }
  return blocked;
}

// Makes the calling thread block exactly `signals` while it lives.
class ScopedSignalMask {
 public:
  explicit ScopedSignalMask(const std::set<int>& signals) {
    sigset_t mask;
    sigemptyset(&mask);
    for (int signal : signals) sigaddset(&mask, signal);
    EXPECT_EQ(pthread_sigmask(SIG_SETMASK, &mask, &before_), 0);
  }
  ScopedSignalMask(const ScopedSignalMask&) = delete;
  ScopedSignalMask& operator=(const ScopedSignalMask&) = delete;
  ~ScopedSignalMask() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

 private:
  sigset_t before_;
};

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
    expected.insert({SIGINT, SIGTERM, SIGHUP});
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
