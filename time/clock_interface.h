// Clock: the time source of code that reads the time or waits, so that a
// test can hand it a simulated clock instead of the real one.
//
//   Clock* clock = Clock::RealClock();
//   absl::Time start = clock->TimeNow();
#ifndef TIME_CLOCK_INTERFACE_H_
#define TIME_CLOCK_INTERFACE_H_

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

namespace torv_kestrane_packaging {

class Clock {
 public:
  // The process-wide real-time clock: created on first use, safe to call
  // from any thread, never destroyed.
  static Clock* RealClock();

  virtual ~Clock() = default;

  // The current time.
  virtual absl::Time TimeNow() = 0;

  // Returns after `duration` has passed.
  virtual void Sleep(absl::Duration duration) = 0;

  // Returns once `wakeup_time` is reached; at once when it has passed.
  virtual void SleepUntil(absl::Time wakeup_time) = 0;

  // Waits on `mu`, which the caller holds, until `condition` holds or
  // `deadline` passes; returns whether the condition held.
  virtual bool AwaitWithDeadline(absl::Mutex* mu,
                                 const absl::Condition& condition,
                                 absl::Time deadline)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) = 0;
};

}  // namespace torv_kestrane_packaging

#endif  // TIME_CLOCK_INTERFACE_H_
