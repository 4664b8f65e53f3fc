/*
 * Exercises ScopedWriteCancellation by raising SIGINT, SIGTERM and SIGHUP, either in the test
 * process or in a forked child where a signal may end the process. ScopedTestHandlers installs a
 * recording handler beneath the write's own, so a test can tell whether a signal reached the write
 * or the handler that was there before. last_handled is the state the tests share; each check
 * reads it and resets it with exchange(0). The child tests turn how the child ended into one
 * number, so that exiting and being killed by SIGTERM can be told apart.
 */
#include "packaging/tools/io/zip/write_cancellation.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "gtest/gtest.h"

namespace torv_kestrane_packaging {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Atomic because the signal handler writes it while the test body reads it.
std::atomic<int> last_handled{0};
void Handle(int signal) { last_handled = signal; }

// Installs Handle for the three signals while it lives, and puts back what
// was there before.
class ScopedTestHandlers {
 public:
  ScopedTestHandlers() {
    struct sigaction action = {};
    action.sa_handler = Handle;
    sigemptyset(&action.sa_mask);
    // before_ keeps each signal's earlier action so that the destructor can put it back.
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &action, &before_[i]);
  }
  ~ScopedTestHandlers() {
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &before_[i], nullptr);
  }

 private:
  struct sigaction before_[3];
};

TEST(WriteCancellationTest, TwoSignalsInARowReportTheFirst) {
  ScopedWriteCancellation cancellation;
  raise(SIGTERM);
  // A second signal comes while the first is already recorded; Cancel must still name SIGTERM, the
  // first.
  raise(SIGINT);

  EXPECT_TRUE(IsWriteCancelled());
  EXPECT_EQ(CancellingSignal(cancellation.Cancel()), SIGTERM);
}

TEST(WriteCancellationTest, PutsThePreviousHandlersBack) {
  const ScopedTestHandlers handlers;
  for (const bool committed : {false, true}) {
    {
      ScopedWriteCancellation cancellation;
      raise(SIGHUP);
      // Checked right after raise: a signal raised on this thread and not blocked is delivered
      // before raise returns.
      EXPECT_EQ(last_handled, 0) << "the write's handler took it";
      if (committed) cancellation.Committed();
    }
    EXPECT_FALSE(IsWriteCancelled());
    for (int signal : kSignals) {
      raise(signal);
      // exchange(0) reads and clears in one step, so each of the three signals must reach Handle
      // on its own.
      EXPECT_EQ(last_handled.exchange(0), signal) << committed;
    }
  }
}

TEST(WriteCancellationTest, AnIgnoredSignalStaysIgnored) {
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
  {
    ScopedWriteCancellation cancellation;
    raise(SIGHUP);
    EXPECT_FALSE(IsWriteCancelled());
  }
  struct sigaction after;
  ASSERT_EQ(sigaction(SIGHUP, &before, &after), 0);
  // `after` is the action that was in place just before `before` was restored, that is, what the
  // scope left behind.
  EXPECT_EQ(after.sa_handler, SIG_IGN);
}

TEST(WriteCancellationTest, ASignalAfterTheCommitIsDropped) {
  {
    ScopedWriteCancellation cancellation;
    cancellation.Committed();
    raise(SIGINT);
  }
  // Still here, and the next write starts afresh.
  EXPECT_FALSE(IsWriteCancelled());
}

// How a child process that wrote (or failed to write) ends when SIGTERM
// comes after its write: its exit status, or minus the signal that ended
// it.
int EndAfterASignalPastTheWrite(bool keep_held, bool committed) {
  const pid_t child = fork();
  if (child == 0) {
    if (keep_held) KeepSignalsHeldAfterCommit();
    {
      ScopedWriteCancellation cancellation;
      if (committed) cancellation.Committed();
    }
    // With the signals held after a commit, SIGTERM stays pending and _exit(0) ends the child with
    // status 0; otherwise SIGTERM's default action ends it first.
    kill(getpid(), SIGTERM);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // A normal exit gives its status; a death by signal gives that signal negated, such as -SIGTERM.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

TEST(WriteCancellationTest, AProgramThatAsksIsNotEndedAfterItsCommit) {
  EXPECT_EQ(EndAfterASignalPastTheWrite(/*keep_held=*/true,
                                        /*committed=*/true),
            0);
  // Without a commit the signals are restored rather than held, so SIGTERM ends the child.
  EXPECT_EQ(EndAfterASignalPastTheWrite(/*keep_held=*/true,
                                        /*committed=*/false),
            -SIGTERM);
  // A commit alone holds nothing unless the program asked for it early with
  // KeepSignalsHeldAfterCommit.
  EXPECT_EQ(EndAfterASignalPastTheWrite(/*keep_held=*/false,
                                        /*committed=*/true),
            -SIGTERM);
}

}  // namespace
}  // namespace torv_kestrane_packaging
